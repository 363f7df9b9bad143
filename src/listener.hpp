// The listening socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plix {

struct listenResult {
    int fd = -1;           // the listening socket, non-blocking and close-on-exec; -1 on failure
    std::string error;     // on failure, the error text, e.g. "listen tcp :11883: bind: address already in use"
};

// Opens a listening TCP socket on addr ("host:port") by the listener's rules.
listenResult openListener(const std::string& addr);

// The backlog: from /proc/sys/net/core/somaxconn, else 128.
int listenBacklog();

// The backlog for the text of somaxconn and the kernel's release as uname
// gives it ("6.1.0-18-amd64"): the number the text begins with, 128 when
// there is none or it is 0 or 16777215 or more, capped at 65535 before 4.1.
int backlogFromText(std::string_view somaxconn, std::string_view kernelRelease);

// The tcp port that the text of /etc/services lists for name, as a service
// name or an alias, without regard to case.
std::optional<int> servicePort(std::string_view services, std::string_view name);

}  // namespace plix
