// A side of a transfer played by the test through the real relay, with
// plix's own calls, as a peer who knows the code can play it.
#pragma once

#include "secure/sealed_frames.hpp"
#include "session/pairing_code.hpp"
#include "session/relay_link.hpp"
#include "session/transfer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plix::test {

// Joined as role under relayCode, and paired with peer's device id.
plix::client::relayLink joinAs(std::uint16_t port, const std::string& role, const std::string& relayCode,
                               const std::string& peer);

// The whole code of the relay's six digits: relayCode-0000-0000.
plix::client::pairingCode wholeCode(const std::string& relayCode);

// A side joined as role under relayCode (the whole code wholeCode()) and
// past the key exchange with its peer, whose device id is peer.
struct keyedPeer {
    keyedPeer(std::uint16_t port, const std::string& role, const std::string& relayCode, const std::string& peer);
    plix::client::relayLink link;
    std::unique_ptr<plix::client::sealedChannel> channel;  // none when the exchange failed (the test has failed)
};

// Feeds what link brings to decoder until it is complete or corrupt, or
// the link ends; the stream bytes it yields.
std::string readSealed(plix::client::relayLink& link, plix::client::sealedDecoder& decoder);

// The frames of data, sealed by channel: the header (of data's size unless
// another is given), chunks of 65536, the end.
std::vector<std::string> sealedFrames(plix::client::sealedChannel& channel, std::string_view data,
                                      std::optional<plix::client::streamHeader> header = std::nullopt);

std::string joined(const std::vector<std::string>& frames);

}  // namespace plix::test
