/*
 * Runs a set of event loops, one thread each, and picks the loop for a new connection. The
 * constructor only builds loops; start() makes the threads and stop() ends them.
 */
#include "platform/io_context_pool.hpp"

namespace plix {

ioContextPool::ioContextPool(std::size_t size) : loads_(std::make_unique<std::atomic<int>[]>(size)) {
    for (std::size_t i = 0; i < size; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));  // 1: run by one thread
        work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
}

std::size_t ioContextPool::pickLoop() {
    const std::size_t n = contexts_.size();
    std::size_t best = nextTie_;
    for (std::size_t k = 1; k < n; ++k) {
        const std::size_t i = (nextTie_ + k) % n;
        if (loadOf(i) < loadOf(best)) best = i;
    }
    // With loads 6, 2 and 3, 6 <= 2 + 4 keeps loop 0; a load of 7 there picks loop 1.
    if (loadOf(0) <= loadOf(best) + homeSlack) return 0;
    nextTie_ = (best + 1) % n;  // the next tie goes to a later loop
    return best;
}

void ioContextPool::start() {
    for (auto& ctx : contexts_) threads_.emplace_back([&ctx] { ctx->run(); });
}

void ioContextPool::join() {
    for (auto& t : threads_) t.join();
    // Lets a second stop(), from the destructor, join nothing.
    threads_.clear();
}

void ioContextPool::stop() {
    work_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    join();
}

}  // namespace plix
