#include "pairing/registry.hpp"

#include "messages/texts.hpp"
#include "metrics/counters.hpp"
#include "platform/log.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace plix {

namespace {
joinResult refused(std::string text) {
    joinResult r;
    r.error = std::move(text);
    return r;
}
}  // namespace

registry::registry(steadyClock::duration ttl) : ttl(ttl) {}

asio::awaitable<joinResult> registry::registerParty(std::string code, partyRole role, std::string deviceID,
                                                    std::shared_ptr<Conn> conn) {
    std::shared_ptr<pendingPair> p;
    {
        std::lock_guard lock(mu);
        auto& slot = pend[code];
        if (!slot) {
            slot = std::make_shared<pendingPair>();
            slot->expires = steadyClock::now() + ttl;
            metrics::add(metrics::slot::partiesWaiting);
        }
        p = slot;
        const bool isSender = role == partyRole::sender;
        if (isSender ? bool(p->sender) : bool(p->recv)) {
            metrics::add(metrics::slot::helloRoleTaken);
            co_return refused(fmt(isSender ? texts::senderAlreadyJoined : texts::receiverAlreadyJoined, code));
        }
        if (isSender) {
            p->sender = std::move(conn);
            p->senderID = std::move(deviceID);
        } else {
            p->recv = std::move(conn);
            p->recvID = std::move(deviceID);
        }
        if (p->sender && p->recv) {
            auto m = std::make_shared<matchedPair>();
            m->SenderConn = p->sender;
            m->ReceiverConn = p->recv;
            m->SenderID = p->senderID;
            m->ReceiverID = p->recvID;
            pend.erase(code);
            metrics::subtract(metrics::slot::partiesWaiting);
            metrics::observePairingWait(ttl - (p->expires - steadyClock::now()));
            metrics::add(metrics::slot::helloPaired, 2);  // both parties
            p->matched = m;
            p->arrived.fire();
            co_return joinResult{std::move(m), role, true, {}};
        }
    }

    // `expires` is set once, before the entry was listed.
    if (auto wake = p->arrived.subscribe(co_await asio::this_coro::executor, p->expires)) {
        auto [ec] = co_await wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (!ec && timeUpHook) timeUpHook(code);
    }
    // Decided and applied in one hold of `mu`: a partner that comes after the
    // time-out was chosen finds no entry and starts a wait of its own.
    std::lock_guard lock(mu);
    if (p->matched) co_return joinResult{p->matched, role, false, {}};
    abandon(code, p);
    metrics::add(metrics::slot::helloPairingTimeout);
    co_return refused(fmt(texts::pairingTimeout, code));
}

// Drops the waiter's own expired entry if it is still the one listed; `mu` is
// held. The waiter's connection stays open so that its handler can tell the
// client.
void registry::abandon(const std::string& code, const std::shared_ptr<pendingPair>& p) {
    auto it = pend.find(code);
    if (it == pend.end() || it->second != p) return;
    pend.erase(it);
    expired(code);
}

void registry::expired(const std::string& code) {
    metrics::subtract(metrics::slot::partiesWaiting);
    metrics::add(metrics::slot::codesExpired);
    logf(texts::pairExpired, code);
}

// An expired entry's waiter is woken rather than its connection closed: it
// finds no pair and tells its client of the time-out, also when its own
// timer has fired already and it has yet to run.
void registry::sweep(steadyClock::time_point now) {
    std::lock_guard lock(mu);
    for (auto it = pend.begin(); it != pend.end();) {
        const auto& p = it->second;
        if (now > p->expires) {
            p->arrived.fire();
            expired(it->first);
            it = pend.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t registry::pendingCount() {
    std::lock_guard lock(mu);
    return pend.size();
}

}  // namespace plix
