#include "conn/handler.hpp"

#include "conn/line_reader.hpp"
#include "conn/proxy_stage.hpp"
#include "conn/write_json.hpp"
#include "messages/messages.hpp"
#include "messages/role.hpp"
#include "messages/texts.hpp"
#include "metrics/counters.hpp"
#include "platform/log.hpp"
#include "platform/scope_exit.hpp"
#include "relay/relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace plix {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Replies are built as named locals: g++ 12 mishandles the lifetime of
// brace-initialised temporaries inside a co_await expression.
asio::awaitable<void> sendError(Conn& conn, std::string message, const connLimits& limits) {
    const replyMsg reply = relayError{.Message = std::move(message)};
    co_await writeJSON(conn, reply, limits.reply);
}

// Writes the client's "paired" notice, naming the other party's device; a
// failure is logged.
asio::awaitable<bool> sendNotice(Conn& conn, const std::string& code, const joinResult& joined,
                                 const connLimits& limits) {
    const matchedPair& pair = *joined.pair;
    const std::string& peerID = joined.role == partyRole::sender ? pair.ReceiverID : pair.SenderID;
    const replyMsg notice = pairedMsg{.Code = code, .PeerDevice = peerID};
    auto err = co_await writeJSON(conn, notice, limits.reply);
    if (err) logf(texts::pairedWriteError, err.text);
    co_return !err;
}

// The completing side, on the waiting side's thread: its own notice, then,
// once the waiting side's notice has gone out, the relay over both
// connections, which closes both when it ends. If either notice failed, the
// pair ends there and both connections are closed: the waiting side closes
// its own when its notice fails, so a deadline that cannot be cleared tells
// of it. moved says whether the connection came over to this thread; early is
// what this side's client sent right after its hello. A task of its own: the
// connection is closed on every way out but the relay.
asio::awaitable<void> completePair(std::shared_ptr<Conn> conn, std::string code, joinResult joined, bool moved,
                                   std::string early, serverContext& server) {
    bool relayed = false;
    scopeExit closer([&] {
        if (!relayed) conn->close();
    });
    matchedPair& pair = *joined.pair;
    const bool isSender = joined.role == partyRole::sender;
    const bool sent = moved && co_await sendNotice(*conn, code, joined, server.limits);
    auto ex = co_await asio::this_coro::executor;
    if (auto wake = pair.notified.subscribe(ex)) co_await wake->async_wait(asTuple);
    if (!sent || pair.SenderConn->setDeadline(std::nullopt) || pair.ReceiverConn->setDeadline(std::nullopt)) {
        (isSender ? pair.ReceiverConn : pair.SenderConn)->close();
        co_return;
    }
    relayEnd sender{pair.SenderConn, isSender ? std::move(early) : std::move(pair.waiterEarly)};
    relayEnd receiver{pair.ReceiverConn, isSender ? std::move(pair.waiterEarly) : std::move(early)};
    startRelay(ex, server.pipes, std::move(sender), std::move(receiver), [](Conn& local, Conn& remote) {
        local.close();
        remote.close();
    });
    relayed = true;
}

// The hand-over: the completing connection leaves its thread for the waiting
// one's, where the rest of its handling goes on, so that both notices and
// both directions of the relay run on one thread. The handler's part ends
// here.
void handOver(const std::shared_ptr<Conn>& conn, const std::string& code, joinResult joined, std::string early,
              serverContext& server) {
    Conn& waiter = *(joined.role == partyRole::sender ? joined.pair->ReceiverConn : joined.pair->SenderConn);
    const auto err = conn->moveToLoopOf(waiter);
    if (err) logf(texts::handOverError, err.text);
    asio::co_spawn(waiter.executor(), completePair(conn, code, std::move(joined), !err, std::move(early), server),
                   reportEscape("handleConn", false));
}

// The waiting side: its notice, then the connection and its early bytes are
// left to the relay, or closed at once if the notice failed, before the relay
// may start on it. The completing side is released on every way out.
asio::awaitable<bool> joinWaiter(Conn& conn, const std::string& code, const joinResult& joined, std::string& early,
                                 const connLimits& limits) {
    joined.pair->waiterEarly = std::move(early);
    scopeExit release([&] { joined.pair->notified.fire(); });
    const bool sent = co_await sendNotice(conn, code, joined, limits);
    if (!sent) conn.close();
    co_return sent;
}

// Returns whether the connection was handed on, to the relay or to the
// completing side's task.
asio::awaitable<bool> pairingStage(const std::shared_ptr<Conn>& conn, const helloMsg& h, std::string& early,
                                   serverContext& server) {
    auto joined = co_await server.globalReg.registerParty(h.Code, *roleNamed(h.Role), h.DeviceID, conn);
    if (!joined.pair) {
        co_await sendError(*conn, std::move(joined.error), server.limits);
        co_return false;
    }
    if (joined.completed) {
        handOver(conn, h.Code, std::move(joined), std::move(early), server);
        co_return true;
    }
    co_return co_await joinWaiter(*conn, h.Code, joined, early, server.limits);
}

// The error text for a hello that cannot be joined, and where it is counted.
struct refusal {
    const char* text;
    metrics::slot counted;
};

// The refusal of a hello that cannot be joined; none for a good one.
std::optional<refusal> refusalOf(const std::optional<helloMsg>& hello) {
    if (!hello) return refusal{texts::invalidHelloJson, metrics::slot::helloInvalidJson};
    if (!roleNamed(hello->Role)) return refusal{texts::badRole, metrics::slot::helloBadRole};
    if (!isValidCode(hello->Code)) return refusal{texts::badCode, metrics::slot::helloBadCode};
    return std::nullopt;
}

bool timedOut(const ioError& err) { return err.text.ends_with(texts::ioTimeout); }

void helloReadFailed(const ioError& err) {
    metrics::add(timedOut(err) ? metrics::slot::helloTimeout : metrics::slot::helloFailed);
    logf(texts::helloReadError, err.text);
}

asio::awaitable<void> refuseHello(Conn& conn, const refusal& refused, const connLimits& limits) {
    metrics::add(refused.counted);
    co_await sendError(conn, refused.text, limits);
}

// Reads and checks the hello; a bad one is answered or logged, and gives none.
// What the client sent right after a good one is left in early.
// A trusted proxy's header comes first, under the same deadline.
asio::awaitable<std::optional<helloMsg>> helloStage(Conn& conn, const serverContext& server, std::string& early) {
    const connLimits& limits = server.limits;
    if (auto err = conn.setReadDeadline(steadyClock::now() + limits.hello)) {
        logf(texts::setDeadlineError, err.text);
        co_return std::nullopt;
    }
    auto proxied = co_await proxyStage(conn, server);
    if (proxied.readErr) {
        helloReadFailed(proxied.readErr);
        co_return std::nullopt;
    }
    if (proxied.refused) {
        co_await refuseHello(conn, refusal{texts::invalidHelloJson, metrics::slot::helloInvalidJson}, limits);
        co_return std::nullopt;
    }
    auto [line, rest, readErr] = co_await readLine(conn);
    if (readErr) {
        helloReadFailed(readErr);
        co_return std::nullopt;
    }
    if (auto err = conn.setReadDeadline(std::nullopt)) {
        logf(texts::clearDeadlineError, err.text);
        co_return std::nullopt;
    }

    auto hello = decodeHello(trimSpace(line));
    if (const auto refused = refusalOf(hello)) {
        co_await refuseHello(conn, *refused, limits);
        co_return std::nullopt;
    }
    logf(texts::joinedPair, hello->Role, hello->Code, conn.remoteAddress());
    early = std::move(rest);
    co_return hello;
}

}  // namespace

asio::awaitable<void> handleConn(std::shared_ptr<Conn> conn, serverContext& server) {
    bool relayed = false;  // from then on the relay, or the completing side's task, closes the connection
    scopeExit closer([&] {
        if (!relayed) conn->close();
    });
    std::string early;
    if (auto hello = co_await helloStage(*conn, server, early))
        relayed = co_await pairingStage(conn, *hello, early, server);
}

}  // namespace plix
