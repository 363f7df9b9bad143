// The listening socket.
#pragma once

#include <string>

namespace plix {

struct listenResult {
    int fd = -1;           // the listening socket, non-blocking and close-on-exec; -1 on failure
    std::string error;     // on failure, the error text, e.g. "listen tcp :11883: bind: address already in use"
};

// Opens a listening TCP socket on addr ("host:port") by the listener's rules.
listenResult openListener(const std::string& addr);

// The backlog: from /proc/sys/net/core/somaxconn, else 128.
int listenBacklog();

}  // namespace plix
