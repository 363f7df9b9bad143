// The hello line as the handler sees it: trimmed, decoded by the strict reader,
// checked for role and code, and answered with a reply. Every step is compared
// with the independent UTF-8 and JSON checkers of this directory.
#include "check.hpp"
#include "oracle_json.hpp"
#include "oracle_utf8.hpp"

#include "messages/messages.hpp"
#include "messages/texts.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace fuzzcheck;
using plix::helloMsg;

// Takes a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside
// other characters.
bool isUnicodeSpace(char32_t c) {
    static constexpr char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                          0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                          0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    return std::find(std::begin(spaces), std::end(spaces), c) != std::end(spaces);
}

// The trimmed text is a part of the line; what was cut off is white space
// only, and neither end of what is left is white space.
void checkTrim(std::string_view line, std::string_view trimmed) {
    // An empty result may point anywhere, so its position is not used. The whole line must then be
    // white space.
    if (trimmed.empty()) {
        for (std::size_t i = 0; i < line.size();) {
            const sequence q = sequenceAt(line, i);
            // Size 0 means that no well-formed sequence starts here. Such a byte is not white
            // space, and refusing it also keeps the loop from standing still.
            require(q.size != 0 && isUnicodeSpace(q.cp), "trimSpace cut off a character that is not white space",
                    [&] { return show(line); });
            i += q.size;
        }
        return;
    }
    const auto lineStart = reinterpret_cast<std::uintptr_t>(line.data());
    const auto trimmedStart = reinterpret_cast<std::uintptr_t>(trimmed.data());
    // The addresses are compared as integers, because the order of pointers into different objects
    // is unspecified. The first test keeps the subtraction from wrapping around.
    require(trimmedStart >= lineStart && trimmedStart - lineStart + trimmed.size() <= line.size(),
            "trimSpace returned text outside its argument", [&] { return show(line); });
    const std::size_t begin = trimmedStart - lineStart;
    const std::size_t end = begin + trimmed.size();
    for (std::size_t i = 0; i < begin;) {
        const sequence q = sequenceAt(line, i);
        // The last condition catches a cut through the middle of a character, where the sequence
        // would reach past begin.
        require(q.size != 0 && isUnicodeSpace(q.cp) && i + q.size <= begin,
                "trimSpace cut off a leading character that is not white space", [&] { return show(line); });
        i += q.size;
    }
    for (std::size_t i = end; i < line.size();) {
        const sequence q = sequenceAt(line, i);
        require(q.size != 0 && isUnicodeSpace(q.cp), "trimSpace cut off a trailing character that is not white space",
                [&] { return show(line); });
        i += q.size;
    }
    // A malformed byte at either end may stay, as it is not white space.
    const sequence first = sequenceAt(line, begin);
    require(first.size == 0 || !isUnicodeSpace(first.cp), "trimSpace left leading white space",
            [&] { return show(line); });
    // Looks back from end over the line, so the sequence found could start before begin. It would
    // then not belong to the trimmed text and is not held against it.
    const sequence last = sequenceBefore(line.substr(0, end), end);
    require(last.size == 0 || !isUnicodeSpace(last.cp) || end - last.size < begin,
            "trimSpace left trailing white space", [&] { return show(line); });
}

// Folds only A to Z, by adding 32 ('R' 82 becomes 'r' 114). Bytes of 0x80 and above have to be
// equal as they are.
bool asciiCaseEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The reader's outcome as the reading rules give it from the checker's verdict.
struct expectedHello {
    // While this is false the fields may be partly filled and mean nothing; checkDecode returns
    // before it looks at them.
    bool accepted = false;
    // The order is shared with keys in expectHello and with got in checkDecode, which match the
    // fields by index.
    std::array<std::string, 3> fields;  // role, code, device_id
};

expectedHello expectHello(const jsonVerdict& v) {
    expectedHello e;
    // Bad UTF-8 alone is no ground for refusal here; the field values are then the ones the
    // checker gives.
    if (!v.grammatical || (v.top != kind::null && v.top != kind::object)) return e;
    static constexpr std::array<std::string_view, 3> keys = {"role", "code", "device_id"};
    // Members are taken in order, so the last string wins and a null changes nothing: role "a",
    // then ROLE "b", then role null gives "b". A number, boolean, array or object under one of the
    // keys refuses the text, even if a string follows. Other keys may hold any type.
    for (const member& m : v.members) {
        for (std::size_t f = 0; f < keys.size(); ++f) {
            if (!asciiCaseEqual(m.key, keys[f])) continue;
            if (m.type == kind::string)
                e.fields[f] = m.value;
            else if (m.type != kind::null)
                return e;
        }
    }
    e.accepted = true;
    return e;
}

std::string describe(std::string_view text, const jsonVerdict& v) {
    return "text " + show(text) + "\nchecker: grammatical=" + std::to_string(v.grammatical) +
           " badUtf8=" + std::to_string(v.badUtf8) + " tooDeep=" + std::to_string(v.tooDeep) +
           " top=" + std::to_string(static_cast<int>(v.top)) + " members=" + std::to_string(v.members.size());
}

// Decodes text with the reader and holds it to the checker's verdict.
std::optional<helloMsg> checkDecode(std::string_view text) {
    // Checker and reader work on the same text without seeing each other's result. The narrow
    // checks come before the general comparison, so that a wrong acceptance is reported by its
    // particular cause.
    const jsonVerdict v = parseJson(text);
    const expectedHello e = expectHello(v);
    std::optional<helloMsg> h = plix::decodeHello(text);

    if (v.tooDeep)
        require(!h, "the reader accepted more than 10000 levels of nesting", [&] { return describe(text, v); });
    // Bad UTF-8 is the one departure from strict JSON the reader may make; the grammar must hold
    // even then.
    if (h && !v.strictlyValid())
        require(v.grammatical && v.badUtf8, "the reader accepted a text that a strict JSON validator refuses",
                [&] { return describe(text, v); });
    if (h)
        require(v.top == kind::null || v.top == kind::object,
                "the reader accepted a top level other than null or an object", [&] { return describe(text, v); });
    require(h.has_value() == e.accepted,
            h ? "the reader accepted a text the reading rules refuse"
              : "the reader refused a text the reading rules accept",
            [&] { return describe(text, v); });
    // Both sides refused the text, so there are no fields to compare.
    if (!h) return h;

    const std::array<const std::string*, 3> got = {&h->Role, &h->Code, &h->DeviceID};
    for (std::size_t f = 0; f < got.size(); ++f) {
        // Holds even when the text itself was malformed, so bad bytes must not reach a field
        // unchanged.
        require(isValidUtf8(*got[f]), "a decoded field is not valid UTF-8",
                [&] { return describe(text, v) + "\nfield " + show(*got[f]); });
        require(*got[f] == e.fields[f], "a decoded field differs from the checker's",
                [&] { return describe(text, v) + "\nreader " + show(*got[f]) + "\nchecker " + show(e.fields[f]); });
    }
    return h;
}

// The reply's escaping, written out from the writing rules.
std::string expectedString(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80) {
            const sequence q = sequenceAt(s, i);
            // Each byte that starts no valid sequence gives one escape and moves on by one, so two
            // stray bytes give two. The escape is six ASCII characters, while a well-formed U+FFFD
            // in the text is copied as its three bytes.
            if (q.size == 0) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            // These two are valid UTF-8 but are still escaped; checkReply looks for their raw
            // bytes as well.
            if (q.cp == 0x2028)
                out += "\\u2028";
            else if (q.cp == 0x2029)
                out += "\\u2029";
            else
                out.append(s, i, q.size);
            i += q.size;
            continue;
        }
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
            if (b < 0x20 || b == '<' || b == '>' || b == '&') {
                out += "\\u00";
                out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 0xF]);
            } else {
                out.push_back(static_cast<char>(b));
            }
        }
        ++i;
    }
    return out + "\"";
}

// Only views, so the strings behind them must outlive the checkReply call they are passed to.
struct field {
    std::string_view key;
    std::string_view value;
};

// Encodes one reply and checks its bytes, its exact text, and that it reads
// back, by the checker and by the hello reader, to the fields it was made of.
void checkReply(const plix::replyMsg& msg, std::initializer_list<field> fields) {
    // The order of fields is the order the members must have in the text, since the exact bytes
    // are compared.
    const std::string out = plix::encodeReply(msg);
    for (const char c : out) {
        // Without the cast, bytes of 0x80 and above would be negative where char is signed and
        // would fail the test below.
        const auto b = static_cast<unsigned char>(c);
        require(b >= 0x20, "a reply holds a raw control byte", [&] { return show(out); });
        require(c != '<' && c != '>' && c != '&', "a reply holds a raw < > or &", [&] { return show(out); });
    }
    require(isValidUtf8(out), "a reply is not valid UTF-8", [&] { return show(out); });
    require(out.find("\xE2\x80\xA8") == std::string::npos && out.find("\xE2\x80\xA9") == std::string::npos,
            "a reply holds a raw U+2028 or U+2029", [&] { return show(out); });

    std::string expected = "{";
    for (const field& f : fields) {
        // Longer than the opening brace means that a member is already there, so a comma has to
        // come first.
        if (expected.size() > 1) expected += ',';
        expected += "\"" + std::string(f.key) + "\":" + expectedString(f.value);
    }
    expected += "}";
    require(out == expected, "a reply differs from the writing rules",
            [&] { return show(out) + "\nexpected " + show(expected); });

    const jsonVerdict v = parseJson(out);
    require(v.strictlyValid() && v.top == kind::object && !v.loneSurrogate,
            "a reply is not a strictly valid JSON object", [&] { return show(out); });
    // Must hold before the loop below, which indexes the members by the position of the fields.
    require(v.members.size() == fields.size(), "a reply has other members than its fields", [&] { return show(out); });
    std::size_t i = 0;
    std::string code;
    for (const field& f : fields) {
        const member& m = v.members[i++];
        // Compared with the sanitized value, because malformed bytes were written as U+FFFD and
        // cannot come back as they were.
        require(m.key == f.key && m.type == kind::string && m.value == sanitized(f.value),
                "a reply does not read back to its fields", [&] { return show(out) + "\nfield " + show(f.value); });
        // Stays empty for a reply without a code, and the hello reader must then give an empty
        // Code.
        if (f.key == "code") code = m.value;
    }

    // The reply is also a hello (its "code" member is the hello's code).
    const std::optional<helloMsg> h = plix::decodeHello(out);
    // Role and DeviceID must be empty, which also shows that "peer_device_id" is not taken for
    // "device_id".
    require(h && h->Role.empty() && h->DeviceID.empty() && h->Code == code,
            "the hello reader does not read a reply back", [&] { return show(out); });
}

// ASCII digits only, and leading zeros count: "000000" passes, "12345" does not.
bool isSixDigits(std::string_view s) {
    if (s.size() != 6) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

void checkCode(std::string_view code) {
    // An equality, so a wrongly refused code fails as surely as a wrongly accepted one.
    require(plix::isValidCode(code) == isSixDigits(code), "isValidCode is wrong", [&] { return show(code); });
}

// The handler's answer to a hello line: the error text, or none for a join.
void handleHello(std::string_view line) {
    const std::string_view trimmed = plix::trimSpace(line);
    checkTrim(line, trimmed);
    const std::optional<helloMsg> h = checkDecode(trimmed);
    // The two outcomes may differ and are not compared: trimSpace also removes characters such as
    // U+00A0, which JSON does not count as white space. When nothing was cut, this would only
    // repeat the call above.
    if (trimmed.size() != line.size()) checkDecode(line);  // the reader skips JSON white space of its own

    if (h) checkCode(h->Code);
    std::string_view error;
    // The first failing check decides, so a hello with both a bad role and a bad code is answered
    // with badRole. The role's value has to match exactly, although its key may be in any case.
    if (!h)
        error = plix::texts::invalidHelloJson;
    else if (h->Role != "sender" && h->Role != "receiver")
        error = plix::texts::badRole;
    else if (!plix::isValidCode(h->Code))
        error = plix::texts::badCode;

    // An empty error stands for an accepted hello, so an error text that was empty would be taken
    // for a join.
    if (!error.empty()) {
        // Type is not set, so the check below also holds its default to "error".
        const plix::replyMsg reply = plix::relayError{.Message = std::string(error)};
        checkReply(reply, {{"type", "error"}, {"message", error}});
        return;
    }
    // The peer's notice carries this hello's device id.
    const plix::replyMsg notice = plix::pairedMsg{.Code = h->Code, .PeerDevice = h->DeviceID};
    checkReply(notice, {{"type", "paired"}, {"code", h->Code}, {"peer_device_id", h->DeviceID}});
}

// The writer also takes any bytes, not only decoded ones.
void encodeRawBytes(std::string_view data) {
    // The first third goes to a, the rest to b: 10 bytes split into 3 and 7, and fewer than 3
    // leave a empty. Inputs of 18 to 20 bytes give a the six bytes a valid code needs.
    const std::string_view a = data.substr(0, data.size() / 3);
    const std::string_view b = data.substr(a.size());
    checkCode(a);
    const plix::replyMsg notice = plix::pairedMsg{.Code = std::string(a), .PeerDevice = std::string(b)};
    checkReply(notice, {{"type", "paired"}, {"code", a}, {"peer_device_id", b}});
    // The parts change places, so that arbitrary bytes also reach Type, which handleHello leaves
    // at its default.
    const plix::replyMsg error = plix::relayError{.Type = std::string(b), .Message = std::string(a)};
    checkReply(error, {{"type", b}, {"message", a}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    handleHello(line);
    // Runs whatever became of the hello, so that inputs refused as JSON still exercise the writer.
    encodeRawBytes(line);
    return 0;
}
