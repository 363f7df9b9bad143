// plix-client-floor: the floor against which plix's own figures are read.
//
// The least a client of this relay does to move a file sealed from one end to
// the other: join, then read the file into 64 KiB frames, seal them with
// AES-256-GCM as plix does (its own sealed frames, under a fixed key: no key
// exchange), send them, and on the other side open them and write the file.
// No progress bar, no probes, no verdict, no staging file, no checks beyond
// what the bench needs. With --clear it leaves out the sealing too: what the
// relay and the two files cost alone.
//     plix-client-floor send|receive [--clear] HOST:PORT CODE FILE
// Not a client for anything but the bench: it trusts the relay and its peer.
#include "relay_link.hpp"
#include "sealed_frames.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace plix::client;

constexpr std::size_t framesPerRead = 16;
constexpr std::size_t bufferSize = framesPerRead * maxSealedFrame;

int fail(const char* what) {
    std::fprintf(stderr, "plix-client-floor: %s: %s\n", what, std::strerror(errno));
    return 1;
}

bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Both ends seal under the same fixed key.
aeadKey floorKey() {
    aeadKey key;
    std::memset(key.data(), 0x5a, key.size());
    return key;
}

// Until the peer closes: the relay ends the pair once both sides have.
void awaitClose(relayLink& link) {
    char buf[512];
    while (link.readSome(buf, sizeof buf) > 0) {
    }
}

int sendFile(relayLink& link, int in, bool clear) {
    std::vector<char> buf(bufferSize);
    sealedEncoder out(floorKey());
    if (clear) {
        const std::uint64_t size = static_cast<std::uint64_t>(::lseek(in, 0, SEEK_END));
        ::lseek(in, 0, SEEK_SET);
        if (!link.writeAll(std::string_view(reinterpret_cast<const char*>(&size), sizeof size))) return fail("send");
    } else if (!link.writeAll(out.header(std::nullopt))) {
        return fail("send");
    }
    for (;;) {
        std::string_view frames;
        if (clear) {
            ssize_t n = ::read(in, buf.data(), framesPerRead * maxSealedChunk);
            if (n < 0) return fail("read");
            if (n == 0) break;
            frames = std::string_view(buf.data(), static_cast<std::size_t>(n));
        } else {
            // Into the data parts of consecutive frames, sealed in place.
            iovec parts[framesPerRead];
            for (std::size_t k = 0; k < framesPerRead; ++k)
                parts[k] = {buf.data() + k * maxSealedFrame + sealedPrefixSize, maxSealedChunk};
            ssize_t n = ::readv(in, parts, static_cast<int>(framesPerRead));
            if (n < 0) return fail("read");
            if (n == 0) break;
            std::size_t end = 0;
            for (auto left = static_cast<std::size_t>(n), k = std::size_t{0}; left > 0; ++k) {
                const std::size_t take = std::min(left, maxSealedChunk);
                end = k * maxSealedFrame + out.sealChunk(buf.data() + k * maxSealedFrame, take);
                left -= take;
            }
            frames = std::string_view(buf.data(), end);
        }
        if (!link.writeAll(frames)) return fail("send");
    }
    if (!clear && !link.writeAll(out.end())) return fail("send");
    ::shutdown(link.fd(), SHUT_WR);
    awaitClose(link);
    return 0;
}

int receiveFile(relayLink& link, int out, bool clear) {
    std::vector<char> buf(bufferSize);
    sealedDecoder in(floorKey(), direction::senderToReceiver);
    std::uint64_t left = 0;
    bool sized = false;
    std::string sizeBytes;
    for (;;) {
        ssize_t n = link.readSome(buf.data(), buf.size());
        if (n <= 0) return n == 0 ? (std::fputs("plix-client-floor: the stream ended early\n", stderr), 1) : fail("recv");
        std::string_view input(buf.data(), static_cast<std::size_t>(n));
        if (clear) {
            if (!sized) {
                const std::size_t take = std::min(input.size(), sizeof left - sizeBytes.size());
                sizeBytes.append(input.substr(0, take));
                input.remove_prefix(take);
                if (sizeBytes.size() < sizeof left) continue;
                std::memcpy(&left, sizeBytes.data(), sizeof left);
                sized = true;
            }
            if (!writeAll(out, input.data(), input.size())) return fail("write");
            left -= input.size();
            if (left == 0) break;
            continue;
        }
        while (!input.empty() && in.current() != sealedDecoder::state::corrupt) {
            auto step = in.next(input);
            input.remove_prefix(step.used);
            if (!step.data.empty() && !writeAll(out, step.data.data(), step.data.size())) return fail("write");
        }
        if (in.current() == sealedDecoder::state::corrupt) {
            std::fprintf(stderr, "plix-client-floor: %s\n", in.fault());
            return 1;
        }
        if (in.complete()) break;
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
    std::string hello = std::string(R"({"role":")") + (sending ? "sender" : "receiver") + R"(","code":")" +
                        std::string(args[2]) + R"(","device_id":"floor"})" + "\n";
    std::string reply;
    if (!link.writeAll(hello) || link.readLine(reply, 4096) != relayLink::lineResult::line ||
        !reply.starts_with(R"({"type":"paired")")) {
        std::fprintf(stderr, "plix-client-floor: not paired: %s\n", reply.c_str());
        return 1;
    }
    const int rc = sending ? sendFile(link, fd, clear) : receiveFile(link, fd, clear);
    if (!sending && ::close(fd) != 0) return fail("close");
    return rc;
}
