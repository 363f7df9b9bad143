// plix-client-floor: the floor against which plix's own figures are read.
//
// The least a client of this relay does to move a file sealed from one end to
// the other: join, then move the file with plix's own sealed stream
// (streamSender, streamReceiver: 64 KiB frames under AES-256-GCM, the end and
// the verdict), under keys derived from a fixed secret, with no key exchange.
// No progress bar, no staging file, no checks beyond what the bench needs.
// With --clear it leaves out the sealing too: what the relay and the two
// files cost alone.
//     plix-client-floor send|receive [--clear] HOST:PORT CODE FILE
// Not a client for anything but the bench: it trusts the relay and its peer.
#include "messages/messages.hpp"
#include "session/relay_link.hpp"
#include "session/transfer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace plix::client;

constexpr std::size_t clearBufferSize = std::size_t{1} << 20;

int fail(const char* what) {
    std::fprintf(stderr, "plix-client-floor: %s: %s\n", what, std::strerror(errno));
    return 1;
}

// Both ends derive their keys from the same fixed secret.
sealedChannel floorChannel(side s) {
    const std::array<unsigned char, iskSize> isk{};
    return sealedChannel(deriveSessionKeys(s, streamVersion, isk, "plix-client-floor"), s);
}

int sendSealed(relayLink& link, int in) {
    sealedChannel channel = floorChannel(side::sender);
    streamSender sender(link, channel);
    if (!sender.begin(streamHeader{})) return fail("send");
    std::uint64_t total = 0;
    for (ssize_t n; (n = sender.readFrom(in)) != 0; total += static_cast<std::uint64_t>(n)) {
        if (n < 0) return fail("read");
        if (!sender.flush()) return fail("send");
    }
    const transferOutcome outcome = sender.finish(total);
    if (outcome.status == exitStatus::ok) return 0;
    std::fprintf(stderr, "plix-client-floor: %s\n", outcome.message.c_str());
    return 1;
}

int receiveSealed(relayLink& link, int out) {
    sealedChannel channel = floorChannel(side::receiver);
    streamReceiver receiver(link, channel);
    for (std::string_view data = receiver.next(); !data.empty(); data = receiver.next())
        if (!writeAllTo(out, data)) return fail("write");
    const transferOutcome outcome = receiver.outcome();
    receiver.sendVerdict(outcome.status == exitStatus::ok);
    if (outcome.status == exitStatus::ok) return 0;
    std::fprintf(stderr, "plix-client-floor: %s\n", outcome.message.c_str());
    return 1;
}

// In the clear: the file's size, 8 bytes, then its bytes.
int sendClear(relayLink& link, int in) {
    std::vector<char> buf(clearBufferSize);
    const auto size = static_cast<std::uint64_t>(::lseek(in, 0, SEEK_END));
    ::lseek(in, 0, SEEK_SET);
    if (!link.writeAll(std::string_view(reinterpret_cast<const char*>(&size), sizeof size))) return fail("send");
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) != 0;) {
        if (n < 0) return fail("read");
        if (!link.writeAll(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return fail("send");
    }
    // Until the peer has closed: the relay ends the pair once both sides have.
    ::shutdown(link.fd(), SHUT_WR);
    while (link.readSome(buf.data(), buf.size()) > 0) {
    }
    return 0;
}

int receiveClear(relayLink& link, int out) {
    std::vector<char> buf(clearBufferSize);
    std::uint64_t size = 0;
    std::string sizeBytes;
    while (sizeBytes.size() < sizeof size) {
        ssize_t n = link.readSome(buf.data(), sizeof size - sizeBytes.size());
        if (n <= 0) return fail("recv");
        sizeBytes.append(buf.data(), static_cast<std::size_t>(n));
    }
    std::memcpy(&size, sizeBytes.data(), sizeof size);
    for (std::uint64_t left = size; left > 0;) {
        ssize_t n = link.readSome(buf.data(), buf.size());
        if (n <= 0) return n == 0 ? (std::fputs("plix-client-floor: the stream ended early\n", stderr), 1) : fail("recv");
        if (!writeAllTo(out, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return fail("write");
        left -= static_cast<std::uint64_t>(n);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const bool clear = args.size() == 5 && args[1] == "--clear";
    if (clear) args.erase(args.begin() + 1);
    const bool sending = !args.empty() && args[0] == "send";
    std::optional<relayAddress> address;
    if (args.size() != 4 || (!sending && args[0] != "receive") || !(address = parseRelayAddress(args[1]))) {
        std::fputs("usage: plix-client-floor send|receive [--clear] HOST:PORT CODE FILE\n", stderr);
        return 2;
    }
    const std::string file(args[3]);
    const int fd = sending ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC)
                           : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(file.c_str());

    std::string error;
    relayLink link = relayLink::connectTo(*address, error);
    if (!link.open()) {
        std::fprintf(stderr, "plix-client-floor: %s\n", error.c_str());
        return 1;
    }
    const std::string hello =
        plix::encodeHello({.Role = sending ? "sender" : "receiver", .Code = std::string(args[2]), .DeviceID = "floor"}) +
        "\n";
    std::string reply;
    if (!link.writeAll(hello) || link.readLine(reply, 4096) != relayLink::lineResult::line ||
        !reply.starts_with(R"({"type":"paired")")) {
        std::fprintf(stderr, "plix-client-floor: not paired: %s\n", reply.c_str());
        return 1;
    }
    const int rc = sending ? (clear ? sendClear(link, fd) : sendSealed(link, fd))
                           : (clear ? receiveClear(link, fd) : receiveSealed(link, fd));
    if (!sending && ::close(fd) != 0) return fail("close");
    return rc;
}
