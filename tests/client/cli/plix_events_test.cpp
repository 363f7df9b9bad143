// The events for programs, as a script reads them from the real plix talking
// through the real relay: whole runs of each kind, every line parsed, every
// field checked; with --json nothing else on standard error.
#include "client/archive/archive_fixture.hpp"
#include "client/cli/plix_dir_test.hpp"
#include "client/cli/plix_process.hpp"
#include "messages/json_string.hpp"
#include "messages/utf8.hpp"
#include "report/client_texts.hpp"
#include "report/events.hpp"
#include "report/progress.hpp"
#include "support/server_process.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace pc = plix::client;

// A value of an event: a string, a number or null as its text, or an array
// of strings.
struct value {
    // Null and array values leave text empty, so text alone can't tell a null from an empty
    // string; is has to be asked.
    enum class kind { string, number, null, strings } is;
    std::string text;
    std::vector<std::string> items;
};
using event = std::map<std::string, value>;

// Leaves at alone once it is at or past the end, npos included, so the bounds check that follows a
// call also catches a string that failed to parse.
std::size_t skipSpace(std::string_view s, std::size_t at) {
    while (at < s.size() && json::isSpace(s[at])) ++at;
    return at;
}

// The string that opens at s[at], unescaped; npos in at when it is none.
std::string stringAt(std::string_view s, std::size_t& at) {
    // stringEnd gives the index just past the closing quote. For "ab" at 0, quotes included, that
    // is 4: the body is the 4 - 0 - 2 = 2 bytes from index 1, and at moves on to 4.
    const std::size_t end = at < s.size() && s[at] == '"' ? json::stringEnd(s, at) : std::string_view::npos;
    if (end == std::string_view::npos) {
        at = std::string_view::npos;
        return {};
    }
    std::string out;
    json::unescape(s.substr(at + 1, end - at - 2), out, json::badBytes::keep);
    at = end;
    return out;
}

// One event line: a flat object of strings, numbers, null and arrays of
// strings, as plix writes them; nothing for anything else, or for a line
// that is not valid UTF-8.
std::optional<event> parse(std::string_view line) {
    // The whole line is checked before any of it is parsed, so a raw bad byte fails the event
    // wherever it stands, even in a field no test reads.
    for (std::size_t i = 0; i < line.size();) {
        const utf8::rune r = utf8::decode(line, i);
        if (r.cp == utf8::invalid) return std::nullopt;
        i += r.size;
    }
    event e;
    std::size_t at = skipSpace(line, 0);
    if (at >= line.size() || line[at++] != '{') return std::nullopt;
    // Each pass reads one key and its value. first lets a closing brace stand in place of a key
    // only at the very start; after a comma it reaches stringAt, which finds no quote, and the
    // line is refused.
    for (bool first = true;; first = false) {
        at = skipSpace(line, at);
        if (at < line.size() && line[at] == '}' && first) return e;
        std::string key = stringAt(line, at);
        // The order matters: npos is tested before at is moved past the space, and the bounds are
        // tested before the colon is read and stepped over.
        if (at == std::string_view::npos || (at = skipSpace(line, at)) >= line.size() || line[at++] != ':')
            return std::nullopt;
        at = skipSpace(line, at);
        if (at >= line.size()) return std::nullopt;
        // Starts out as null, so the null branch below has only to step over the word.
        value v{value::kind::null, {}, {}};
        if (line[at] == '"') {
            // A string that does not end leaves npos in at, which the check after the branches
            // turns into a refusal.
            v = {value::kind::string, stringAt(line, at), {}};
        } else if (line.substr(at, 4) == "null") {
            at += 4;
        } else if (line[at] == '[') {
            v.is = value::kind::strings;
            at = skipSpace(line, at + 1);
            // Stops at the closing bracket or at the end of the line; an array with nothing in it
            // gives no items.
            while (at < line.size() && line[at] != ']') {
                v.items.push_back(stringAt(line, at));
                if (at == std::string_view::npos) return std::nullopt;
                at = skipSpace(line, at);
                if (at < line.size() && line[at] == ',') at = skipSpace(line, at + 1);
            }
            // Tells the two ends apart and steps over the bracket in one go: a line that ran out
            // inside the array is refused.
            if (at++ >= line.size()) return std::nullopt;
        } else {
            // Digits only, kept as text so that a large byte count is compared exactly. A sign
            // gives no digits and is refused here; in 1.5 the 1 is taken and the point is then
            // refused where a comma or brace must follow.
            const std::size_t start = at;
            while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
            if (at == start) return std::nullopt;
            v = {value::kind::number, std::string(line.substr(start, at - start)), {}};
        }
        // emplace reports false for a key that is there already, so an event that names a field
        // twice is refused rather than losing one of the values.
        if (at == std::string_view::npos || !e.emplace(std::move(key), std::move(v)).second) return std::nullopt;
        at = skipSpace(line, at);
        // Only space may follow the closing brace, so two objects written on one line do not pass
        // as one event.
        if (at < line.size() && line[at] == '}') return skipSpace(line, at + 1) == line.size() ? std::optional(e) : std::nullopt;
        if (at >= line.size() || line[at++] != ',') return std::nullopt;
    }
}

// Every line of text as an event; a line that is none fails the test.
std::vector<event> eventsOf(const std::string& text) {
    // Text without lines gives an empty list and no failure, so callers compare the kinds or the
    // count as well. An empty line within the text does fail, since it holds no object.
    std::vector<event> events;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto e = parse(line);
        EXPECT_TRUE(e) << "not an event: " << line;
        if (!e) continue;
        // kinds, first and expectOnlyKnownFields read this key with at, which throws when it is
        // missing.
        EXPECT_EQ(e->count("event"), 1u) << line;
        // Only the length and the final Z of the time are looked at, not its digits.
        EXPECT_TRUE(e->count("time") && e->at("time").text.size() == 24 && e->at("time").text.back() == 'Z') << line;
        events.push_back(std::move(*e));
    }
    return events;
}

// A run of progress events counts as one, so a test need not know how many were written: code,
// paired, progress, progress, done gives four kinds. Progress on both sides of another kind is
// still listed twice.
std::vector<std::string> kinds(const std::vector<event>& events) {
    std::vector<std::string> out;
    for (const event& e : events)
        if (e.at("event").text != "progress" || out.empty() || out.back() != "progress") out.push_back(e.at("event").text);
    return out;
}

// The result refers into events, which must outlive it. Of several events of the kind, the
// earliest is given.
const event& first(const std::vector<event>& events, const std::string& kind) {
    for (const event& e : events)
        if (e.at("event").text == kind) return e;
    // Static, so the reference stays valid after the return; field then reads "<missing>" from it
    // and the test goes on to its other checks.
    static const event none;
    ADD_FAILURE() << "no " << kind << " event";
    return none;
}

// A missing key gets a text of its own, since a null or an array gives an empty one.
std::string field(const event& e, const std::string& key) { return e.count(key) ? e.at(key).text : "<missing>"; }
// False for a missing key too: a field that does not apply must still be written, as null.
bool isNull(const event& e, const std::string& key) { return e.count(key) && e.at(key).is == value::kind::null; }

// The fields of each kind of event, and no others.
const std::map<std::string, std::vector<std::string>> fieldsOf = {
    {"code", {"code"}},
    {"paired", {"device"}},
    {"offer", {"names", "entries", "bytes"}},
    {"progress", {"bytes", "total", "rate", "eta", "name"}},
    {"done", {"bytes", "entries", "stored"}},
    {"error", {"status", "number", "message"}},
};

void expectOnlyKnownFields(const std::vector<event>& events) {
    for (const event& e : events) {
        // A kind missing from the table makes at throw, so a new kind must be entered there before
        // run can meet it. The verification and reconnecting events are not in it; the test that
        // reads them does not come through here.
        const auto& allowed = fieldsOf.at(e.at("event").text);
        // Finds fields too many, not too few: a missing one shows up only where a test reads it.
        for (const auto& [key, v] : e) {
            if (key == "event" || key == "time") continue;
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), key), allowed.end())
                << e.at("event").text << " has " << key;
        }
    }
}

class PlixEvents : public plixRelayTest {
protected:
    // The numbers are exit statuses. sent and received are the events each side wrote about its
    // own run.
    struct ran {
        int sender, receiver;
        std::vector<event> sent, received;
    };
    // plix receive --json receiveArgs..., then plix send --json sendArgs...
    ran run(std::vector<std::string> sendArgs, std::vector<std::string> receiveArgs, const std::string& code) {
        // The names hold a control byte, a byte that is not UTF-8 and quotes, so every run also
        // tests how a device name is escaped.
        std::vector<std::string> r{"receive", "--json", "--relay", relay_, "--device-id", "desk\x01\xff"},
            s{"send", "--json", "--relay", relay_, "--device-id", "lap \"top\""};
        // Only the receiver gets its code from here. A caller that picks the code must put it into
        // sendArgs as well.
        if (!code.empty()) r.push_back(code);
        r.insert(r.end(), receiveArgs.begin(), receiveArgs.end());
        s.insert(s.end(), sendArgs.begin(), sendArgs.end());
        plixProcess sender(dir_, s);
        std::string drawn;
        if (code.empty()) {
            // The sender draws the code and tells it in its first event.
            const std::string line = sender.waitForLine("\"event\":\"code\"");
            auto e = parse(line);
            EXPECT_TRUE(e) << line;
            if (e) drawn = field(*e, "code");
            // Six fixed arguments come first, so the drawn code lands at index 6, before
            // receiveArgs, just where a given code is appended above.
            r.insert(r.begin() + 6, drawn);
        }
        plixProcess receiver(dir_, r);
        // Braces evaluate from left to right: both processes have ended before their standard
        // error is read, so no late event is missed.
        ran out{sender.waitExit(), receiver.waitExit(), eventsOf(sender.stderrText()), eventsOf(receiver.stderrText())};
        expectOnlyKnownFields(out.sent);
        expectOnlyKnownFields(out.received);
        return out;
    }
};

TEST_F(PlixEvents, AFileAFolderAndATextEachGiveTheirWholeRun) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src, dst;
    tree::writeFile(src / "report.pdf", pattern(3 << 20, 1));
    tree::makeFolder(src / "photos");
    tree::writeFile(src / "photos/cat.jpg", pattern(1 << 20, 2));
    tree::writeFile(src / "photos/dog.jpg", pattern(5, 3));
    {
        SCOPED_TRACE("a file, into a file the user named, with a drawn code");
        const ran r = run({src / "report.pdf"}, {dst / "mine.pdf"}, "");
        EXPECT_EQ(r.sender, 0);
        EXPECT_EQ(r.receiver, 0);
        EXPECT_EQ(kinds(r.sent), (std::vector<std::string>{"code", "paired", "progress", "done"}));
        // No offer here, since the user named the file to write; the folder run below does have
        // one.
        EXPECT_EQ(kinds(r.received), (std::vector<std::string>{"paired", "progress", "done"}));
        // Six digits, a dash, four, a dash and four: 6 + 1 + 4 + 1 + 4 = 16.
        EXPECT_EQ(field(first(r.sent, "code"), "code").size(), 16u);
        // Each side is told the other's name, so the sender reports the receiver's.
        EXPECT_EQ(field(first(r.sent, "paired"), "device"), "desk\x01\xef\xbf\xbd");  // not UTF-8: U+FFFD
        EXPECT_EQ(field(first(r.received, "paired"), "device"), "lap \"top\"");
        for (const auto* side : {&r.sent, &r.received}) {
            // The last progress event, not the first: only at the end must bytes equal the total
            // and eta be 0.
            const event& last = [&]() -> const event& {
                const event* p = nullptr;
                for (const event& e : *side)
                    if (e.at("event").text == "progress") p = &e;
                return *p;
            }();
            EXPECT_EQ(field(last, "bytes"), std::to_string(3 << 20));
            EXPECT_EQ(field(last, "total"), std::to_string(3 << 20));
            EXPECT_EQ(field(last, "eta"), "0");
            EXPECT_NE(field(last, "rate"), "0");
            // The name the sender gave the file, though it is stored as mine.pdf.
            EXPECT_EQ(field(last, "name"), "report.pdf");
            const event& done = first(*side, "done");
            EXPECT_EQ(field(done, "bytes"), std::to_string(3 << 20));
            EXPECT_TRUE(isNull(done, "entries"));
        }
        // The sender is not told where the file went, so its field is null.
        EXPECT_TRUE(isNull(first(r.sent, "done"), "stored"));
        EXPECT_EQ(field(first(r.received, "done"), "stored"), dst / "mine.pdf");
    }
    {
        SCOPED_TRACE("a folder, offered and stored in a folder");
        const ran r = run({"660001-0000-0000", src / "photos"}, {"--yes", dst.path()}, "660001-0000-0000");
        EXPECT_EQ(r.sender, 0);
        EXPECT_EQ(r.receiver, 0);
        EXPECT_EQ(kinds(r.sent), (std::vector<std::string>{"paired", "progress", "done"}));
        EXPECT_EQ(kinds(r.received), (std::vector<std::string>{"paired", "offer", "progress", "done"}));
        const event& offer = first(r.received, "offer");
        // Only the top-level name is listed, while entries counts the folder and its two files, 3,
        // and bytes adds up the files alone: 1048576 + 5 = 1048581.
        EXPECT_EQ(offer.at("names").items, std::vector<std::string>{"photos"});
        EXPECT_EQ(field(offer, "entries"), "3");
        EXPECT_EQ(field(offer, "bytes"), std::to_string((1 << 20) + 5));
        for (const auto* side : {&r.sent, &r.received}) {
            EXPECT_EQ(field(first(*side, "done"), "bytes"), std::to_string((1 << 20) + 5));
            EXPECT_EQ(field(first(*side, "done"), "entries"), "3");
        }
        // The folder stored into, not the path of photos within it.
        EXPECT_EQ(field(first(r.received, "done"), "stored"), dst.path());
    }
    {
        SCOPED_TRACE("a text");
        const ran r = run({"--text", "hi", "660002-0000-0000"}, {}, "660002-0000-0000");
        EXPECT_EQ(r.sender, 0);
        EXPECT_EQ(r.receiver, 0);
        // A text brings neither an offer nor progress. Its 2 bytes are those of "hi", and "-"
        // stands for standard output, where it is printed.
        EXPECT_EQ(kinds(r.sent), (std::vector<std::string>{"paired", "done"}));
        EXPECT_EQ(kinds(r.received), (std::vector<std::string>{"paired", "done"}));
        EXPECT_EQ(field(first(r.received, "done"), "bytes"), "2");
        EXPECT_EQ(field(first(r.received, "done"), "stored"), "-");
    }
}

// A refused offer (no terminal, no --yes) and a wrong code: the error event
// names the status and tells the message the human text would.
TEST_F(PlixEvents, ARefusedAndAFailedRunEndInTheirErrorEvent) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src, dst;
    tree::writeFile(src / "a.txt", "a");
    {
        SCOPED_TRACE("refused");
        const ran r = run({"660003-0000-0000", src / "a.txt"}, {dst.path()}, "660003-0000-0000");
        EXPECT_EQ(r.receiver, 11);
        EXPECT_EQ(kinds(r.received), (std::vector<std::string>{"paired", "offer", "error"}));
        const event& error = first(r.received, "error");
        EXPECT_EQ(field(error, "status"), "offerNotAccepted");
        EXPECT_EQ(field(error, "number"), "11");
        // Drops the six characters of "plix: ", which the human line begins with and the event
        // leaves out.
        EXPECT_EQ(field(error, "message"), std::string(pc::texts::offerUnasked).substr(6));
        // The two ends differ: the receiver exits with its own reason, 11, while the sender learns
        // only that the transfer was turned down. Whether progress came before the sender's error
        // is left open.
        EXPECT_EQ(r.sender, 6);
        EXPECT_EQ(field(first(r.sent, "error"), "status"), "transferFailed");
        EXPECT_EQ(field(first(r.sent, "error"), "message"),
                  pc::texts::fill(pc::texts::transferFailed, pc::texts::nacked).substr(6));
    }
    {
        SCOPED_TRACE("a wrong code");
        // Started by hand, as run gives both sides one code. The codes share the first six digits,
        // which name the pair at the relay, and differ in the last, so the two meet and then fail
        // to agree.
        plixProcess sender(dir_, {"send", "--json", "--relay", relay_, "--text", "x", "660004-0000-0000"});
        ASSERT_NE(server_->waitForLine("sender joined pair 660004"), "");
        plixProcess receiver(dir_, {"receive", "--json", "--relay", relay_, "660004-0000-0001"});
        EXPECT_EQ(receiver.waitExit(), 7);
        EXPECT_EQ(sender.waitExit(), 7);
        const auto received = eventsOf(receiver.stderrText());
        // No paired event comes first: that one is written only once the codes have matched.
        EXPECT_EQ(kinds(received), std::vector<std::string>{"error"});
        EXPECT_EQ(field(first(received, "error"), "status"), "wrongCode");
        EXPECT_EQ(field(first(received, "error"), "message"), std::string(pc::texts::codeWasWrong).substr(6));
    }
    {
        SCOPED_TRACE("a usage error");
        plixProcess p(dir_, {"send", "--json", "--relay", "nowhere"});
        EXPECT_EQ(p.waitExit(), 1);
        // An error in the arguments themselves is told as an event too, so a script never has to
        // read human text with --json.
        const auto events = eventsOf(p.stderrText());
        EXPECT_EQ(kinds(events), std::vector<std::string>{"error"});
        EXPECT_EQ(field(first(events, "error"), "status"), "usage");
    }
}

// --events-fd keeps the human text on standard error and writes the events
// on the descriptor; one that is not open is a usage error.
TEST_F(PlixEvents, EventsOnADescriptorLeaveTheMessagesWhereTheyWere) {
    ASSERT_TRUE(startRelay());
    plixProcess bad(dir_, {"send", "--events-fd", "9", "--relay", relay_, "--text", "x"});
    EXPECT_EQ(bad.waitExit(), 1);
    EXPECT_NE(bad.stderrText().find(pc::texts::fill(pc::texts::eventsFdClosed, "9")), std::string::npos);
    // The shell opens the descriptor: plix inherits it.
    const std::string events = path("events");
    plixProcess::launch how;
    // The shell takes the first word of the plix command as $0 and the rest as $@. exec puts plix
    // in the shell's place with descriptor 5 still open on the file.
    how.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" 5>" + events};
    plixProcess sender(dir_, {"send", "--events-fd", "5", "--relay", relay_, "--text", "x", "660005-0000-0000"}, how);
    ASSERT_NE(server_->waitForLine("sender joined pair 660005"), "");
    plixProcess receiver(dir_, {"receive", "--relay", relay_, "660005-0000-0000"});
    EXPECT_EQ(sender.waitExit(), 0);
    EXPECT_EQ(receiver.waitExit(), 0);
    EXPECT_NE(sender.stderrText().find("plix: sent 1 bytes"), std::string::npos) << sender.stderrText();
    // Read only after the sender has exited, when the file is complete.
    EXPECT_EQ(kinds(eventsOf(readFile(events))), (std::vector<std::string>{"paired", "done"}));
}

// reportReconnecting and reportVerification, which the resume and the
// verification call: the human line and the event.
TEST(PlixEventHooks, ReconnectingAndVerificationAreToldAndEmitted) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The few short lines fit in the pipe's buffer, so one thread can write them all before it
    // reads any.
    pc::writeEventsTo(fds[1], false);
    pc::reportVerification("crane-olive-42");  // before the paired event: it waits for it
    pc::notePeerDevice("desk");
    pc::emitPaired();
    pc::reportVerification("crane-olive-43");  // after it: an event of its own
    pc::reportReconnecting(2);
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // read returns 0 only because the writing end is closed above; left open, this loop would wait
    // forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    const auto events = eventsOf(text);
    // Three events from four reports, as the first verification travels inside paired. An ASSERT,
    // because the lines below index into the list.
    ASSERT_EQ(events.size(), 3u) << text;
    EXPECT_EQ(field(events[0], "event"), "paired");
    EXPECT_EQ(field(events[0], "device"), "desk");
    EXPECT_EQ(field(events[0], "verification"), "crane-olive-42");
    EXPECT_EQ(field(events[1], "event"), "verification");
    EXPECT_EQ(field(events[1], "verification"), "crane-olive-43");
    EXPECT_EQ(field(events[2], "event"), "reconnecting");
    EXPECT_EQ(field(events[2], "attempt"), "2");
}

}  // namespace
}  // namespace plix::test
