/*
 * Draws a one-line transfer display on standard error and formats the sizes and times in it.
 * advance() adds up the bytes and, once 100 ms have passed since the last drawing, has draw() turn
 * the totals into text through progressLine(). finish() draws the final state, ends the line and
 * switches the meter off, so the destructor's own call then does nothing.
 */
#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace plix::client {
namespace {

constexpr auto redrawPeriod = std::chrono::milliseconds(100);

std::string durationText(double seconds) {
    auto s = static_cast<long long>(seconds + 0.5);
    char buf[32];
    // The rounded value picks the form: 125 s gives 2:05, and 3599.5 s becomes 3600 and so gives
    // 1:00:00.
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

std::size_t terminalWidth() {
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

void writeStderr(std::string_view rest) {
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void say(std::string_view line) { writeStderr(std::string(line) + "\n"); }

std::string sizeText(double bytes) {
    constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    char buf[32];
    if (unit == 0)
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    else
        std::snprintf(buf, sizeof buf, "%.*f %s", bytes < 10 ? 2 : bytes < 100 ? 1 : 0, bytes, units[unit]);
    return buf;
}

std::string progressLine(std::uint64_t done, std::optional<std::uint64_t> total, double seconds, std::size_t width) {
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::string text = sizeText(static_cast<double>(done));
    if (total) text += " / " + sizeText(static_cast<double>(*total));
    text += "  " + sizeText(rate) + "/s";
    if (!total) return text.substr(0, width);

    // A total of zero counts as complete, which avoids dividing by it, and a done beyond the total
    // is held at 100%.
    const double share = *total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(*total)) : 1.0;
    const double left = static_cast<double>(*total > done ? *total - done : 0);
    text += "  ETA " + (left == 0 ? durationText(0) : rate > 0 ? durationText(left / rate) : std::string("--:--"));
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(share * 100));
    std::string line = percent;
    constexpr std::size_t minBar = 10, maxBar = 40;
    // The 4 is the two brackets and the two spaces after them. With width 79, 5 columns of percent
    // and 40 of text, 30 are left for the bar; under 10 it is left out.
    if (width >= line.size() + text.size() + minBar + 4) {
        std::size_t bar = std::min(maxBar, width - line.size() - text.size() - 4);
        auto full = static_cast<std::size_t>(share * static_cast<double>(bar));
        line += "[" + std::string(full, '#') + std::string(bar - full, '.') + "]  ";
    }
    return (line + text).substr(0, width);
}

progressMeter::progressMeter(bool enabled) : enabled_(enabled) {}

progressMeter::~progressMeter() { finish(); }

void progressMeter::advance(std::uint64_t bytes) {
    done_ += bytes;
    if (!enabled_) return;
    auto now = clock::now();
    if (now - lastDraw_ < redrawPeriod) return;
    lastDraw_ = now;
    draw();
}

void progressMeter::finish() {
    if (!enabled_) return;
    draw();
    writeStderr("\n");
    enabled_ = false;
}

void progressMeter::draw() {
    const double seconds = std::chrono::duration<double>(clock::now() - start_).count();
    // One column less than the terminal keeps the line from wrapping, which would defeat the
    // carriage return. The final sequence erases what a longer earlier line left behind.
    writeStderr("\r" + progressLine(done_, total_, seconds, terminalWidth() - 1) + "\x1b[K");
}

}  // namespace plix::client
