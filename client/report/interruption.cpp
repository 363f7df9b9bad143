#include "report/interruption.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <utility>

namespace plix::client {
namespace {

// Atomics, since the handler runs on whichever thread the signal finds and
// every thread's waits read them; lock-free, so the handler may touch them.
std::atomic<int> caughtSignal{0};
std::atomic<bool> deferred{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
// Written once by the handler, so that a poll waiting on its other end wakes.
int wakeRead = -1, wakeWrite = -1;

void noteSignal(int sig) {
    if (!deferred) ::_exit(interruptedStatus(sig));
    int none = 0;
    caughtSignal.compare_exchange_strong(none, sig);
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
    errno = saved;
}

}  // namespace

void catchInterruptions() {
    if (wakeRead >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals then keep their default
    wakeRead = fds[0];
    wakeWrite = fds[1];
    struct sigaction sa {};
    sa.sa_handler = noteSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR
    for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
}

void deferInterruptions() { deferred = wakeRead >= 0; }

bool interruptionsDeferred() { return deferred; }

int interruptingSignal() { return caughtSignal; }

std::thread signalFreeThread(std::function<void()> run) {
    sigset_t held, kept;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM}) sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &kept);  // the new thread inherits the mask
    std::thread thread(std::move(run));
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    return thread;
}

int waitReady(int fd, short events, int ms) {
    pollfd p[2] = {{fd, events, 0}, {wakeRead, POLLIN, 0}};
    const nfds_t count = wakeRead >= 0 ? 2 : 1;
    for (;;) {
        if (caughtSignal != 0) {
            errno = interruptedErr;
            return -1;
        }
        const int n = ::poll(p, count, ms < 0 ? -1 : ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n;
        if (p[0].revents != 0) return 1;
    }
}

}  // namespace plix::client
