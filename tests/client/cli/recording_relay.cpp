/*
 * Pairs two clients over loopback on a background thread, recording what each one sends and
 * letting a hook replace its frames. Both hellos are read first, each client is then told it is
 * paired, and after that one thread per direction copies bytes. The recordings hold bytes as
 * received, before a hook alters them. Reading a recording first joins the background thread, so
 * the strings are no longer being written when the caller sees them.
 */
#include "client/cli/recording_relay.hpp"

#include "client/cli/plix_process.hpp"

#include "pake/cpace.hpp"
#include "session/handshake.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace plix::test {
namespace {

constexpr int ioLimitMs = 20000;  // the longest the relay waits for anything
// The key exchange's bytes, passed on before the first frame of each direction
// (of sides that ask no question): the opening, the share (committed to, then
// revealed, on the sender's side) and the tag, then the answer.
constexpr std::size_t senderExchange =
    4 + client::sidSize + client::commitmentSize + client::cpace::pointSize + client::confirmTagSize + 1;
constexpr std::size_t receiverExchange = 4 + client::cpace::pointSize + 1 + client::confirmTagSize + 1;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ioLimitMs) == 1;
}

// Reads one byte at a time so that whatever follows the newline stays in the socket for forward().
// A timeout or a closed connection yields the part read so far.
std::string readHello(int fd) {
    std::string line;
    char c;
    while (readable(fd) && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    return line;
}

std::string codeOf(const std::string& hello) {
    const std::string key = "\"code\":\"";
    const std::size_t at = hello.find(key);
    return at == std::string::npos ? "" : hello.substr(at + key.size(), 6);
}

// One direction: from `from` to `to`, recording what comes, the frames after
// the exchange's `prelude` bytes passed through hook when there is one.
void forward(int from, int to, std::size_t prelude, const recordingRelay::frameHook& hook, std::string& recorded,
             int cutA, int cutB) {
    std::string pending;
    std::size_t k = 0;
    char buf[65536];
    while (readable(from)) {
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0) break;
        recorded.append(buf, static_cast<std::size_t>(n));
        if (!hook) {
            if (!sendAll(to, std::string_view(buf, static_cast<std::size_t>(n)))) break;
            continue;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        // The exchange may arrive split or run into the first frame. With a prelude of 100 and
        // reads of 60 and 70 bytes, 60 and then 40 go straight on, and the last 30 stay in pending
        // as the start of frame 0.
        const std::size_t early = std::min(prelude, pending.size());
        if (!sendAll(to, std::string_view(pending).substr(0, early))) break;
        pending.erase(0, early);
        prelude -= early;
        while (prelude == 0 && pending.size() >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(pending.data());
            // The length is big-endian and excludes its own four bytes: a header of 00 00 01 02
            // gives 4 + 258 = 262.
            const std::size_t size = 4 + (std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | p[2] << 8 | p[3]);
            if (pending.size() < size) break;
            std::string out;
            // The hook's frame is a view into pending, so the erase has to come after the call.
            const bool goOn = hook(k++, std::string_view(pending).substr(0, size), out);
            pending.erase(0, size);
            // What the hook put in out is sent even when it returns false. Shutting down both
            // sockets wakes the other direction's poll; closing them is left to serve().
            if (!sendAll(to, out) || !goOn) {
                ::shutdown(cutA, SHUT_RDWR);
                ::shutdown(cutB, SHUT_RDWR);
                return;
            }
        }
    }
}

}  // namespace

recordingRelay::recordingRelay(frameHook toReceiver, frameHook toSender)
    : toReceiver_(std::move(toReceiver)), toSender_(std::move(toSender)) {
    if ((listenFd_ = listenOnLoopback(port_, 2)) < 0) return;
    thread_ = std::thread(&recordingRelay::serve, this);
}

recordingRelay::~recordingRelay() {
    // serve() still uses the listening socket, so the join comes before the close.
    finish();
    if (listenFd_ >= 0) ::close(listenFd_);
}

std::string recordingRelay::address() const { return "127.0.0.1:" + std::to_string(port_); }

const std::string& recordingRelay::fromSender() {
    finish();
    return fromSender_;
}

const std::string& recordingRelay::fromReceiver() {
    finish();
    return fromReceiver_;
}

void recordingRelay::finish() {
    if (thread_.joinable()) thread_.join();
}

void recordingRelay::serve() {
    int fds[2] = {-1, -1};
    std::string hellos[2];
    for (int i = 0; i < 2; ++i) {
        if (!readable(listenFd_) || (fds[i] = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) < 0) break;
        hellos[i] = readHello(fds[i]);
    }
    // If the first hello does not name the sender, the second client is taken for it unchecked.
    const int senderAt = hellos[0].find(R"("role":"sender")") != std::string::npos ? 0 : 1;
    const int sender = fds[senderAt], receiver = fds[1 - senderAt];
    if (sender >= 0 && receiver >= 0 && sendAll(sender, pairedLine(codeOf(hellos[senderAt]), "peer")) &&
        sendAll(receiver, pairedLine(codeOf(hellos[1 - senderAt]), "peer"))) {
        std::thread back(forward, receiver, sender, receiverExchange, std::cref(toSender_), std::ref(fromReceiver_),
                         sender, receiver);
        forward(sender, receiver, senderExchange, toReceiver_, fromSender_, sender, receiver);
        // Both directions must be done before the descriptors are closed below.
        back.join();
    } else {
        ADD_FAILURE() << "the recording relay did not pair two clients";
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

}  // namespace plix::test
