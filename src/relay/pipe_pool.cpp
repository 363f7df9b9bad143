/*
 * Lends out kernel pipes, idle ones first, and counts idle, lent and still-opening ones together
 * against maxPipes. A lent pipe returns through give() or is closed by discard(). The mutex guards
 * the list and the count, and is not held while a pipe is opened or closed.
 */
#include "relay/pipe_pool.hpp"

#include "platform/limits.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace plix {

namespace {

void closePipe(kernelPipe p) {
    ::close(p.readEnd);
    ::close(p.writeEnd);
}

// With a limit of 4,096, take() turns down a pipe whose write end is 3,096 or higher.
int openFilesLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<int>(lim.rlim_cur);
}

}  // namespace

std::optional<kernelPipe> pipePool::take() {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            kernelPipe p = idle_.back();
            idle_.pop_back();
            return p;
        }
        if (total_ >= maxPipes) return std::nullopt;
        // Counted before the lock goes, so that callers opening pipes at once cannot together pass
        // maxPipes.
        ++total_;
    }
    int fds[2];
    const bool opened = ::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0;
    // The kernel hands out the lowest free descriptors, so a pipe numbered
    // this high means that fewer than descriptorReserve are left.
    if (!opened || fds[1] >= openFilesLimit() - descriptorReserve ||
        ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(relayBufferSize)) < 0) {
        if (opened) closePipe({fds[0], fds[1]});
        std::lock_guard lock(mu_);
        --total_;
        return std::nullopt;
    }
    return kernelPipe{fds[0], fds[1]};
}

// The pipe must be empty: take() hands it on unchecked, and leftover bytes would enter another
// stream.
void pipePool::give(kernelPipe p) {
    std::lock_guard lock(mu_);
    idle_.push_back(p);
}

void pipePool::discard(kernelPipe p) {
    closePipe(p);
    std::lock_guard lock(mu_);
    --total_;
}

void pipePool::trim() {
    std::vector<kernelPipe> idle;
    {
        std::lock_guard lock(mu_);
        idle.swap(idle_);
        // Pipes still lent out stay counted.
        total_ -= static_cast<int>(idle.size());
    }
    for (auto p : idle) closePipe(p);
}

int pipePool::idleCount() {
    std::lock_guard lock(mu_);
    return static_cast<int>(idle_.size());
}

int pipePool::totalCount() {
    std::lock_guard lock(mu_);
    return total_;
}

}  // namespace plix
