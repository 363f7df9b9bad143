// The log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS message",
// each line written whole with one write, in the order of the log calls.
#pragma once

#include "messages/fmt.hpp"

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>

namespace plix {

// Fixes the local zone from TZ by the log's rules. Call once at start-up,
// before any other thread runs.
void initLogZone();

// What TZ must be set to so that the C library shows the zone chosen by the
// log's rules: ":" and the path of a zone file that loads, or "UTC0".
// tz is the value of TZ, or null when it is unset. zoneinfoDir and localtime
// are where zone names and the default zone are looked up.
std::string resolveZone(const char* tz, const std::string& zoneinfoDir = "/usr/share/zoneinfo/",
                        const std::string& localtime = "/etc/localtime");

// The time stamp and message as one log line, newline included.
std::string logLineText(const std::tm& local, std::string_view message);

// Queues one line for standard error, stamped with the time of the call, and
// returns at once: the lines are written in order, each with one write, by a
// thread of the log's own. While standard error is not being read, up to
// maxQueuedBytes of lines wait; further lines are dropped and counted, and a
// line saying how many follows once the backlog has been written.
void logLine(std::string_view message);
inline constexpr std::size_t maxQueuedBytes = std::size_t(4) << 20;

// Waits until every line logged so far has been written (before the process
// exits, and for tests that read the log).
void logFlush();

template <class... Args>
void logf(std::string_view format, const Args&... args) {
    logLine(fmt(format, args...));
}

// Logs an exception that escaped a task (none should: it is a fault of the
// server); does nothing when e is null.
void logEscaped(const char* task, std::exception_ptr e);

// Logs an exception that escaped a task; one that escaped the accept loop or
// the sweep ends the process, which has stopped doing its work.
inline auto reportEscape(const char* task, bool fatal) {
    return [task, fatal](std::exception_ptr e) {
        logEscaped(task, e);
        if (e && fatal) {
            logFlush();
            std::abort();
        }
    };
}

}  // namespace plix
