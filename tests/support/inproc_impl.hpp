/*
 * Blocks the caller on a future until the coroutine ends, so another thread must be running ioc.
 */
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

namespace plix::test {

template <class Awaitable>
auto runOn(asio::io_context& ioc, Awaitable&& a) {
    return asio::co_spawn(asio::make_strand(ioc), std::forward<Awaitable>(a), asio::use_future).get();
}

}  // namespace plix::test
