// ioContextPool: one asio::io_context per thread, each run by exactly that
// thread, so that a connection's handlers, timers and relay all run on one
// thread and need no strand. Each context counts the connections it runs;
// new connections go to the context with the fewest.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace plix {

class ioContextPool {
public:
    explicit ioContextPool(std::size_t size);
    ~ioContextPool() { stop(); }
    ioContextPool(const ioContextPool&) = delete;
    ioContextPool& operator=(const ioContextPool&) = delete;

    std::size_t size() const { return contexts_.size(); }
    asio::io_context& context(std::size_t i) { return *contexts_[i]; }
    // The number of connections that context i runs, which each Conn keeps
    // up to date (see Conn::countOn).
    std::atomic<int>& load(std::size_t i) { return loads_[i]; }
    int loadOf(std::size_t i) const { return loads_[i].load(std::memory_order_relaxed); }

    // The context with the fewest connections; ties go round in turn, so that
    // an even load still spreads. Called from one thread only (the accept loop).
    std::size_t leastLoaded();

    // Starts one thread per context, which runs it until stop(), even while
    // it has nothing to do.
    void start();
    // Waits for the threads, which only stop() ends.
    void join();
    // Stops every context and waits for its thread.
    void stop();

private:
    using workGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    std::unique_ptr<std::atomic<int>[]> loads_;  // outlives the contexts, whose handlers may hold connections
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<workGuard> work_;
    std::vector<std::thread> threads_;
    std::size_t nextTie_ = 0;
};

}  // namespace plix
