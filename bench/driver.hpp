// The client side of every scenario: one thread, one epoll set, edge-triggered,
// driving any number of pairs of ends.
//
// In relay mode both ends of a pair dial the relay, send their hello and wait
// for their "paired" line. In direct mode the first end dials the driver's own
// listener and the accepted socket is the second end; each sends the same hello
// and waits for the other's: the same steps over one loopback hop instead of
// two. Once both ends hold their line the pair is paired; sending starts when
// the scenario says so, and every received byte is checked against the
// pattern. In proxy mode the first end dials a TCP proxy (one that knows
// nothing of pairing) which forwards to the driver's own listener at a fixed
// address; the accepted socket is the second end of the pair whose hello it
// brings first, and the rest is as in direct mode, over two hops. The first
// fault (connect, unexpected line, end of stream, wrong or surplus byte) stops
// the driver, whose failure() then says what happened.
#pragma once

#include "pattern.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace plix::bench {

using benchClock = std::chrono::steady_clock;

enum class mode { relay, proxy, direct };

struct pairState;

struct endState {
    enum class phase { connecting, greeting, open, closed };

    int fd = -1;
    pairState* pair = nullptr;  // none for an accepted proxy connection not yet claimed
    int side = 0;  // 0: the sender (and the dialling end in direct mode), 1: the receiver
    std::uint16_t localPort = 0;
    phase st = phase::closed;
    bool readable = false;
    bool writable = false;
    bool queued = false;
    bool complete = false;

    std::string hello;
    std::size_t helloSent = 0;
    std::string line;
    std::string expectedLine;
    benchClock::time_point lineAt;

    std::uint64_t sendSeed = 0, recvSeed = 0;
    std::uint64_t toSend = 0, sent = 0, toRecv = 0, recvd = 0;
};

struct pairState {
    std::uint64_t number = 0;
    endState ends[2];
    benchClock::time_point start;
    int linesHeld = 0;

    bool paired() const { return linesHeld == 2; }
    benchClock::duration pairingTime() const { return std::max(ends[0].lineAt, ends[1].lineAt) - start; }
};

class driver {
public:
    // `to` is the relay or the proxy (unused in direct mode); `sink` is where
    // the proxy forwards to, the driver's own listener in proxy mode.
    driver(mode m, sockaddr_in to, sockaddr_in sink = {});
    ~driver();
    driver(const driver&) = delete;
    driver& operator=(const driver&) = delete;

    // A new pair, not yet started; it lives as long as the driver.
    pairState& addPair();
    // Starts the pair's connects now (its pairing time counts from here).
    void start(pairState& p);
    // Dials the relay for one end only (relay mode): a party that waits.
    void startEnd(pairState& p, int side);
    // Sets what each end sends and expects; sending begins at once.
    void startSending(pairState& p, std::uint64_t senderToReceiver, std::uint64_t receiverToSender);
    void closePair(pairState& p);
    // Runs the loop until done() holds, a fault occurs or the deadline passes.
    bool runUntil(const std::function<bool()>& done, benchClock::time_point deadline);

    const std::string& failure() const { return failure_; }
    std::size_t pairedCount() const { return paired_; }
    std::size_t completeEnds() const { return complete_; }
    std::size_t greetedEnds() const { return greeted_; }
    std::vector<std::unique_ptr<pairState>>& pairs() { return pairs_; }

private:
    void fail(const endState& e, const std::string& what);
    void fail(const std::string& what);
    void openEnd(endState& e, int fd, endState::phase st, int op = EPOLL_CTL_ADD);
    void dial(endState& e, const sockaddr_in& to);
    void closeEnd(endState& e);
    void acceptAll();
    void enqueue(endState& e);
    bool wantsService(const endState& e) const;
    void service(endState& e);
    void claim(endState& e);
    void greet(endState& e);
    void receive(endState& e);
    void transmit(endState& e);
    bool takeData(endState& e, const char* data, std::size_t n);
    void checkComplete(endState& e);

    mode mode_;
    sockaddr_in to_;
    sockaddr_in self_{};
    int epfd_ = -1;
    int listenFd_ = -1;
    std::string failure_;
    std::uint64_t nextNumber_ = 0;
    std::vector<std::unique_ptr<pairState>> pairs_;
    std::unordered_map<std::uint16_t, endState*> awaitingAccept_;  // direct: by the dialling end's port
    std::unordered_map<std::string, endState*> awaitingHello_;  // proxy: by the dialling end's hello
    // Accepted proxy connections, kept until the driver ends (a claimed one is
    // closed, its descriptor handed to its pair's end) so that no event still
    // pending for one finds it gone.
    std::vector<std::unique_ptr<endState>> unclaimed_;
    std::deque<endState*> ready_;
    std::vector<char> recvBuf_;
    pattern pattern_;
    std::size_t paired_ = 0;
    std::size_t complete_ = 0;
    std::size_t greeted_ = 0;
};

}  // namespace plix::bench
