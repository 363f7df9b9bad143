/*
 * Chooses the time zone of the log and writes its lines to standard error. initLogZone stores the
 * zone that resolveZone picks in TZ, which the local time in logLine then follows, so it has to
 * run before the first line is logged. logEscaped reaches logLine through logf.
 */
#include "log.hpp"

#include "texts.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace plix {
namespace {

// O_NONBLOCK: a FIFO or device given as TZ must not stall the start-up.
bool isZoneFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char magic[4];
    ssize_t n = ::read(fd, magic, sizeof magic);
    ::close(fd);
    // A directory can be opened but not read, giving -1, and a file under four bytes gives a short
    // count; neither passes.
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
    // The leading colon makes the C library read the rest as a file: "Europe/Paris" becomes
    // ":/usr/share/zoneinfo/Europe/Paris" with the default directory.
    return isZoneFile(path) ? ":" + path : "UTC0";
}

// The explicit tzset is needed because localtime_r is not required to read TZ itself.
void initLogZone() {
    ::setenv("TZ", resolveZone(std::getenv("TZ")).c_str(), 1);
    ::tzset();
}

std::string logLineText(const std::tm& t, std::string_view message) {
    char stamp[64];
    int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                          t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
    line += message;
    if (message.empty() || message.back() != '\n') line += '\n';
    return line;
}

void logLine(std::string_view message) {
    static std::mutex mu;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string line = logLineText(local, message);
    // Only the write is locked. The time is taken earlier, so lines of two threads may appear
    // slightly out of time order.
    std::lock_guard lock(mu);
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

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
