/*
 * Turns messages and transfer progress into text on standard error, and forwards reconnections,
 * verification strings and progress as events. Errors go through say(), which also notes the line
 * for the error event, while inform() and the meter fall silent under quiet. A progressMeter
 * counts bytes, times them without pauses and redraws one terminal line that progressLine() lays
 * out. The meter registers itself in a file-wide pointer so that reportReconnecting() can pause it
 * without being handed it. Quiet and the human text switch are read when a meter is built, so they
 * must be set before that.
 */
#include "report/progress.hpp"

#include "messages/json_string.hpp"
#include "messages/utf8.hpp"
#include "report/client_texts.hpp"
#include "report/events.hpp"

#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace plix::client {
namespace {

// Set once by the command line, before anything is written or asked.
bool quiet = false;
bool questionsForbidden = false;

// The meter on standard error, which a reconnection pauses.
progressMeter* shownMeter = nullptr;

constexpr std::size_t shownNameBytes = 200;
constexpr auto redrawPeriod = std::chrono::milliseconds(100);

std::string durationText(double seconds) {
    // Adding 0.5 rounds to the nearest second before the split, so 59.6 becomes 60 and reads
    // "1:00", and 3725 reads "1:02:05".
    auto s = static_cast<long long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

// In columns, not bytes: below minName the name is dropped, above maxName it is shortened even on
// a wide terminal.
constexpr std::size_t minName = 12, maxName = 40;

// The number of characters of UTF-8 text, each taken as one column.
std::size_t columns(std::string_view text) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte letter is
    // one column.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The last n characters of text.
std::string_view lastColumns(std::string_view text, std::size_t n) {
    std::size_t at = text.size();
    // Walks back byte by byte and counts only at a character's first byte, so the cut never falls
    // inside a character of valid UTF-8. Text shorter than n comes back whole.
    for (std::size_t seen = 0; at > 0 && seen < n;)
        if ((text[--at] & 0xC0) != 0x80) ++seen;
    return text.substr(at);
}

// name, then two spaces and the ASCII text, in at most width columns: the
// name loses its front first ("...photos/img_0001.jpg"), and goes altogether
// once fewer than minName columns are left for it.
std::string withName(std::string_view name, const std::string& text, std::size_t width) {
    constexpr std::string_view cut = "...";
    // The text is ASCII, so cutting it by bytes also cuts it by columns.
    if (name.empty() || width < text.size() + 2 + minName) return text.substr(0, width);
    // With width 80 and 30 bytes of text, 48 columns are free and room is capped at 40; a name of
    // 50 columns then shows as "..." and its last 37.
    const std::size_t room = std::min(maxName, width - text.size() - 2);
    std::string shown(name);
    if (columns(name) > room) shown = std::string(cut) + std::string(lastColumns(name, room - cut.size()));
    return shown + "  " + text;
}

std::size_t terminalWidth() {
    winsize ws{};
    // Asked anew at each draw, so a resized window takes effect at the next one. A width of 0 or a
    // failed call falls back to 80.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

void writeStderr(std::string_view rest) {
    while (!rest.empty()) {
        // One write may take only part of the text; the loop goes on with what is left and drops
        // it once a write fails.
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// The line is not copied: it may hold a code, which the caller wipes.
void sayUnnoted(std::string_view line) {
    if (humanTextOff()) return;
    // Line and LF go out in one call, which needs no joined copy of the line. The casts are sound
    // because writev only reads the buffers.
    iovec parts[] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
    ssize_t n;
    while ((n = ::writev(STDERR_FILENO, parts, 2)) < 0 && errno == EINTR) {
    }
    // A count above line.size() means the LF went out too. Otherwise the rest of the line,
    // possibly empty, and the LF are still owed.
    if (n < 0 || static_cast<std::size_t>(n) > line.size()) return;
    writeStderr(line.substr(static_cast<std::size_t>(n)));
    writeStderr("\n");
}

void say(std::string_view line) {
    // Noted before the human text switch is looked at, so the error event has its message even
    // when nothing is printed.
    noteMessage(line);
    sayUnnoted(line);
}

void sayPrompt(std::string_view question) {
    if (!humanTextOff()) writeStderr(question);
}

void beQuiet() { quiet = true; }

void inform(std::string_view line) {
    // Bypasses noteMessage(), so a line about what went well does not replace the message kept for
    // the error event.
    if (!quiet) sayUnnoted(line);
}

void reportReconnecting(unsigned attempt) {
    // The pause comes first, since it clears the bar's line on which the message is then written.
    // It also stops the clock when no bar is drawn, as the events report seconds too.
    if (shownMeter != nullptr) shownMeter->pause();
    inform(texts::fill(texts::reconnecting, std::to_string(attempt)));
    emitReconnecting(attempt);
}

void reportVerification(std::string_view shown) {
    sayUnnoted(texts::fill(texts::verificationShown, shown));
    emitVerification(shown);
}

void forbidQuestions() { questionsForbidden = true; }

bool questionsAllowed() { return !questionsForbidden; }

std::string shownName(std::string_view name) {
    std::string quoted;
    // The cut is made before quoting, so the limit counts the name's own bytes and not the longer
    // escapes.
    json::appendString(quoted, name.substr(0, shownNameBytes), json::style::reply);
    // The quoted form is valid UTF-8 with every control below U+0020
    // escaped; DEL, the C1 controls (a terminal may take U+009B as the start
    // of a command) and the invisible format characters (U+202E shows what
    // follows it reversed) are escaped here, in the same form.
    std::string out;
    for (std::size_t i = 0; i < quoted.size();) {
        const utf8::rune r = utf8::decode(quoted, i);
        if (r.cp == 0x7F || (r.cp >= 0x80 && r.cp < 0xA0) || utf8::isInvisibleFormat(r.cp)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(r.cp));
            out += escaped;
        } else {
            out.append(quoted, i, r.size);
        }
        i += r.size;
    }
    // Added after the closing quote, so the dots cannot be taken for part of the name.
    if (name.size() > shownNameBytes) out += "...";
    return out;
}

std::string sizeText(double bytes) {
    constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    std::size_t unit = 0;
    // Stops at the last unit, so larger values just grow in PiB. 1536 becomes 1.5 and prints as
    // "1.50 KiB"; 10240 prints as "10.0 KiB".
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

std::string entriesText(std::uint64_t files, std::uint64_t folders, std::uint64_t links) {
    struct counted {
        std::uint64_t n;
        const char* one;
        const char* many;
    };
    std::vector<std::string> parts;
    for (const counted c :
         {counted{files, texts::oneFile, texts::manyFiles}, counted{folders, texts::oneFolder, texts::manyFolders},
          counted{links, texts::oneLink, texts::manyLinks}})
        if (c.n > 0) parts.push_back(std::to_string(c.n) + " " + (c.n == 1 ? c.one : c.many));
    if (parts.empty()) return texts::noEntries;
    // Built from the back: "2 links", then "3 folders and 2 links", then "1 file, 3 folders and 2
    // links".
    std::string out = parts.back();
    if (parts.size() > 1) out = parts[parts.size() - 2] + " and " + out;
    if (parts.size() > 2) out = parts[0] + ", " + out;
    return out;
}

std::string progressLine(std::uint64_t done, std::optional<std::uint64_t> total, double seconds, std::size_t width,
                         std::string_view name, std::optional<fileCount> files) {
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::string text;
    if (files && files->at > 0)
        text = "file " + std::to_string(files->at) + (files->of ? "/" + std::to_string(*files->of) : "") + "  ";
    text += sizeText(static_cast<double>(done));
    if (total) text += " / " + sizeText(static_cast<double>(*total));
    text += "  " + sizeText(rate) + "/s";
    if (!total) return withName(name, text, width);

    // An empty total counts as complete, which avoids dividing by zero; done beyond total is held
    // at 100%.
    const double share = *total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(*total)) : 1.0;
    // Compared before subtracting, since the unsigned difference would wrap when done exceeds
    // total.
    const double left = static_cast<double>(*total > done ? *total - done : 0);
    text += "  ETA " + (left == 0 ? durationText(0) : rate > 0 ? durationText(left / rate) : std::string("--:--"));
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(share * 100));
    std::string line = percent;
    // The bar takes what the whole name leaves, up to maxBar; with less room
    // it keeps minBar beside a shortened name, and goes before the name does.
    constexpr std::size_t minBar = 10, maxBar = 40, barFrame = 4;
    // Width 79, 5 bytes of percent and 40 of text leave 34. A 20-column name wants 22 + 10 + 4 =
    // 36, so the bar gets minBar, and withName() then shortens the name to 18 columns.
    const std::size_t avail = width > line.size() + text.size() ? width - line.size() - text.size() : 0;
    const std::size_t wholeName = name.empty() ? 0 : std::min(columns(name), maxName) + 2;
    std::size_t bar = 0;
    if (avail >= wholeName + minBar + barFrame)
        bar = std::min(maxBar, avail - wholeName - barFrame);
    else if (avail >= minName + 2 + minBar + barFrame)
        bar = minBar;
    if (bar > 0) {
        auto full = static_cast<std::size_t>(share * static_cast<double>(bar));
        line += "[" + std::string(full, '#') + std::string(bar - full, '.') + "]  ";
    }
    return line + withName(name, text, width - std::min(width, line.size()));
}

// The newest meter takes over the pointer, even when disabled, because its clock still has to be
// paused.
progressMeter::progressMeter(bool enabled) : enabled_(enabled && !quiet && !humanTextOff()) { shownMeter = this; }

progressMeter::~progressMeter() {
    finish();
    // A meter built later may have taken the pointer; that one must stay registered.
    if (shownMeter == this) shownMeter = nullptr;
}

void progressMeter::pause() {
    // A second pause before any byte moves keeps the first time, so several failed attempts count
    // as one long pause.
    if (!pausedAt_) pausedAt_ = clock::now();
    if (enabled_) writeStderr("\r\x1b[K");
}

void progressMeter::advance(std::uint64_t bytes) {
    if (pausedAt_ && bytes > 0) {
        // Shifting the start hides the pause: started at 0 s, paused at 10 and resumed at 25, the
        // start becomes 15 and seconds() goes on from 10. This must precede setting a missing
        // start_, which would otherwise be pushed into the future.
        if (start_) *start_ += clock::now() - *pausedAt_;
        pausedAt_.reset();
    }
    if (bytes > 0 && !start_) start_ = clock::now();
    done_ += bytes;
    // Sent before the enabled_ check, so events flow when no bar is drawn.
    if (bytes > 0) emitProgress(done_, total_, seconds(), name_);
    if (!enabled_) return;
    auto now = clock::now();
    if (now - lastDraw_ < redrawPeriod) return;
    lastDraw_ = now;
    draw();
}

void progressMeter::finish() {
    // The closing event is sent once, and not at all if no bytes were counted.
    if (done_ > 0 && !finished_) emitProgress(done_, total_, seconds(), name_, true);
    finished_ = true;
    if (!enabled_) return;
    draw();
    writeStderr("\n");
    enabled_ = false;
}

double progressMeter::seconds() const {
    // During a pause the time stands still at pausedAt_.
    return start_ ? std::chrono::duration<double>(pausedAt_.value_or(clock::now()) - *start_).count() : 0;
}

void progressMeter::draw() {
    // One column stays free so that the cursor does not wrap to the next line, where the carriage
    // return could no longer reach this one. The trailing escape erases what a longer previous
    // line left behind.
    writeStderr("\r" + progressLine(done_, total_, seconds(), terminalWidth() - 1, name_, files_) + "\x1b[K");
}

}  // namespace plix::client
