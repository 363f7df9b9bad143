// The registry: the one process-wide table of pairing codes waiting for their
// second party.
//
// The first party of a code waits inside registerParty; the party of the other
// role completes the pair, leaves the matchedPair in the pending entry's
// hand-over slot and wakes the waiter. The waiter decides between match and
// expiry after it wakes, and drops its expired entry, in one hold of `mu`: a
// pair that was handed over is never lost, a match wins over an expiry that is
// ready at the same moment, and no one is paired with a party whose wait has
// ended. A party whose client hangs up while it waits is not noticed: it keeps
// its role until its expiry, and a partner that comes meanwhile is paired with
// it. `mu` guards `pend` and every listed entry; it is never held while
// waiting or while connection data is read or written, but "pair %s expired"
// is logged, and the sweep's waiters woken, under it.
#pragma once

#include "messages/role.hpp"
#include "platform/conn.hpp"
#include "platform/event.hpp"
#include "platform/limits.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace plix {

struct matchedPair {
    std::shared_ptr<Conn> SenderConn;
    std::shared_ptr<Conn> ReceiverConn;
    std::string SenderID;
    std::string ReceiverID;
    event notified;  // the waiting party's "paired" notice has been written, or failed
    // What the waiting party sent right after its hello, for the relay: its
    // handler leaves the bytes here before it fires `notified`.
    std::string waiterEarly;
};

struct pendingPair {
    std::shared_ptr<Conn> sender;
    std::string senderID;
    std::string recvID;
    std::shared_ptr<Conn> recv;
    steadyClock::time_point expires;
    std::shared_ptr<matchedPair> matched;  // the hand-over slot, filled at most once
    event arrived;  // wakes the waiting party once `matched` is filled, or the sweep has dropped the entry
};

struct joinResult {
    std::shared_ptr<matchedPair> pair;  // none on failure
    std::optional<partyRole> role;  // the caller's own role; none on failure
    bool completed = false;  // this call completed the pair
    std::string error;  // empty on success, else the text for the client
};

class registry {
public:
    explicit registry(steadyClock::duration ttl = pairCodeTTL);

    // The registry's register operation (`register` is a C++ keyword). code
    // has passed isValidCode.
    asio::awaitable<joinResult> registerParty(std::string code, partyRole role, std::string deviceID,
                                              std::shared_ptr<Conn> conn);

    // The sweep: every period, drops the entries whose expiry has passed and
    // wakes their waiters, which tell their clients of the time-out and close.
    // Never returns.
    asio::awaitable<void> reaper(steadyClock::duration period = sweepPeriod);

    // One tick of the sweep at `now`.
    void sweep(steadyClock::time_point now);

    std::size_t pendingCount();

    // For tests: runs on a waiter's strand when its wait has run out, just
    // before it decides between a match and its time-out.
    void setTimeUpHook(std::function<void(const std::string& code)> hook) { timeUpHook = std::move(hook); }

private:
    void abandon(const std::string& code, const std::shared_ptr<pendingPair>& p);  // `mu` held
    static void expired(const std::string& code);  // an entry has left the table unpaired; `mu` held

    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<pendingPair>> pend;
    const steadyClock::duration ttl;
    std::function<void(const std::string& code)> timeUpHook;
};

}  // namespace plix
