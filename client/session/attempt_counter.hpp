// Which later attempt of a transfer a side joins, once its connection broke.
//
// Attempt n pairs at the relay code derived for n (key_schedule.hpp). Both
// sides start at 1 and move on past n once n has been keyed: the receiver
// when the sender's confirmation tag has come, the sender when the
// receiver's tag has. The last message of the key exchange is the sender's,
// so the sender alone can be ahead without knowing it: if its confirmation
// was lost, the receiver is still at n. Until the receiver's first frame of
// the attempt (its resume) shows otherwise, the sender therefore keeps n as
// a fallback and alternates between the two, a short wait at each, while the
// receiver waits at its one counter: whichever of the two the receiver is at,
// the sender meets it there.
//
// A counter whose relay code another party holds (the relay refuses it as
// taken, or the key exchange fails against a stranger) is left for the next
// one, on both sides alike: the side that was refused, and the side that met
// the stranger, see it at the same counter.
#pragma once

#include <cstdint>
#include <optional>

namespace plix::client {

class attemptCounter {
public:
    attemptCounter() = default;
    // As kept in a state: the next counter and the sender's fallback.
    static attemptCounter at(std::uint64_t next, std::optional<std::uint64_t> fallback) {
        attemptCounter c;
        c.next_ = next;
        c.fallback_ = fallback;
        return c;
    }

    // The counter of try number k (0 and up) since the connection broke.
    std::uint64_t candidate(unsigned k) const { return fallback_ && k % 2 == 1 ? *fallback_ : next_; }
    // Whether tries alternate, each waiting a short while for the peer.
    bool unsure() const { return fallback_.has_value(); }

    // Attempt n was keyed. The sender cannot tell whether the receiver knows.
    void keyedAsSender(std::uint64_t n) {
        next_ = n + 1;
        fallback_ = n;
    }
    void keyedAsReceiver(std::uint64_t n) {
        next_ = n + 1;
        fallback_.reset();
    }
    // The receiver's first frame of the keyed attempt has come.
    void peerKeyed() { fallback_.reset(); }
    // Counter n is another party's: the peer moves past it too.
    void taken(std::uint64_t n) {
        if (n == next_) ++next_;
        if (fallback_ && *fallback_ == n) ++*fallback_;
        if (fallback_ && *fallback_ == next_) fallback_.reset();
    }

private:
    std::uint64_t next_ = 1;
    std::optional<std::uint64_t> fallback_;
};

}  // namespace plix::client
