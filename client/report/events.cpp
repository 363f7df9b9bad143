/*
 * Turns the moments of a run into JSON lines on one descriptor, and writes none until
 * writeEventsTo() has set it. The emit functions build an eventLine, which starts itself with kind
 * and time, chain their fields onto it and finish with write(). What later events need is kept in
 * variables shared by the whole process and guarded by no lock. So notePeerDevice() must come
 * before emitPaired(), and noteMessage() before emitError(), for their values to appear.
 */
#include "report/events.hpp"

#include "messages/json_string.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace plix::client {
namespace {

int eventsFd = -1;
bool humanOff = false;
std::string peerDevice, verification;
bool pairedSent = false;
std::string lastMessage;
// Starts at the clock's zero, so the first progress event is not held back by progressPeriod.
std::chrono::steady_clock::time_point lastProgress{};
constexpr auto progressPeriod = std::chrono::milliseconds(200);

// "2027-01-05T00:01:02.345Z"
std::string utcNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    ::gmtime_r(&now.tv_sec, &parts);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Appends at n, over the terminator strftime left. The division cuts and does not round:
    // 345999999 ns gives ".345Z", so the fraction never reaches 1000.
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

// One event's object, its fields in the order they are added.
class eventLine {
public:
    explicit eventLine(std::string_view kind) {
        text_ = "{";
        string("event", kind);
        string("time", utcNow());
    }
    eventLine& string(std::string_view key, std::string_view value) {
        name(key);
        json::appendString(text_, value, json::style::reply);
        return *this;
    }
    eventLine& number(std::string_view key, std::optional<std::uint64_t> value) {
        name(key);
        // No value becomes a bare null, so the key is present either way and readers need not test
        // for it.
        text_ += value ? std::to_string(*value) : "null";
        return *this;
    }
    eventLine& strings(std::string_view key, const std::vector<std::string>& values) {
        name(key);
        text_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) text_ += ',';
            json::appendString(text_, values[i], json::style::reply);
        }
        text_ += ']';
        return *this;
    }
    eventLine& null(std::string_view key) {
        name(key);
        text_ += "null";
        return *this;
    }
    // Writes the line in one write.
    void write() {
        if (eventsFd < 0) return;
        text_ += "}\n";
        std::string_view rest = text_;
        // A short write goes on with the rest and a signal's interruption is retried. On any other
        // failure the remainder is dropped without telling the caller, so events do not decide how
        // a transfer ends.
        while (!rest.empty()) {
            const ssize_t n = ::write(eventsFd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    void name(std::string_view key) {
        // A length of 1 means only the opening brace is there, so the first key gets no comma.
        if (text_.size() > 1) text_ += ',';
        json::appendString(text_, key, json::style::reply);
        text_ += ':';
    }
    std::string text_;
};

}  // namespace

void writeEventsTo(int fd, bool off) {
    // The first descriptor stays for the whole run; a later call changes neither it nor humanOff.
    if (eventsFd >= 0) return;
    eventsFd = fd;
    humanOff = off;
}

bool eventsOn() { return eventsFd >= 0; }

bool humanTextOff() { return humanOff; }

const char* statusName(exitStatus status) {
    switch (status) {
    case exitStatus::ok: return "ok";
    case exitStatus::usage: return "usage";
    case exitStatus::localError: return "localError";
    case exitStatus::connectFailed: return "connectFailed";
    case exitStatus::refused: return "refused";
    case exitStatus::pairingTimeout: return "pairingTimeout";
    case exitStatus::transferFailed: return "transferFailed";
    case exitStatus::wrongCode: return "wrongCode";
    case exitStatus::otherVersion: return "otherVersion";
    case exitStatus::nameClash: return "nameClash";
    case exitStatus::archiveRefused: return "archiveRefused";
    case exitStatus::offerNotAccepted: return "offerNotAccepted";
    case exitStatus::interrupted: return "interrupted";
    case exitStatus::peerCancelled: return "peerCancelled";
    case exitStatus::notVerified: return "notVerified";
    case exitStatus::interruptedBySigint: return "interruptedBySigint";
    case exitStatus::interruptedBySigterm: return "interruptedBySigterm";
    }
    // The switch has no default, which lets a compiler warn of a status without a name; this line
    // answers for a value outside the enumeration.
    return "unknown";
}

void emitCode(std::string_view code) {
    if (eventsOn()) eventLine("code").string("code", code).write();
}

void notePeerDevice(std::string_view device) { peerDevice = device; }

void emitPaired() {
    if (!eventsOn() || pairedSent) return;
    pairedSent = true;
    eventLine line("paired");
    line.string("device", peerDevice);
    if (!verification.empty()) line.string("verification", verification);
    line.write();
}

void emitVerification(std::string_view shown) {
    verification = shown;
    // Before the paired event the string is only stored, and emitPaired() includes it; afterwards
    // it needs an event of its own. It is stored even with events off.
    if (eventsOn() && pairedSent) eventLine("verification").string("verification", shown).write();
}

void emitOffer(const std::vector<std::string>& names, std::optional<std::uint64_t> entries,
               std::optional<std::uint64_t> bytes) {
    if (eventsOn()) eventLine("offer").strings("names", names).number("entries", entries).number("bytes", bytes).write();
}

void emitProgress(std::uint64_t done, std::optional<std::uint64_t> total, double seconds, std::string_view name,
                  bool last) {
    if (!eventsOn()) return;
    const auto now = std::chrono::steady_clock::now();
    // The last call passes regardless of the period, so the final count is not lost.
    if (!last && now - lastProgress < progressPeriod) return;
    lastProgress = now;
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::optional<std::uint64_t> eta;
    // With 300 of 1000 bytes done in 3 seconds the rate is 100 and 7 seconds remain. std::min
    // keeps the unsigned difference at 0 when done exceeds the total, where it would otherwise
    // wrap to a huge number.
    if (total && rate > 0) eta = static_cast<std::uint64_t>(static_cast<double>(*total - std::min(*total, done)) / rate);
    eventLine line("progress");
    line.number("bytes", done).number("total", total).number("rate", static_cast<std::uint64_t>(rate)).number("eta", eta);
    if (!name.empty()) line.string("name", name);
    line.write();
}

void emitReconnecting(unsigned attempt) {
    if (eventsOn()) eventLine("reconnecting").number("attempt", attempt).write();
}

void emitDone(std::uint64_t bytes, std::optional<std::uint64_t> entries, std::optional<std::string> stored) {
    if (!eventsOn()) return;
    eventLine line("done");
    line.number("bytes", bytes).number("entries", entries);
    if (stored)
        line.string("stored", *stored);
    else
        line.null("stored");
    line.write();
}

void noteMessage(std::string_view line) {
    constexpr std::string_view prefix = "plix: ";
    // "plix: nothing to send" is kept as "nothing to send", since the prefix serves only the
    // terminal. Each call replaces the message before it.
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    lastMessage = line;
}

void emitError(exitStatus status) {
    if (!eventsOn()) return;
    eventLine("error")
        .string("status", statusName(status))
        .number("number", static_cast<std::uint64_t>(status))
        .string("message", lastMessage)
        .write();
}

}  // namespace plix::client
