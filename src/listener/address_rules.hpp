// The listen address's rules, as pure functions over texts: host and port
// apart, the port's number or service name, the backlog.
#pragma once

#include "messages/ascii.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plix {

// Splits "host:port" (an IPv6 host in brackets) into host and port; returns
// the cause of a syntax error, or "".
std::string splitHostPort(const std::string& addr, std::string& host, std::string& port);

// The port that text gives, decimal (empty means 0) or a service name looked
// up in services(), the text of /etc/services, read only when needed; returns
// the cause of a failure, or "".
std::string parsePort(const std::string& text, const std::function<std::string()>& services, int& port);

// The backlog for the text of somaxconn and the kernel's release as uname
// gives it ("6.1.0-18-amd64"): the number the text begins with, 128 when
// there is none or it is 0 or 16777215 or more, capped at 65535 before 4.1.
int backlogFromText(std::string_view somaxconn, std::string_view kernelRelease);

// The backlog when somaxconn cannot be read or gives none.
inline constexpr int defaultBacklog = 128;

// The tcp port that the text of /etc/services lists for name, as a service
// name or an alias, without regard to case.
std::optional<int> servicePort(std::string_view services, std::string_view name);

}  // namespace plix
