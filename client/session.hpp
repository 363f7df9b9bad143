// One run of plix send or plix receive, from the files to the final status.
#pragma once

#include "exit_status.hpp"
#include "pairing_code.hpp"
#include "relay_link.hpp"

#include <optional>
#include <string>

namespace plix::client {

struct sessionOptions {
    relayAddress relay;
    std::string deviceId;
    std::optional<pairingCode> code;  // none for send: draw one
    std::string path;  // the input or output file; "" or "-" for standard input or output
};

exitStatus runSend(const sessionOptions& options);
exitStatus runReceive(const sessionOptions& options);

}  // namespace plix::client
