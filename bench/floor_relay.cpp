// plix-floor-relay: the floor against which plix-relay's own figures are read.
//
// The least a relay of this protocol can do on a machine: a thread per
// connection, blocking calls, one 64 KiB kernel pipe per direction and
// splice(2), no event loop, no pool, no time limits, no log, no checks beyond
// what the bench needs. The bench runs against it like against plix-relay:
//     bench/run --relay-bin build/release/plix-floor-relay
// Not a server: it trusts its clients and handles no error beyond closing.
//
// With -one-thread it is the floor of plix-relay's own way of moving bytes,
// which shows how far that way gets on a machine: one thread carries both
// directions of a pair, with non-blocking splice between poll(2) waits, rounds
// of whole segments and plix-relay's limit of unsent bytes on every socket,
// and still nothing else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr std::size_t pipeSize = 65536;
constexpr int unsentLimit = 4 * static_cast<int>(pipeSize);  // as plix-relay's TCP_NOTSENT_LOWAT
bool oneThread = false;

struct pairing {
    int fds[2] = {-1, -1};  // sender, receiver
    std::string ids[2];
    bool complete = false;
    std::condition_variable cv;
    std::atomic<int> running{2};
    int linesWritten = 0;  // under mu
};

std::mutex mu;
std::map<std::string, std::shared_ptr<pairing>> waiting;

// The value of "key":"value" in a plain hello, as the bench writes it.
std::string field(const std::string& line, const std::string& key) {
    const std::string start = "\"" + key + "\":\"";
    auto at = line.find(start);
    if (at == std::string::npos) return {};
    at += start.size();
    return line.substr(at, line.find('"', at) - at);
}

bool writeAll(int fd, const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Copies src to dst through a pipe of its own until src ends or a call fails.
void copy(int src, int dst) {
    int p[2];
    if (::pipe(p) != 0) return;
    ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(pipeSize));
    for (;;) {
        ssize_t n = ::splice(src, nullptr, p[1], nullptr, pipeSize, SPLICE_F_MOVE);
        if (n <= 0) break;
        while (n > 0) {
            ssize_t m = ::splice(p[0], nullptr, dst, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
            if (m <= 0) goto out;
            n -= m;
        }
    }
out:
    ::close(p[0]);
    ::close(p[1]);
}

// One direction of a pair that one thread carries both ways.
struct direction {
    int src;
    int dst;
    int pipe[2] = {-1, -1};
    std::size_t held = 0;  // bytes in the pipe
    std::size_t round = pipeSize;
    int roundsUntilAsked = 0;
    bool waitsForDst = false;
    bool ended = false;

    // As many of dst's whole segments as fit in the pipe, asked every 16 rounds.
    std::size_t roundSize() {
        if (roundsUntilAsked-- > 0) return round;
        roundsUntilAsked = 15;
        int mss = 0;
        socklen_t len = sizeof mss;
        if (::getsockopt(dst, IPPROTO_TCP, TCP_MAXSEG, &mss, &len) != 0 || mss <= 0) return round;
        const auto segment = static_cast<std::size_t>(mss);
        round = segment > pipeSize ? pipeSize : pipeSize - pipeSize % segment;  // never a round of 0
        return round;
    }

    // Moves what the sockets take until src has nothing or dst takes no more.
    void step() {
        constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
        for (;;) {
            const bool out = held > 0;
            const ssize_t n = out ? ::splice(pipe[0], nullptr, dst, nullptr, held, flags)
                                  : ::splice(src, nullptr, pipe[1], nullptr, roundSize(), flags);
            if (n > 0) {
                held = out ? held - static_cast<std::size_t>(n) : static_cast<std::size_t>(n);
                continue;
            }
            waitsForDst = out;
            ended = n == 0 || errno != EAGAIN;
            return;
        }
    }
};

// Both directions of a pair on this thread, until both have ended.
void carryBoth(int a, int b) {
    direction ways[2] = {{a, b}, {b, a}};
    for (auto& w : ways) {
        if (::pipe2(w.pipe, O_NONBLOCK) != 0) w.ended = true;
        ::fcntl(w.pipe[1], F_SETPIPE_SZ, static_cast<int>(pipeSize));
        ::fcntl(w.src, F_SETFL, ::fcntl(w.src, F_GETFL) | O_NONBLOCK);
    }
    for (auto& w : ways)
        if (!w.ended) w.step();
    // ways[i] reads fds[i] and writes fds[1 - i]: the slot it waits on.
    auto slotOf = [&](int i) { return ways[i].waitsForDst ? 1 - i : i; };
    while (!ways[0].ended || !ways[1].ended) {
        pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
        for (int i = 0; i < 2; ++i)
            if (!ways[i].ended) fds[slotOf(i)].events |= ways[i].waitsForDst ? POLLOUT : POLLIN;
        for (auto& f : fds)
            if (f.events == 0) f.fd = -1;  // no hang-up of a finished direction's socket wakes the other
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i)
            if (!ways[i].ended && fds[slotOf(i)].revents != 0) ways[i].step();
    }
    for (auto& w : ways) {
        ::close(w.pipe[0]);
        ::close(w.pipe[1]);
    }
}

void serve(int fd) {
    std::string line;
    char buf[4096];
    while (line.find('\n') == std::string::npos && line.size() < 65536) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return (void)::close(fd);
        line.append(buf, static_cast<std::size_t>(n));
    }
    const auto lf = line.find('\n');
    const std::string early = lf == std::string::npos ? "" : line.substr(lf + 1);  // relayed first
    const std::string code = field(line, "code");
    const int side = field(line, "role") == "sender" ? 0 : 1;

    std::shared_ptr<pairing> p;
    {
        std::unique_lock lock(mu);
        auto& slot = waiting[code];
        if (!slot) slot = std::make_shared<pairing>();
        p = slot;
        p->fds[side] = fd;
        p->ids[side] = field(line, "device_id");
        if (p->fds[1 - side] >= 0) {
            p->complete = true;
            waiting.erase(code);
            p->cv.notify_all();
        } else {
            p->cv.wait(lock, [&] { return p->complete; });
        }
    }
    const int peer = p->fds[1 - side];
    const bool ok = writeAll(
        fd, "{\"type\":\"paired\",\"code\":\"" + code + "\",\"peer_device_id\":\"" + p->ids[1 - side] + "\"}\n");
    const bool started = ok && (early.empty() || writeAll(peer, early));
    if (oneThread) {
        // The receiver's thread carries the pair once both lines are out.
        std::unique_lock lock(mu);
        ++p->linesWritten;
        p->cv.notify_all();
        if (side == 0) return;
        p->cv.wait(lock, [&] { return p->linesWritten == 2; });
        lock.unlock();
        if (started) carryBoth(fd, peer);
        ::close(fd);
        ::close(peer);
        return;
    }
    if (started) copy(fd, peer);
    if (p->running.fetch_sub(1) == 1) {
        ::close(fd);
        ::close(peer);
    }
}

}  // namespace

int main(int argc, char** argv) {
    oneThread = argc == 4 && std::strcmp(argv[1], "-one-thread") == 0;
    if (argc != 3 + oneThread || std::strcmp(argv[1 + oneThread], "-listen") != 0) {
        std::fprintf(stderr, "usage: plix-floor-relay [-one-thread] -listen 127.0.0.1:PORT\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string addr = argv[2 + oneThread];
    const auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
    if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return 2;
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 4096) != 0) {
        std::perror("plix-floor-relay: listen");
        return 1;
    }
    std::fprintf(stderr, "plix-relay listening on %s\n", addr.c_str());
    for (;;) {
        const int fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (oneThread) ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, sizeof unsentLimit);
        std::thread(serve, fd).detach();
    }
}
