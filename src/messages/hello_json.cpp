// The hello's writer, for the client, and its strict reader, for the server.
// One iterative pass of the reader validates the whole text and notes, for
// each hello field, the escaped contents of the last string given to it; only
// when the text is valid are those unescaped into the fields.
#include "messages/messages.hpp"

#include "messages/ascii.hpp"
#include "messages/json_string.hpp"

#include <array>
#include <cstdint>

namespace plix {

namespace {

// A text with more than this many arrays and objects open at once is refused. The bound lets
// containerStack use a fixed array of (10000 + 63) / 64 = 157 words.
constexpr std::size_t maxDepth = 10000;

// The values index both fieldKeys and the raw array, so their order must match the keys below.
// noField equals fieldCount, one past the end, and must never be used as an index.
enum field : unsigned char { role, code, deviceId, fieldCount, noField = fieldCount };

constexpr std::array<std::string_view, fieldCount> fieldKeys = {"role", "code", "device_id"};

// The open arrays and objects, one bit each (set for an object).
class containerStack {
public:
    bool push(bool isObject) {
        if (depth_ == maxDepth) return false;
        const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
        std::uint64_t& word = bits_[depth_ / 64];
        // The bit is cleared as well as set, because pop leaves old bits behind. At depth 70 it is
        // bit 6 of word 1.
        word = isObject ? (word | bit) : (word & ~bit);
        ++depth_;
        return true;
    }
    void pop() { --depth_; }
    std::size_t depth() const { return depth_; }
    // Needs at least one open container: at depth 0 the index would wrap around.
    bool topIsObject() const {
        const std::size_t i = depth_ - 1;
        return (bits_[i / 64] >> (i % 64)) & 1;
    }

private:
    std::array<std::uint64_t, (maxDepth + 63) / 64> bits_{};
    std::size_t depth_ = 0;
};

// The three keys differ even when case is ignored, so the exact match that
// takes precedence always agrees with the case-blind one.
field fieldOfKey(std::string_view rawKey) {
    std::string unescaped;
    std::string_view key = rawKey;
    if (rawKey.find('\\') != std::string_view::npos) {
        json::unescape(rawKey, unescaped, json::badBytes::replace);
        key = unescaped;
    }
    for (std::size_t f = 0; f < fieldCount; ++f)
        if (ascii::equalsIgnoringCase(key, fieldKeys[f])) return static_cast<field>(f);
    return noField;
}

// Walks the text once as a state machine: pos_ is the next unread character, open_ the containers
// around it. An instance serves a single scan, since neither is reset.
class helloScanner {
public:
    explicit helloScanner(std::string_view text) : s_(text) {}

    // Validates the whole text; on success raw holds, per field, the escaped
    // contents of the last string value given to it.
    bool scan(std::array<std::string_view, fieldCount>& raw);

private:
    // What may come next. The two states that also allow a close directly follow an opening
    // bracket, so "[]" and "{}" pass while "[1,]" fails: after a comma only a value or a key will
    // do.
    enum class want { value, valueOrClose, key, keyOrClose, colon, commaOrClose };

    void skipSpace() {
        while (pos_ < s_.size() && json::isSpace(s_[pos_])) ++pos_;
    }
    bool scanString(std::string_view& contents);
    bool scanNumber();
    bool scanLiteral(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    containerStack open_;
};

bool helloScanner::scanString(std::string_view& contents) {
    const std::size_t end = json::stringEnd(s_, pos_);
    if (end == std::string_view::npos) return false;
    // end is one past the closing quote. For "role" quoted at position 1 it is 7, so the contents
    // are the 7 - 1 - 2 = 4 characters from position 2.
    contents = s_.substr(pos_ + 1, end - pos_ - 2);
    pos_ = end;
    return true;
}

bool helloScanner::scanNumber() {
    if (s_[pos_] == '-') ++pos_;
    const auto digits = [this] {
        const std::size_t from = pos_;
        while (pos_ < s_.size() && ascii::isDigit(s_[pos_])) ++pos_;
        return pos_ > from;
    };
    // A leading 0 stands alone: in "01" the scan stops after the 0, and the 1 is then refused
    // where a comma or a close is due.
    if (pos_ < s_.size() && s_[pos_] == '0')
        ++pos_;
    else if (!digits())
        return false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (!digits()) return false;
    }
    return true;
}

// A value given to a hello field at the top level must be a string or null.
bool helloScanner::scan(std::array<std::string_view, fieldCount>& raw) {
    want next = want::value;
    field target = noField;
    // Ends once a value is complete with nothing left open. Checking the depth here also means
    // that commaOrClose below always has a container to look at.
    while (!(next == want::commaOrClose && open_.depth() == 0)) {
        skipSpace();
        if (pos_ == s_.size()) return false;
        const char c = s_[pos_];
        switch (next) {
        case want::valueOrClose:
            if (c == ']') {
                ++pos_;
                open_.pop();
                next = want::commaOrClose;
                break;
            }
            [[fallthrough]];
        case want::value: {
            const bool topLevel = open_.depth() == 0;
            // The whole text must be an object or null; null passes with raw untouched.
            if (topLevel && c != '{' && c != 'n') return false;
            // Taken before any push, while the depth is still that of the value itself. Inside
            // {"x":{"role":1}} the inner value is at depth 2, so it is not held to the rule for
            // fields.
            const bool forField = open_.depth() == 1 && target != noField;
            next = want::commaOrClose;
            if (c == '"') {
                std::string_view contents;
                if (!scanString(contents)) return false;
                if (forField) raw[target] = contents;
            } else if (c == 'n') {
                // A null leaves raw as it was: {"role":"a","role":null} keeps "a".
                if (!scanLiteral("null")) return false;
            } else if (forField) {
                return false;
            } else if (c == 't' || c == 'f') {
                if (!scanLiteral(c == 't' ? "true" : "false")) return false;
            } else if (c == '-' || ascii::isDigit(c)) {
                if (!scanNumber()) return false;
            } else if (c == '{' || c == '[') {
                if (!open_.push(c == '{')) return false;
                ++pos_;
                next = c == '{' ? want::keyOrClose : want::valueOrClose;
            } else {
                return false;
            }
            break;
        }
        case want::keyOrClose:
            if (c == '}') {
                ++pos_;
                open_.pop();
                next = want::commaOrClose;
                break;
            }
            [[fallthrough]];
        case want::key: {
            std::string_view key;
            if (c != '"' || !scanString(key)) return false;
            // Deeper keys leave target alone. An unknown key at depth 1 sets it to noField, so its
            // value cannot land in the field named before it.
            if (open_.depth() == 1) target = fieldOfKey(key);
            next = want::colon;
            break;
        }
        case want::colon:
            if (c != ':') return false;
            ++pos_;
            next = want::value;
            break;
        case want::commaOrClose: {
            const bool inObject = open_.topIsObject();
            // Stepping over the character before checking it does no harm, since a wrong one ends
            // the scan.
            ++pos_;
            if (c == ',')
                next = inObject ? want::key : want::value;
            else if (c == (inObject ? '}' : ']'))
                open_.pop();
            else
                return false;
            break;
        }
        }
    }
    // Only white space may follow the finished value; "{} x" is refused.
    skipSpace();
    return pos_ == s_.size();
}

}  // namespace

std::optional<helloMsg> decodeHello(std::string_view text) {
    // The views point into text, so nothing is copied until the scan has accepted all of it. A
    // field that is absent or only null keeps an empty view and reads the same as "".
    std::array<std::string_view, fieldCount> raw{};
    if (!helloScanner(text).scan(raw)) return std::nullopt;
    helloMsg h;
    json::unescape(raw[role], h.Role, json::badBytes::replace);
    json::unescape(raw[code], h.Code, json::badBytes::replace);
    json::unescape(raw[deviceId], h.DeviceID, json::badBytes::replace);
    return h;
}

std::string encodeHello(const helloMsg& msg) {
    std::string out;
    // The fixed parts take 30 characters and the quotes of the three values 6, so 40 suffices
    // unless a value needs escapes; then the string simply grows.
    out.reserve(40 + msg.Role.size() + msg.Code.size() + msg.DeviceID.size());
    out += "{\"role\":";
    json::appendString(out, msg.Role, json::style::hello);
    out += ",\"code\":";
    json::appendString(out, msg.Code, json::style::hello);
    out += ",\"device_id\":";
    json::appendString(out, msg.DeviceID, json::style::hello);
    out += '}';
    return out;
}

}  // namespace plix
