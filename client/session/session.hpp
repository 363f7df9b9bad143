// One run of plix send or plix receive, from the files to the final status.
#pragma once

#include "report/exit_status.hpp"
#include "session/pairing_code.hpp"
#include "session/reconnect.hpp"
#include "session/relay_link.hpp"
#include "session/transfer.hpp"
#include "store/receive_output.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plix::client {

struct sessionOptions {
    relayAddress relay;
    std::string deviceId;
    std::optional<pairingCode> code;  // none for send: draw one
    timeLimits limits;
    int reconnectLimitMs = defaultReconnectLimitMs;  // 0: a broken connection is not resumed
    codeDraw drawCode = pairingCode::draw;
    bool verify = false;  // show the verification string once keyed and ask whether the peer shows the same

    // send: what to send. No paths, or "-" alone: standard input; one
    // regular file: that file under its name; otherwise the paths as an
    // archive. Or a text instead of any path.
    std::vector<std::string> paths;
    std::optional<std::string> text;

    // receive: where to store. "": a file to standard output, an archive into
    // the current folder; "-": standard output, an archive as its tar stream;
    // a folder: into it; any other path: the file to store one file in.
    std::string destination;
    bool overwrite = false;  // replace names that exist without asking
    bool rename = false;  // store under a free name, "name (1).ext", what has a name that exists
    bool yes = false;  // store what the sender offers without asking
    bool sameOwner = false;  // as root: give the files the owners the sender named
    bool samePermissions = false;  // an archive's permission bits as sent, without the umask
};

// How long a side that found its transfer's state waits for its peer: the
// reconnection limit, or its default when reconnection is off.
inline int restartLimitMs(const sessionOptions& options) {
    return options.reconnectLimitMs > 0 ? options.reconnectLimitMs : defaultReconnectLimitMs;
}

exitStatus runSend(const sessionOptions& options);
exitStatus runReceive(const sessionOptions& options);

}  // namespace plix::client
