/*
 * Parses a JSON text in one pass from left to right and reports what it met in a jsonVerdict. A
 * single position moves through the text: each method starts at the first byte of its construct
 * and, on success, leaves the position just past it, so the caller decides whether what follows is
 * allowed. The first false unwinds the whole parse, and nothing is retried. Findings go straight
 * into the verdict as they turn up, so the flags outlive a failed parse, while the top kind and
 * the members do not.
 */
#include "oracle_json.hpp"

#include "oracle_utf8.hpp"

namespace fuzzcheck {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class parser {
public:
    parser(std::string_view s, jsonVerdict& v) : s_(s), v_(v) {}

    bool text() {
        space();
        // The top-level string's text is not wanted, hence the null pointer.
        if (!value(v_.top, nullptr)) return false;
        space();
        // Anything but whitespace after the value refuses the text, which is also how "truex" and
        // "01" fail.
        return p_ == s_.size();
    }

private:
    bool atEnd() const { return p_ >= s_.size(); }
    char peek() const { return s_[p_]; }

    void space() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++p_;
    }

    // Picks the construct by its first byte; a byte that begins none, such as '+', falls to
    // number() and is refused there. With text null a string is still decoded, into a throwaway,
    // because decoding is what sets badUtf8 and loneSurrogate.
    bool value(kind& type, std::string* text) {
        if (atEnd()) return false;
        switch (peek()) {
        case '{': type = kind::object; return nested(&parser::object);
        case '[': type = kind::array; return nested(&parser::array);
        case '"': {
            type = kind::string;
            std::string ignored;
            return string(text ? *text : ignored);
        }
        case 't': type = kind::boolean; return word("true");
        case 'f': type = kind::boolean; return word("false");
        case 'n': type = kind::null; return word("null");
        default: type = kind::number; return number();
        }
    }

    // Bounds the recursion, and so the call stack: the array or object at depth 10000 is parsed,
    // the next one inside it is refused. The count is restored on success only, since a failure
    // ends the parse.
    bool nested(bool (parser::*body)()) {
        if (++depth_ > depthCap) {
            v_.tooDeep = true;
            return false;
        }
        const bool ok = (this->*body)();
        --depth_;
        return ok;
    }

    bool object() {
        // nested() has already counted this object, so depth 1 means the outermost value. In
        // [{"a":1}] the object is at depth 2 and its members are not recorded.
        const bool topLevel = depth_ == 1;
        ++p_;
        space();
        if (!atEnd() && peek() == '}') {
            ++p_;
            return true;
        }
        // A comma leads back to a mandatory key, so {"a":1,} is refused; the empty object has to
        // be handled before the loop.
        for (;;) {
            member m;
            space();
            if (atEnd() || peek() != '"' || !string(m.key)) return false;
            space();
            if (atEnd() || peek() != ':') return false;
            ++p_;
            space();
            if (!value(m.type, &m.value)) return false;
            // Duplicate keys are kept as separate entries.
            if (topLevel) v_.members.push_back(std::move(m));
            space();
            if (atEnd()) return false;
            const char c = s_[p_++];
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }

    bool array() {
        ++p_;
        space();
        if (!atEnd() && peek() == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            kind ignored;
            space();
            if (!value(ignored, nullptr)) return false;
            space();
            if (atEnd()) return false;
            const char c = s_[p_++];
            if (c == ']') return true;
            if (c != ',') return false;
        }
    }

    bool word(std::string_view w) {
        if (s_.substr(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }

    bool digits() {
        const std::size_t from = p_;
        while (!atEnd() && peek() >= '0' && peek() <= '9') ++p_;
        return p_ > from;
    }

    bool number() {
        if (peek() == '-') ++p_;
        if (atEnd()) return false;
        // A leading zero stands alone: in "01" the number ends after the 0 and the caller meets
        // the 1. Otherwise the first digit is only checked here and digits() consumes it with the
        // rest.
        if (peek() == '0')
            ++p_;
        else if (peek() < '1' || peek() > '9' || !digits())
            return false;
        if (!atEnd() && peek() == '.') {
            ++p_;
            if (!digits()) return false;
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++p_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++p_;
            if (!digits()) return false;
        }
        return true;
    }

    // The four hex digits at s_[at], or -1.
    long hex4(std::size_t at) const {
        if (s_.size() < at + 4) return -1;
        long v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int d = hexDigit(s_[at + i]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    bool string(std::string& out) {
        ++p_;
        for (;;) {
            if (atEnd()) return false;
            const auto b = static_cast<unsigned char>(peek());
            if (b == '"') {
                ++p_;
                return true;
            }
            if (b < 0x20) return false;
            if (b == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
                ++p_;
                continue;
            }
            const sequence q = sequenceAt(s_, p_);
            // Bad bytes do not make the text ungrammatical. Skipping just one lets decoding resume
            // at the next byte: E2 82 41 gives U+FFFD twice, then "A".
            if (q.size == 0) {
                v_.badUtf8 = true;
                appendUtf8(out, 0xFFFD);
                ++p_;
            } else {
                out.append(s_, p_, q.size);
                p_ += q.size;
            }
        }
    }

    bool escape(std::string& out) {
        ++p_;
        if (atEnd()) return false;
        const char e = s_[p_++];
        switch (e) {
        case '"':
        case '\\':
        case '/': out.push_back(e); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: return false;
        }
        const long cp = hex4(p_);
        if (cp < 0) return false;
        p_ += 4;
        if (cp < 0xD800 || cp > 0xDFFF) {
            appendUtf8(out, static_cast<char32_t>(cp));
            return true;
        }
        if (cp <= 0xDBFF && s_.substr(p_, 2) == "\\u") {
            const long low = hex4(p_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                p_ += 6;
                appendUtf8(out, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
                return true;
            }
        }
        v_.loneSurrogate = true;
        appendUtf8(out, 0xFFFD);
        return true;
    }

    std::string_view s_;
    // Belongs to the caller and must outlive the parser.
    jsonVerdict& v_;
    std::size_t p_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace

jsonVerdict parseJson(std::string_view text) {
    jsonVerdict v;
    v.grammatical = parser(text, v).text();
    // Members read before the error, such as "a" in {"a":1, are dropped, so a refused text never
    // shows a partial object.
    if (!v.grammatical) {
        v.top = kind::none;
        v.members.clear();
    }
    return v;
}

}  // namespace fuzzcheck
