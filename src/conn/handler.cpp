#include "conn/handler.hpp"

#include "conn/line_reader.hpp"
#include "conn/messages.hpp"
#include "conn/write_json.hpp"
#include "limits.hpp"
#include "log.hpp"
#include "platform/scope_exit.hpp"
#include "relay/relay.hpp"
#include "texts.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace plix {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Replies are built as named locals: g++ 12 mishandles the lifetime of
// brace-initialised temporaries inside a co_await expression.
asio::awaitable<void> sendError(Conn& conn, std::string message) {
    const replyMsg reply = relayError{.Message = std::move(message)};
    co_await writeJSON(conn, reply);
}

asio::awaitable<void> pairingStage(const std::shared_ptr<Conn>& conn, const helloMsg& h, registry& reg) {
    auto joined = co_await reg.registerParty(h.Code, h.Role, h.DeviceID, conn);
    if (!joined.pair) {
        co_await sendError(*conn, std::move(joined.error));
        co_return;
    }
    matchedPair& peer = *joined.pair;
    const std::string& peerID = joined.role == "sender" ? peer.ReceiverID : peer.SenderID;
    const replyMsg notice = pairedMsg{.Code = h.Code, .PeerDevice = peerID};

    if (joined.completed) {
        scopeExit releaseWaiter([&peer] { peer.done.fire(); });
        if (auto err = co_await writeJSON(*conn, notice)) {
            logf(texts::pairedWriteError, err.text);
            co_return;
        }
        // The waiting client's notice goes out before any relayed byte.
        if (auto wake = peer.notified.subscribe(co_await asio::this_coro::executor)) co_await wake->async_wait(asTuple);
        peer.SenderConn->setDeadline(std::nullopt);
        peer.ReceiverConn->setDeadline(std::nullopt);
        co_await relay(*peer.SenderConn, *peer.ReceiverConn);
        co_return;
    }

    auto err = co_await writeJSON(*conn, notice);
    if (err) {
        logf(texts::pairedWriteError, err.text);
        conn->close();  // before the relay may start on it
    }
    peer.notified.fire();
    if (err) co_return;
    if (auto wake = peer.done.subscribe(co_await asio::this_coro::executor)) co_await wake->async_wait(asTuple);
}

}  // namespace

asio::awaitable<void> handleConn(std::shared_ptr<Conn> conn, registry& reg) {
    scopeExit closer([&conn] { conn->close(); });

    if (auto err = conn->setReadDeadline(steadyClock::now() + helloTimeout)) {
        logf(texts::setDeadlineError, err.text);
        co_return;
    }
    auto [line, readErr] = co_await readLine(*conn);
    if (readErr) {
        logf(texts::helloReadError, readErr.text);
        co_return;
    }
    if (auto err = conn->setReadDeadline(std::nullopt)) {
        logf(texts::clearDeadlineError, err.text);
        co_return;
    }

    auto hello = decodeHello(trimSpace(line));
    if (!hello) {
        co_await sendError(*conn, texts::invalidHelloJson);
        co_return;
    }
    if (hello->Role != "sender" && hello->Role != "receiver") {
        co_await sendError(*conn, texts::badRole);
        co_return;
    }
    if (!isValidCode(hello->Code)) {
        co_await sendError(*conn, texts::badCode);
        co_return;
    }
    logf(texts::joinedPair, hello->Role, hello->Code, conn->remoteAddress());
    co_await pairingStage(conn, *hello, reg);
}

}  // namespace plix
