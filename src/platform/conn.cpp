#include "platform/conn.hpp"

#include "messages/texts.hpp"
#include "platform/net_text.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>
#include <cassert>
#include <cerrno>
#include <memory>
#include <optional>

namespace plix {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A non-blocking call that found nothing to do now, rather than a failure.
bool notNow(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// What one timed operation shares with its deadline timer, which may still run
// after the operation has returned (its wait ended as the operation did) and
// after the connection has gone. Both run on the connection's executor.
struct deadlineWatch {
    asio::cancellation_signal cancel;
    bool expired = false;
};

// Runs one socket operation, start(token), until the deadline d: once d has
// passed, the operation is cancelled and gives none. With no deadline there is
// no timer; with one already past, the operation does not start.
template <class Start>
auto untilDeadline(const Conn::deadline& d, Start start)
    -> asio::awaitable<std::optional<typename decltype(start(asTuple))::value_type>> {
    if (!d) co_return co_await start(asTuple);
    if (steadyClock::now() >= *d) co_return std::nullopt;
    auto watch = std::make_shared<deadlineWatch>();
    asio::steady_timer timer(co_await asio::this_coro::executor, *d);
    timer.async_wait([watch](const std::error_code& ec) {
        if (ec) return;
        watch->expired = true;
        watch->cancel.emit(asio::cancellation_type::terminal);
    });
    auto result = co_await start(asio::bind_cancellation_slot(watch->cancel.slot(), asTuple));
    // The operation leaves its cancellation handler in the slot, and that
    // handler points into the socket: a late timer must find the slot empty.
    watch->cancel.slot().clear();
    timer.cancel();
    if (watch->expired && std::get<0>(result) == asio::error::operation_aborted) co_return std::nullopt;
    co_return result;
}

}  // namespace

Conn::Conn(asio::ip::tcp::socket socket, asio::ip::tcp protocol, std::string remote, std::string local)
    : socket_(std::move(socket)),
      protocol_(protocol),
      fd_(socket_.native_handle()),
      local_(local.empty() ? localAddressText(fd_) : std::move(local)),
      remote_(std::move(remote)) {}

Conn::Conn(asio::ip::tcp::socket socket) : Conn(std::move(socket), asio::ip::tcp::v4(), "", "") {
    std::error_code ec;
    protocol_ = socket_.local_endpoint(ec).protocol();
    remote_ = remoteAddressText(fd_);
}

Conn::~Conn() {
    if (load_) load_->fetch_sub(1, std::memory_order_relaxed);
}

void Conn::countOn(std::atomic<int>* load) {
    if (load_) load_->fetch_sub(1, std::memory_order_relaxed);
    load_ = load;
    if (load_) load_->fetch_add(1, std::memory_order_relaxed);
}

ioError Conn::moveToLoopOf(Conn& host) {
    auto& here = asio::query(socket_.get_executor(), asio::execution::context);
    if (&here == &asio::query(host.socket_.get_executor(), asio::execution::context)) return {};
    if (closed()) return opFailure("move", texts::closedConn);
    std::error_code ec;
    socket_.release(ec);  // leaves this event loop; the descriptor stays open
    asio::ip::tcp::socket moved(host.socket_.get_executor());
    if (!ec) moved.assign(protocol_, fd_, ec);  // joins host's event loop
    if (ec) {
        const auto err = failure("move", "epoll_ctl", ec);
        close();
        if (!socket_.is_open() && !moved.is_open()) ::close(fd_);  // released, never taken up
        return err;
    }
    socket_ = std::move(moved);
    countOn(host.load_);
    return {};
}

ioError Conn::opFailure(const char* op, const std::string& cause) const {
    return {opError(op, local_, remote_, cause)};
}

ioError Conn::failure(const char* op, const char* call, const std::error_code& ec) const {
    if (closed()) return opFailure(op, texts::closedConn);
    if (ec == asio::error::eof) return {texts::eof, true};
    if (ec.category() == asio::system_category()) return opFailure(op, sysCause(call, ec.value()));
    return opFailure(op, std::string(call) + ": " + ec.message());
}

asio::awaitable<Conn::readResult> Conn::read(asio::mutable_buffer buf) {
    if (closed()) co_return readResult{0, opFailure("read", texts::closedConn)};
    auto done = co_await untilDeadline(readDeadline_, [&](auto token) { return socket_.async_read_some(buf, token); });
    if (!done) co_return readResult{0, opFailure("read", texts::ioTimeout)};
    auto [ec, n] = *done;
    if (!ec && !closed()) co_return readResult{n, {}};
    co_return readResult{0, failure("read", "read", ec ? ec : asio::error::eof)};
}

asio::awaitable<ioError> Conn::waitReadable() {
    if (closed()) co_return opFailure("read", texts::closedConn);
    auto done = co_await untilDeadline(
        readDeadline_, [&](auto token) { return socket_.async_wait(asio::socket_base::wait_read, token); });
    if (!done) co_return opFailure("read", texts::ioTimeout);
    auto [ec] = *done;
    if (ec || closed()) co_return failure("read", "read", ec);
    co_return ioError{};
}

Conn::readResult Conn::readNow(asio::mutable_buffer buf) {
    if (closed()) return {0, opFailure("read", texts::closedConn)};
    if (buf.size() == 0) return {0, {}};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n < 0 && notNow(errno)) return {0, {}};
    return {0, failure("read", "read",
                       n == 0 ? std::error_code(asio::error::eof) : std::error_code(errno, asio::system_category()))};
}

asio::awaitable<ioError> Conn::write(asio::const_buffer buf) {
    if (closed()) co_return opFailure("write", texts::closedConn);
    // What the socket takes at once is sent before any timer is armed: a
    // short reply, which it nearly always takes whole, then costs one call.
    if (!writeDeadline_ || steadyClock::now() < *writeDeadline_) {
        const ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) buf += static_cast<std::size_t>(n);
        if (n < 0 && !notNow(errno))
            co_return failure("write", "write", std::error_code(errno, asio::system_category()));
        if (buf.size() == 0) co_return ioError{};
    }
    auto done =
        co_await untilDeadline(writeDeadline_, [&](auto token) { return asio::async_write(socket_, buf, token); });
    if (!done) co_return opFailure("write", texts::ioTimeout);
    const auto ec = std::get<0>(*done);
    if (!ec) co_return ioError{};
    co_return failure("write", "write", ec);
}

ioError Conn::close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return opFailure("close", texts::closedConn);
    ::shutdown(fd_, SHUT_RDWR);  // wakes a read or write blocked in another task
    return {};
}

ioError Conn::setReadDeadline(deadline d) {
    if (closed()) return opFailure("set", texts::closedConn);
    readDeadline_ = d;
    return {};
}

ioError Conn::setWriteDeadline(deadline d) {
    if (closed()) return opFailure("set", texts::closedConn);
    writeDeadline_ = d;
    return {};
}

ioError Conn::setDeadline(deadline d) {
    if (closed()) return opFailure("set", texts::closedConn);
    readDeadline_ = writeDeadline_ = d;
    return {};
}

sockaddr_storage Conn::peerAddress() const {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) peer.ss_family = AF_UNSPEC;
    return peer;
}

Conn::rawSocket Conn::forRelay() {
    assert(!readDeadline_ && !writeDeadline_);
    return {socket_, fd_};
}

}  // namespace plix
