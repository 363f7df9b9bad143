// The listening socket and the options of accepted connections; the
// address rules are in address_rules.hpp.
#pragma once

#include <string>

namespace plix {

struct listenResult {
    int fd = -1;  // the listening socket, non-blocking and close-on-exec; -1 on failure
    std::string error;  // on failure, the error text, e.g. "listen tcp :11883: bind: address already in use"
};

// Opens a listening TCP socket on addr ("host:port") by the listener's rules.
listenResult openListener(const std::string& addr);

// The backlog: from /proc/sys/net/core/somaxconn, else 128.
int listenBacklog();

// Sets the options every accepted connection carries: TCP_NODELAY, the limit
// of unsent bytes (unsentBytesLimit), then keep-alive after 15 s idle, every
// 15 s, 9 probes. Failures are ignored; after a failing keep-alive option the
// later ones are skipped. Whether all of them were set. Set on the listening
// socket, they are the options of every connection it accepts, which then
// need no calls of their own.
bool setConnOptions(int fd);

}  // namespace plix
