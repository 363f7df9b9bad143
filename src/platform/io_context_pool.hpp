// ioContextPool: one asio::io_context per thread, each run by exactly that
// thread, so that a connection's handlers, timers and relay all run on one
// thread and need no strand. Each context counts the connections it runs,
// which decides where new connections go (pickLoop).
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

    // How many connections more than the least loaded context the first one
    // may run and still be given the next.
    static constexpr int homeSlack = 4;

    // The context for a new connection: the first one, where the accept loop
    // runs, while it runs at most homeSlack connections more than the least
    // loaded one, as a connection kept there wakes no other thread and a pair
    // whose parties both came there needs no hand-over; else the one with the
    // fewest connections, ties taking turns. Called from one thread only (the
    // accept loop).
    std::size_t pickLoop();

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
