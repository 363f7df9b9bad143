// Texts of addresses and of network errors, as they appear in log lines.
#pragma once

#include "messages/sys_message.hpp"

#include <sys/socket.h>
#include <string>

namespace plix {

// "host:port": IPv4 and IPv4-mapped IPv6 hosts dotted, other IPv6 hosts in
// RFC 5952 form in brackets, with "%" and the zone before the bracket; ""
// for a null pointer or a family other than IPv4 and IPv6.
std::string addressText(const sockaddr* sa);

// Whether sa is the IPv4 or IPv6 wildcard address (any port).
bool isWildcard(const sockaddr* sa);

// The local or remote address of a socket, or "" when it cannot be read.
std::string localAddressText(int fd);
std::string remoteAddressText(int fd);

// A system call's failure: "bind: address already in use" (the call and
// its sysMessage).
std::string sysCause(const char* call, int err);

// "read tcp LOCAL->REMOTE: CAUSE". remote may be empty (no "->" then), and so
// may local ("read tcp ->REMOTE: CAUSE", or no address at all when both are).
std::string opError(const char* op, const std::string& local, const std::string& remote, const std::string& cause);

}  // namespace plix
