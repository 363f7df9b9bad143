// The strict hello reader. One iterative pass validates the whole text and
// notes, for each hello field, the escaped contents of the last string given
// to it; only when the text is valid are those unescaped into the fields.
#include "messages/messages.hpp"
#include "messages/utf8.hpp"

#include <array>
#include <cstdint>

namespace plix {

namespace {

constexpr std::size_t maxDepth = 10000;

enum field : unsigned char { role, code, deviceId, fieldCount, noField = fieldCount };

constexpr std::array<std::string_view, fieldCount> fieldKeys = {"role", "code", "device_id"};

// The open arrays and objects, one bit each (set for an object).
class containerStack {
public:
    bool push(bool isObject) {
        if (depth_ == maxDepth)
            return false;
        const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
        std::uint64_t& word = bits_[depth_ / 64];
        word = isObject ? (word | bit) : (word & ~bit);
        ++depth_;
        return true;
    }
    void pop() { --depth_; }
    std::size_t depth() const { return depth_; }
    bool topIsObject() const {
        const std::size_t i = depth_ - 1;
        return (bits_[i / 64] >> (i % 64)) & 1;
    }

private:
    std::array<std::uint64_t, (maxDepth + 63) / 64> bits_{};
    std::size_t depth_ = 0;
};

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at s[pos], already known to be valid.
char32_t hex4(std::string_view s, std::size_t pos) {
    char32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v = (v << 4) | static_cast<char32_t>(hexValue(s[pos + i]));
    return v;
}

bool isHex4(std::string_view s, std::size_t pos) {
    if (s.size() - pos < 4)
        return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (hexValue(s[pos + i]) < 0)
            return false;
    return true;
}

// Unescapes the contents of a validated string; invalid UTF-8 and stray
// surrogates become U+FFFD, so the result is always valid UTF-8.
void unescape(std::string_view raw, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const unsigned char b = static_cast<unsigned char>(raw[i]);
        if (b >= 0x80) {
            const utf8::rune r = utf8::decode(raw, i);
            if (r.cp == utf8::invalid)
                utf8::append(out, 0xFFFD);
            else
                out.append(raw, i, r.size);
            i += r.size;
            continue;
        }
        if (b != '\\') {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const char e = raw[i + 1];
        i += 2;
        switch (e) {
        case 'b': out.push_back('\b'); continue;
        case 'f': out.push_back('\f'); continue;
        case 'n': out.push_back('\n'); continue;
        case 'r': out.push_back('\r'); continue;
        case 't': out.push_back('\t'); continue;
        case 'u': break;
        default: out.push_back(e); continue;  // \" \\ \/
        }
        char32_t cp = hex4(raw, i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            const bool lowFollows = cp < 0xDC00 && raw.size() - i >= 6 && raw[i] == '\\' &&
                                    raw[i + 1] == 'u';
            const char32_t low = lowFollows ? hex4(raw, i + 2) : 0;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
            } else {
                cp = 0xFFFD;
            }
        }
        utf8::append(out, cp);
    }
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The three keys differ even when case is ignored, so the exact match that
// takes precedence always agrees with the case-blind one.
field fieldOfKey(std::string_view rawKey) {
    std::string unescaped;
    std::string_view key = rawKey;
    if (rawKey.find('\\') != std::string_view::npos) {
        unescape(rawKey, unescaped);
        key = unescaped;
    }
    for (std::size_t f = 0; f < fieldCount; ++f)
        if (equalsIgnoringAsciiCase(key, fieldKeys[f]))
            return static_cast<field>(f);
    return noField;
}

class helloScanner {
public:
    explicit helloScanner(std::string_view text) : s_(text) {}

    // Validates the whole text; on success raw holds, per field, the escaped
    // contents of the last string value given to it.
    bool scan(std::array<std::string_view, fieldCount>& raw);

private:
    enum class want { value, valueOrClose, key, keyOrClose, colon, commaOrClose };

    void skipSpace() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++pos_;
        }
    }
    bool scanString(std::string_view& contents);
    bool scanNumber();
    bool scanLiteral(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    containerStack open_;
};

bool helloScanner::scanString(std::string_view& contents) {
    const std::size_t start = ++pos_;
    while (pos_ < s_.size()) {
        const unsigned char b = static_cast<unsigned char>(s_[pos_]);
        if (b == '"') {
            contents = s_.substr(start, pos_ - start);
            ++pos_;
            return true;
        }
        if (b < 0x20)
            return false;
        if (b == '\\') {
            if (++pos_ == s_.size())
                return false;
            switch (s_[pos_]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                break;
            case 'u':
                if (!isHex4(s_, pos_ + 1))
                    return false;
                pos_ += 4;
                break;
            default:
                return false;
            }
        }
        ++pos_;
    }
    return false;
}

bool helloScanner::scanNumber() {
    if (s_[pos_] == '-')
        ++pos_;
    const auto digits = [this] {
        const std::size_t from = pos_;
        while (pos_ < s_.size() && isDigit(s_[pos_]))
            ++pos_;
        return pos_ > from;
    };
    if (pos_ < s_.size() && s_[pos_] == '0')
        ++pos_;
    else if (!digits())
        return false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        if (!digits())
            return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
            ++pos_;
        if (!digits())
            return false;
    }
    return true;
}

// A value given to a hello field at the top level must be a string or null.
bool helloScanner::scan(std::array<std::string_view, fieldCount>& raw) {
    want next = want::value;
    field target = noField;
    while (!(next == want::commaOrClose && open_.depth() == 0)) {
        skipSpace();
        if (pos_ == s_.size())
            return false;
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
            if (topLevel && c != '{' && c != 'n')
                return false;
            const bool forField = open_.depth() == 1 && target != noField;
            next = want::commaOrClose;
            if (c == '"') {
                std::string_view contents;
                if (!scanString(contents))
                    return false;
                if (forField)
                    raw[target] = contents;
            } else if (c == 'n') {
                if (!scanLiteral("null"))
                    return false;
            } else if (forField) {
                return false;
            } else if (c == 't' || c == 'f') {
                if (!scanLiteral(c == 't' ? "true" : "false"))
                    return false;
            } else if (c == '-' || isDigit(c)) {
                if (!scanNumber())
                    return false;
            } else if (c == '{' || c == '[') {
                if (!open_.push(c == '{'))
                    return false;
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
            if (c != '"' || !scanString(key))
                return false;
            if (open_.depth() == 1)
                target = fieldOfKey(key);
            next = want::colon;
            break;
        }
        case want::colon:
            if (c != ':')
                return false;
            ++pos_;
            next = want::value;
            break;
        case want::commaOrClose: {
            const bool inObject = open_.topIsObject();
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
    skipSpace();
    return pos_ == s_.size();
}

}  // namespace

std::optional<helloMsg> decodeHello(std::string_view text) {
    std::array<std::string_view, fieldCount> raw{};
    if (!helloScanner(text).scan(raw))
        return std::nullopt;
    helloMsg h;
    unescape(raw[role], h.Role);
    unescape(raw[code], h.Code);
    unescape(raw[deviceId], h.DeviceID);
    return h;
}

}  // namespace plix
