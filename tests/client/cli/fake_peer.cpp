/*
 * Takes a test through one side of a transfer in steps it can stop between. joinAs connects and
 * consumes the pairing line, which leaves the link ready for the key exchange that keyedPeer runs
 * to build its channel. Stream data then goes out as frames from sealedFrames and comes in through
 * readSealed. The checks do not stop the test, so a failed step is recorded and the code carries
 * on.
 */
#include "client/cli/fake_peer.hpp"

#include "session/handshake.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace plix::test {

plix::client::relayLink joinAs(std::uint16_t port, const std::string& role, const std::string& relayCode,
                               const std::string& peer) {
    std::string error, line;
    plix::client::relayLink link = plix::client::relayLink::connectTo({"127.0.0.1", std::to_string(port)}, error);
    EXPECT_TRUE(link.open()) << error;
    link.setReadTimeout(10000);
    EXPECT_TRUE(link.writeAll(hello(role, relayCode, "fake")));
    EXPECT_EQ(link.readLine(line, 4096), plix::client::relayLink::lineResult::line);
    // readLine hands over the line without its newline, which pairedLine includes.
    EXPECT_EQ(line + "\n", pairedLine(relayCode, peer));
    return link;
}

plix::client::pairingCode wholeCode(const std::string& relayCode) {
    // std::get throws if parse returns anything but a code, so relayCode must be well formed.
    return std::get<plix::client::pairingCode>(plix::client::pairingCode::parse(relayCode + "-0000-0000"));
}

keyedPeer::keyedPeer(std::uint16_t port, const std::string& role, const std::string& relayCode, const std::string& peer)
    : link(joinAs(port, role, relayCode, peer)) {
    namespace pc = plix::client;
    const bool sender = role == "sender";
    auto agreed =
        sender ? pc::senderHandshake(link, wholeCode(relayCode)) : pc::receiverHandshake(link, wholeCode(relayCode));
    EXPECT_EQ(agreed.status, pc::exitStatus::ok) << agreed.message;
    if (agreed.keys)
        channel = std::make_unique<pc::sealedChannel>(*agreed.keys, sender ? pc::side::sender : pc::side::receiver);
}

std::string readSealed(plix::client::relayLink& link, plix::client::sealedDecoder& decoder) {
    std::string data;
    char buf[65536];
    link.setReadTimeout(10000);
    while (!decoder.complete() && decoder.current() != plix::client::sealedDecoder::state::corrupt) {
        ssize_t n = link.readSome(buf, sizeof buf);
        if (n <= 0) break;
        std::string_view input(buf, static_cast<std::size_t>(n));
        // One read may hold several frames or part of one; a step that uses nothing means the
        // decoder can do no more with this input. If the link ends early the data so far is
        // returned, so callers check complete() themselves.
        for (auto step = decoder.next(input); step.used > 0; step = decoder.next(input)) {
            input.remove_prefix(step.used);
            data.append(step.data);
        }
    }
    return data;
}

std::vector<std::string> sealedFrames(plix::client::sealedChannel& channel, std::string_view data,
                                      std::optional<plix::client::streamHeader> header) {
    namespace pc = plix::client;
    std::vector<std::string> frames{header ? channel.out.header(*header) : channel.out.header(data.size())};
    for (std::size_t at = 0; at < data.size(); at += pc::maxSealedChunk) {
        std::string frame(pc::sealedPrefixSize, '\0');
        frame.append(data.substr(at, pc::maxSealedChunk));
        frame.append(pc::sealedTagSize, '\0');
        // Seals in place: the plaintext already lies between room for the prefix and room for the
        // tag, and the length passed is the plaintext's alone. 100000 bytes make chunks of 65536
        // and 34464; empty data makes none, just header and end.
        channel.out.sealChunk(frame.data(), frame.size() - pc::sealedOverhead);
        frames.push_back(frame);
    }
    frames.push_back(channel.out.end());
    return frames;
}

std::string joined(const std::vector<std::string>& frames) {
    std::string out;
    for (const auto& f : frames) out += f;
    return out;
}

}  // namespace plix::test
