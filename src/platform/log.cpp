#include "platform/log.hpp"

#include "messages/texts.hpp"
#include "metrics/counters.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace plix {
namespace {

// O_NONBLOCK: a FIFO or device given as TZ must not stall the start-up.
bool isZoneFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char magic[4];
    ssize_t n = ::read(fd, magic, sizeof magic);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic, "TZif", sizeof magic) == 0;
}

}  // namespace

std::string resolveZone(const char* tz, const std::string& zoneinfoDir, const std::string& localtime) {
    std::string path;
    if (tz == nullptr) {
        path = localtime;
    } else {
        std::string_view name = tz;
        if (!name.empty() && name.front() == ':') name.remove_prefix(1);
        if (name.empty() || name == "UTC") return "UTC0";
        if (name.front() == '/') {
            path = name;
        } else {
            path = zoneinfoDir;
            if (!path.empty() && path.back() != '/') path += '/';
            path += name;
        }
    }
    return isZoneFile(path) ? ":" + path : "UTC0";
}

void initLogZone() {
    ::setenv("TZ", resolveZone(std::getenv("TZ")).c_str(), 1);
    ::tzset();
}

std::string logLineText(const std::tm& t, std::string_view message) {
    char stamp[64];
    int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                          t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
    line += message;
    if (message.empty() || message.back() != '\n') line += '\n';
    return line;
}

namespace {

// The message as a log line stamped with the time now.
std::string stamped(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return logLineText(local, message);
}

// Lines go to standard error from a thread of their own, so that a reader who
// stops reading stalls no task that logs. Up to maxQueuedBytes of lines wait
// in order; past that, lines are counted and dropped, and once the backlog has
// gone out one line says how many.
//
// The writer is woken by a line only when it sleeps; after writing what it
// found it lingers for a moment, and lines logged meanwhile wake no one: a
// busy server pays one wake-up per batch of lines, not one per line.
class logWriter {
public:
    logWriter() {
        std::thread([this] { run(); }).detach();
    }

    void push(std::string line) {
        std::lock_guard lock(mu_);
        if (queuedBytes_ + line.size() > maxQueuedBytes) {
            ++dropped_;
            metrics::add(metrics::slot::logLinesDropped);
            return;
        }
        queuedBytes_ += line.size();
        queue_.push_back(std::move(line));
        if (asleep_) {
            asleep_ = false;
            wake_.notify_one();
        }
    }

    void flush() {
        std::unique_lock lock(mu_);
        ++flushers_;  // cuts a linger short
        wake_.notify_one();
        drained_.wait(lock, [this] { return idle_ && !pending(); });
        --flushers_;
    }

private:
    static constexpr auto linger = std::chrono::milliseconds(2);

    bool pending() const { return !queue_.empty() || dropped_ != 0; }

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            idle_ = true;
            drained_.notify_all();
            if (!pending()) {
                asleep_ = true;
                wake_.wait(lock, [this] { return pending(); });
                asleep_ = false;
            }
            idle_ = false;
            while (pending()) writeOne(lock);
            wake_.wait_for(lock, linger, [this] { return flushers_ > 0; });
        }
    }

    // Takes the next line (or the count of dropped ones, once the queue is
    // empty) and writes it with the lock released.
    void writeOne(std::unique_lock<std::mutex>& lock) {
        std::string line;
        if (!queue_.empty()) {
            line = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= line.size();
        } else {
            line = stamped(fmt(texts::logLinesDropped, std::to_string(dropped_)));
            dropped_ = 0;
        }
        lock.unlock();
        [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());  // a failure is ignored
        lock.lock();
    }

    std::mutex mu_;
    std::condition_variable wake_;  // a line is waiting, or a flush
    std::condition_variable drained_;  // the writer is idle
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t dropped_ = 0;
    int flushers_ = 0;
    bool idle_ = true;
    bool asleep_ = false;  // waits for a line, which must wake it
};

logWriter& writer() {
    static logWriter& w = *new logWriter;  // never destroyed: lines may be logged until the process ends
    return w;
}

}  // namespace

void logLine(std::string_view message) { writer().push(stamped(message)); }

void logFlush() { writer().flush(); }

void logEscaped(const char* task, std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        logf(texts::unexpectedException, task, x.what());
    } catch (...) {
        logf(texts::unexpectedException, task, "unknown exception");
    }
}

}  // namespace plix
