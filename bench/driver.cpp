/*
 * Takes pairs of non-blocking sockets from connect through the exchange of first lines to checked
 * bulk data, all on the caller's thread. An epoll event only marks an end readable or writable and
 * queues it; service() then advances it by phase, and an end with work left goes to the back of
 * the queue. Since events are edge-triggered, a mark stays set until a call shows the socket
 * drained or full. A scenario adds and starts pairs, runs the loop until they are paired, then
 * calls startSending and runs it again. The first failure recorded ends the loop for good.
 */
#include "driver.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plix::bench {

namespace {

// Four full calls each way. An end stopped by the budget keeps its mark, so wantsService() puts it
// back in the queue.
constexpr std::size_t serviceBudget = 4 * maxChunk;  // bytes each way per turn, so that no end starves the others
constexpr std::size_t maxLine = 4096;
constexpr int maxEvents = 256;
// Dialling and accepting share one thread, so connections dialled in a batch sit in the backlog
// until runUntil() gets to accept them.
constexpr int listenBacklog = 4096;

// Pair numbers, hence pairing codes, never repeat within one bench process:
// a party the bench gave up on may still wait in the relay under its code.
std::atomic<std::uint64_t> nextPairNumber{0};

std::string errnoText(const char* call, int err) { return std::string(call) + ": " + std::strerror(err); }

// For error messages: shows at most the first 200 bytes, with control and non-ASCII bytes as hex,
// so a stray LF reads \x0a. The loop variable is unsigned so that bytes from 0x80 up are not
// sign-extended into more digits than the buffer holds.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Without this, Nagle's algorithm could hold back a short hello or the tail of a stream until an
// ACK came, and the wait would count as transfer time.
void setNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Nothing is escaped, which holds as long as codes are digits and device names plain text, as
// addPair() makes them.
std::string helloLine(const char* role, const std::string& code, const std::string& device) {
    return "{\"role\":\"" + std::string(role) + "\",\"code\":\"" + code + "\",\"device_id\":\"" + device + "\"}\n";
}

// Must match the relay's reply byte for byte, key order and spacing included, because greet()
// compares whole lines.
std::string pairedLine(const std::string& code, const std::string& peer) {
    return "{\"type\":\"paired\",\"code\":\"" + code + "\",\"peer_device_id\":\"" + peer + "\"}\n";
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// Nothing is thrown: an error here is kept in failure_, and runUntil() then returns false at once.
driver::driver(mode m, sockaddr_in to, sockaddr_in sink) : mode_(m), to_(to), recvBuf_(maxChunk) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
        fail(errnoText("epoll_create1", errno));
        return;
    }
    if (m == mode::relay) return;
    // Direct: any free port. Proxy: the address the proxy was told, bound
    // anew by every driver, while connections of the last one may linger.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the fixed address be bound while old connections to it are in TIME_WAIT.
    // In direct mode the port stays 0, so the kernel picks one and getsockname() writes it into
    // self_ for start() to dial.
    if (m == mode::proxy) {
        self_ = sink;
        int one = 1;
        if (listenFd_ >= 0) setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    } else {
        self_.sin_family = AF_INET;
        self_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    socklen_t len = sizeof self_;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&self_), sizeof self_) != 0 ||
        ::listen(listenFd_, listenBacklog) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&self_), &len) != 0) {
        fail(errnoText(m == mode::proxy ? "the proxy's sink" : "direct listener", errno));
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    // A null pointer marks the listener in runUntil(); the sockets of ends carry the address of
    // their endState.
    ev.data.ptr = nullptr;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, listenFd_, &ev) != 0) fail(errnoText("epoll_ctl", errno));
}

driver::~driver() {
    for (auto& p : pairs_) closePair(*p);
    for (auto& u : unclaimed_) closeEnd(*u);
    if (listenFd_ >= 0) ::close(listenFd_);
    if (epfd_ >= 0) ::close(epfd_);
}

// Each pair has its own heap allocation, so the pointers to its ends held by epoll, the queue and
// the awaiting maps survive growth of pairs_.
pairState& driver::addPair() {
    auto& p = *pairs_.emplace_back(std::make_unique<pairState>());
    p.number = nextPairNumber++;
    char code[8];
    // Six digits for every number: pair 7 gets 100007, and the highest code is 999999. With the
    // NUL that is seven of the eight bytes.
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(100000 + p.number % 900000));
    const std::string name = "bench-" + std::to_string(p.number);
    const std::string hellos[2] = {helloLine("sender", code, name + "-s"), helloLine("receiver", code, name + "-r")};
    for (int side = 0; side < 2; ++side) {
        endState& e = p.ends[side];
        e.pair = &p;
        e.side = side;
        e.hello = hellos[side];
        e.expectedLine = mode_ == mode::relay ? pairedLine(code, name + (side == 0 ? "-r" : "-s")) : hellos[1 - side];
        // The seeds are crossed: what one end sends with its sendSeed the other checks with the
        // same value as its recvSeed.
        e.sendSeed = streamSeed(p.number, side);
        e.recvSeed = streamSeed(p.number, 1 - side);
    }
    return p;
}

// In proxy and direct mode only the first end dials; the second is registered to be matched with
// an accepted socket. Registering after the dial loses nothing, since accepting happens only in
// runUntil() on this same thread. A dial that got no socket registers nothing.
void driver::start(pairState& p) {
    p.start = benchClock::now();
    if (mode_ == mode::relay) {
        dial(p.ends[0], to_);
        dial(p.ends[1], to_);
    } else if (mode_ == mode::proxy) {
        dial(p.ends[0], to_);
        if (p.ends[0].fd >= 0) awaitingHello_[p.ends[0].hello] = &p.ends[1];
    } else {
        dial(p.ends[0], self_);
        if (p.ends[0].fd >= 0) awaitingAccept_[p.ends[0].localPort] = &p.ends[1];
    }
}

void driver::startEnd(pairState& p, int side) {
    // Only the sender's dial starts the clock, so the time a receiver has already waited is not
    // part of pairingTime().
    if (side == 0) p.start = benchClock::now();
    dial(p.ends[side], to_);
}

void driver::dial(endState& e, const sockaddr_in& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail(e, errnoText("socket", errno));
        return;
    }
    setNoDelay(fd);
    endState::phase st = endState::phase::greeting;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; service() reads the final
        // result later.
        if (errno != EINPROGRESS) {
            fail(e, errnoText("connect", errno));
            ::close(fd);
            return;
        }
        st = endState::phase::connecting;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    // In direct mode acceptAll() finds the second end by this port, which the accepted socket
    // reports as its peer's.
    e.localPort = ntohs(local.sin_port);
    openEnd(e, fd, st);
    // On loopback the handshake has mostly completed within connect: the hello
    // goes out at once. If not, it waits for the connection's first event.
    const ssize_t n = ::send(fd, e.hello.data(), e.hello.size(), MSG_NOSIGNAL);
    // A partial send is possible: helloSent records how far it got and greet() sends the rest. The
    // end counts as greeted only when the whole line is out.
    if (n > 0) {
        e.st = endState::phase::greeting;
        e.helloSent = static_cast<std::size_t>(n);
        if (e.helloSent == e.hello.size()) ++greeted_;
    } else if (!wouldBlock(errno)) {
        fail(e, errnoText("connect", errno));  // the send took the connection's error
    }
}

// With EPOLL_CTL_MOD the descriptor is already in the epoll set, and its events are redirected to
// e; claim() uses this to hand a socket over.
void driver::openEnd(endState& e, int fd, endState::phase st, int op) {
    e.fd = fd;
    e.st = st;
    e.readable = e.writable = false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.ptr = &e;
    if (epoll_ctl(epfd_, op, fd, &ev) != 0) fail(errnoText("epoll_ctl", errno));
}

// May be called again on a closed end. The closed phase makes enqueue() and service() pass over an
// end that is still referred to.
void driver::closeEnd(endState& e) {
    if (e.fd >= 0) ::close(e.fd);
    e.fd = -1;
    e.st = endState::phase::closed;
}

void driver::closePair(pairState& p) {
    // The second end has no socket yet, so its entry is removed; a connection arriving late is
    // then closed by acceptAll() or claim() instead of being attached to a pair already given up.
    if (mode_ == mode::direct && p.ends[1].fd < 0) awaitingAccept_.erase(p.ends[0].localPort);
    if (mode_ == mode::proxy && p.ends[1].fd < 0) awaitingHello_.erase(p.ends[0].hello);
    closeEnd(p.ends[0]);
    closeEnd(p.ends[1]);
}

void driver::startSending(pairState& p, std::uint64_t senderToReceiver, std::uint64_t receiverToSender) {
    p.ends[0].toSend = p.ends[1].toRecv = senderToReceiver;
    p.ends[1].toSend = p.ends[0].toRecv = receiverToSender;
    for (endState& e : p.ends) {
        // With 0 bytes both ways neither transmit() nor takeData() would run, so completion has to
        // be noticed here.
        checkComplete(e);
        // The writable edge usually came during the greeting and will not come again, so the end
        // must be queued by hand.
        enqueue(e);
    }
}

// Returns true only when done() holds with no failure recorded. done() is asked before the
// deadline is checked, so a goal reached at the last moment still counts. Running out of time is
// recorded as a failure too.
bool driver::runUntil(const std::function<bool()>& done, benchClock::time_point deadline) {
    epoll_event events[maxEvents];
    while (failure_.empty()) {
        if (done()) return true;
        const auto now = benchClock::now();
        if (now >= deadline) {
            fail("time limit reached with " + std::to_string(paired_) + " of " + std::to_string(pairs_.size()) +
                 " pairs paired and " + std::to_string(complete_) + " ends done");
            break;
        }
        // With ends queued, epoll is only polled between turns. Otherwise the wait is 1 to 100 ms:
        // 2.3 ms left gives 3, five seconds left gives 100, so done() is asked again regularly
        // even when no event comes.
        int timeoutMs = 0;
        if (ready_.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            timeoutMs = static_cast<int>(std::clamp<long long>(left, 1, 100));
        }
        const int n = epoll_wait(epfd_, events, maxEvents, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errnoText("epoll_wait", errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            auto* e = static_cast<endState*>(events[i].data.ptr);
            if (!e) {
                acceptAll();
                continue;
            }
            if (e->st == endState::phase::closed) continue;
            const std::uint32_t ev = events[i].events;
            // An error or hang-up sets both marks, so that the next recv or send brings out the
            // actual cause.
            if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) e->readable = true;
            if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) e->writable = true;
            enqueue(*e);
        }
        // The count is fixed beforehand: with three ends queued, three turns are run even if all
        // three queue again, and then new events and done() get their chance.
        for (std::size_t k = ready_.size(); k > 0 && failure_.empty(); --k) {
            endState& e = *ready_.front();
            ready_.pop_front();
            e.queued = false;
            service(e);
            if (wantsService(e)) enqueue(e);
        }
    }
    return false;
}

// Accepts until the call would block. The listener is edge-triggered, so connections left behind
// would wait until another one arrived.
void driver::acceptAll() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (wouldBlock(errno)) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            fail(errnoText("accept4", errno));
            return;
        }
        setNoDelay(fd);
        if (mode_ == mode::proxy) {
            // Whose it is shows once the first line is in: see claim().
            endState& u = *unclaimed_.emplace_back(std::make_unique<endState>());
            openEnd(u, fd, endState::phase::greeting);
            continue;
        }
        auto it = awaitingAccept_.find(ntohs(peer.sin_port));
        if (it == awaitingAccept_.end()) {
            ::close(fd);  // a dial the bench has given up on
            continue;
        }
        endState& e = *it->second;
        awaitingAccept_.erase(it);
        openEnd(e, fd, endState::phase::greeting);
        // A fresh socket has room to send, so its hello can go out without waiting for the first
        // event.
        e.writable = true;
        enqueue(e);
    }
}

// The queued flag keeps an end from standing in ready_ twice.
void driver::enqueue(endState& e) {
    if (e.queued || e.st == endState::phase::closed) return;
    e.queued = true;
    ready_.push_back(&e);
}

// Being writable counts only while there is something to send; otherwise idle ends would stay
// queued and the loop would spin with a zero timeout. Reading is wanted even after the last
// expected byte, so that surplus data or an early end of stream is noticed.
bool driver::wantsService(const endState& e) const {
    switch (e.st) {
    case endState::phase::connecting: return e.readable || e.writable;
    case endState::phase::greeting: return e.readable || (e.writable && e.helloSent < e.hello.size());
    case endState::phase::open: return e.readable || (e.writable && e.sent < e.toSend);
    case endState::phase::closed: return false;
    }
    return false;
}

// One turn can take an end from connecting through greeting to open, because the edge that woke it
// may not be repeated.
void driver::service(endState& e) {
    if (!e.pair) return claim(e);
    if (e.st == endState::phase::connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the result of the connect that was in progress.
        if (getsockopt(e.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            fail(e, errnoText("connect", err));
            return;
        }
        e.st = endState::phase::greeting;
    }
    if (e.st == endState::phase::greeting) greet(e);
    if (e.st != endState::phase::open) return;
    if (e.readable) receive(e);
    if (failure_.empty() && e.writable && e.sent < e.toSend) transmit(e);
}

// A connection the proxy made: the second end of the pair whose first end's
// hello it brings. The line is only peeked at, so that the end then reads it
// as in direct mode.
void driver::claim(endState& u) {
    char buf[maxLine];
    const ssize_t n = ::recv(u.fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0) {
        if (!wouldBlock(errno) && errno != EINTR) return fail(errnoText("recv from the proxy", errno));
        u.readable = false;
        return;
    }
    const char* lf = n > 0 ? static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n))) : nullptr;
    if (n > 0 && !lf) {
        if (static_cast<std::size_t>(n) == sizeof buf)
            return fail("the proxy brought no LF in its first " + std::to_string(maxLine) + " bytes");
        u.readable = false;  // the rest of the line comes with the next edge
        return;
    }
    const int fd = u.fd;
    // The descriptor is taken from u first, so the destructor cannot close it a second time.
    u.fd = -1;
    u.st = endState::phase::closed;
    // The key includes the LF, as the stored hellos do.
    auto it = n > 0 ? awaitingHello_.find(std::string(static_cast<const char*>(buf), lf + 1)) : awaitingHello_.end();
    if (it == awaitingHello_.end()) {
        ::close(fd);  // the first end of a pair the bench has given up on, or one that closed at once
        return;
    }
    endState& e = *it->second;
    awaitingHello_.erase(it);
    openEnd(e, fd, endState::phase::greeting, EPOLL_CTL_MOD);
    // The edge for the peeked line was spent on u, so both marks are set by hand. If one is wrong,
    // it costs a single call that would block.
    e.readable = e.writable = true;
    enqueue(e);
}

// Sending the hello and reading the peer's line progress independently; either may take several
// turns.
void driver::greet(endState& e) {
    if (e.writable && e.helloSent < e.hello.size()) {
        const std::size_t left = e.hello.size() - e.helloSent;
        const ssize_t n = ::send(e.fd, e.hello.data() + e.helloSent, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (!wouldBlock(errno) && errno != EINTR) return fail(e, errnoText("send", errno));
            e.writable = false;
        } else {
            e.helloSent += static_cast<std::size_t>(n);
            if (e.helloSent == e.hello.size()) ++greeted_;
            if (static_cast<std::size_t>(n) < left) e.writable = false;
        }
    }
    if (!e.readable) return;
    char buf[1024];
    const ssize_t n = ::recv(e.fd, buf, sizeof buf, 0);
    if (n < 0) {
        if (!wouldBlock(errno) && errno != EINTR) return fail(e, errnoText("recv", errno));
        e.readable = false;
        return;
    }
    if (n == 0)
        return fail(e, "end of stream before its line arrived" +
                           (e.line.empty() ? "" : " (got \"" + printable(e.line) + "\")"));
    const std::size_t got = static_cast<std::size_t>(n);
    // A short read means the socket is drained. A full buffer leaves the mark set, so the end is
    // queued again.
    if (got < sizeof buf) e.readable = false;
    const char* lf = static_cast<const char*>(std::memchr(buf, '\n', got));
    if (!lf) {
        e.line.append(buf, got);
        if (e.line.size() > maxLine) fail(e, "no LF in the first " + std::to_string(maxLine) + " bytes");
        return;
    }
    const std::size_t lineEnd = static_cast<std::size_t>(lf - buf) + 1;
    e.line.append(buf, lineEnd);
    if (e.line != e.expectedLine)
        return fail(e, "got \"" + printable(e.line) + "\", expected \"" + printable(e.expectedLine) + "\"");
    e.lineAt = benchClock::now();
    e.st = endState::phase::open;
    // Each end gets here once, as an open end never returns to greeting; the second one completes
    // the pair.
    if (++e.pair->linesHeld == 2) ++paired_;
    // Bytes behind the LF already belong to the stream: a read of 100 bytes with an 80-byte line
    // passes 20 on to be checked.
    if (lineEnd < got) takeData(e, buf + lineEnd, got - lineEnd);
}

void driver::receive(endState& e) {
    std::size_t budget = serviceBudget;
    while (budget > 0) {
        const ssize_t n = ::recv(e.fd, recvBuf_.data(), recvBuf_.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!wouldBlock(errno)) return fail(e, errnoText("recv", errno));
            e.readable = false;
            return;
        }
        // End of stream is a fault even when every byte has arrived: ends are expected to stay
        // connected until closePair().
        if (n == 0)
            return fail(
                e, "end of stream after " + std::to_string(e.recvd) + " of " + std::to_string(e.toRecv) + " bytes");
        const std::size_t got = static_cast<std::size_t>(n);
        if (!takeData(e, recvBuf_.data(), got)) return;
        if (got < recvBuf_.size()) {
            e.readable = false;  // a short read on a stream socket: drained until the next edge
            return;
        }
        budget -= std::min(budget, got);
    }
}

void driver::transmit(endState& e) {
    std::size_t budget = serviceBudget;
    while (e.sent < e.toSend && budget > 0) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(maxChunk, e.toSend - e.sent));
        // The bytes follow from the seed and the offset, so after a partial send the next call
        // resumes at e.sent with no buffer of unsent data.
        const ssize_t n = ::send(e.fd, pattern_.bytes(e.sendSeed, e.sent, len), len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!wouldBlock(errno)) return fail(e, errnoText("send", errno));
            e.writable = false;
            break;
        }
        const std::size_t put = static_cast<std::size_t>(n);
        e.sent += put;
        budget -= std::min(budget, put);
        if (put < len) {
            e.writable = false;
            break;
        }
    }
    checkComplete(e);
}

bool driver::takeData(endState& e, const char* data, std::size_t n) {
    // This check keeps recvd from passing toRecv, so the subtraction cannot wrap. With 90 of 100
    // bytes in, a further 11 fail.
    if (n > e.toRecv - e.recvd) {
        fail(e, "received more than the " + std::to_string(e.toRecv) + " bytes sent to it");
        return false;
    }
    const std::size_t bad = pattern_.firstMismatch(e.recvSeed, e.recvd, data, n);
    // A result below n is the index of the first wrong byte in this block: index 5 after 4096
    // received bytes is reported as byte 4101.
    if (bad < n) {
        fail(e, "byte " + std::to_string(e.recvd + bad) + " of the stream differs from what was sent");
        return false;
    }
    e.recvd += n;
    checkComplete(e);
    return true;
}

// Both directions must have reached their totals. The complete flag keeps later calls from
// counting the same end twice.
void driver::checkComplete(endState& e) {
    if (e.complete || e.st != endState::phase::open || e.sent != e.toSend || e.recvd != e.toRecv) return;
    e.complete = true;
    ++complete_;
}

// Needs e.pair; claim() therefore reports through the other overload.
void driver::fail(const endState& e, const std::string& what) {
    fail("pair " + std::to_string(e.pair->number) + (e.side == 0 ? " sender: " : " receiver: ") + what);
}

void driver::fail(const std::string& what) {
    // The first message is kept, since later faults are often only consequences of it.
    if (failure_.empty()) failure_ = what;
}

}  // namespace plix::bench
