// The log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS message",
// each line written whole with one write under a lock.
#pragma once

#include "fmt.hpp"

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

// Writes one line to standard error.
void logLine(std::string_view message);

template <class... Args>
void logf(std::string_view format, const Args&... args) {
    logLine(fmt(format, args...));
}

// Logs an exception that escaped a task (none should: it is a fault of the
// server); does nothing when e is null.
void logEscaped(const char* task, std::exception_ptr e);

}  // namespace plix
