// What plix writes on standard error: messages, the names in them, and a
// progress bar that is drawn only when standard error is a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plix::client {

// Writes line and a LF to standard error in one write, unless --json has
// turned the human text off; the error event (events.hpp) carries the last
// line said.
void say(std::string_view line);
// say(), for a line the error event must not carry, such as the code.
void sayUnnoted(std::string_view line);
// Writes a question to standard error, with no LF: the answer is typed after it.
void sayPrompt(std::string_view question);

// --quiet: from now on inform() and the progress bar write nothing; say()
// still writes, for errors and what the user must see.
void beQuiet();
// say(line) unless quiet: what went well.
void inform(std::string_view line);

// The connection broke and this is try number attempt to go on:
// "reconnecting (attempt N)" unless quiet, the progress bar paused
// meanwhile, and the reconnecting event.
void reportReconnecting(unsigned attempt);
// The verification string of a keyed session, for the users to compare
// (--verify): written whether or not quiet, and in the events.
void reportVerification(std::string_view shown);

// --no-input: from now on plix asks nothing. Every question plix asks
// consults questionsAllowed() first, and where it is false fails as it would
// without a terminal to ask on.
void forbidQuestions();
bool questionsAllowed();

// A name as messages show it, quoted, escaped and cut short: it may come
// from a hostile peer.
std::string shownName(std::string_view name);

// "1.50 GiB", "512 B": bytes in binary units.
std::string sizeText(double bytes);

// "2 files and 1 folder", "1 file, 3 folders and 2 links": each kind there
// is, counted apart; "nothing" when there is none.
std::string entriesText(std::uint64_t files, std::uint64_t folders, std::uint64_t links);

// One line of at most width columns: the bytes moved, the rate, and when the
// total is known the share done, a bar and the time left; before them the
// name of what is moving, if any, shortened from its front to fit. name is
// shown as given: the caller makes it printable.
// files, when given, is which file of how many (when known) is moving:
// "file 3/120" opens the text beside the name.
struct fileCount {
    std::uint64_t at = 0;  // from 1
    std::optional<std::uint64_t> of;
};
std::string progressLine(std::uint64_t done, std::optional<std::uint64_t> total, double seconds, std::size_t width,
                         std::string_view name = {}, std::optional<fileCount> files = {});

class progressMeter {
public:
    explicit progressMeter(bool enabled);
    ~progressMeter();  // finish()
    progressMeter(const progressMeter&) = delete;
    progressMeter& operator=(const progressMeter&) = delete;

    void setTotal(std::optional<std::uint64_t> total) { total_ = total; }
    // What is moving now, such as the current file's name (printable).
    void setName(std::string name) { name_ = std::move(name); }
    // The files of a folder: how many have bytes to move, when known. From
    // then on each new name set counts as the next file.
    void countFiles(std::optional<std::uint64_t> of) { files_ = fileCount{0, of}; }
    void nextFile() {
        if (files_) ++files_->at;
    }
    const std::optional<fileCount>& files() const { return files_; }
    // Counts bytes moved; redraws at most ten times a second, and writes the
    // progress event at most five times a second.
    void advance(std::uint64_t bytes);
    // Draws the last state and ends the line, once; later calls do nothing.
    void finish();
    // Goes back to done bytes, as when a stream goes on from an earlier offset.
    void setDone(std::uint64_t done) { done_ = done; }
    // Stops the clock until the next bytes move, and clears the bar's line
    // for a message: the time of a pause is not counted in the rate.
    void pause();
    // The seconds the rate and the time left count: from the first byte
    // moved, not from before a question that came first, and not the pauses;
    // 0 until then.
    double seconds() const;

private:
    void draw();

    using clock = std::chrono::steady_clock;
    bool enabled_;
    std::optional<std::uint64_t> total_;
    std::string name_;
    std::optional<fileCount> files_;
    std::uint64_t done_ = 0;
    std::optional<clock::time_point> start_;  // of the first byte moved, moved on by each pause
    std::optional<clock::time_point> pausedAt_;
    bool finished_ = false;
    clock::time_point lastDraw_{};
};

}  // namespace plix::client
