/*
 * Writes JSON string literals and reads them back in two steps: stringEnd checks a literal and
 * finds where it ends, then unescape turns its contents into bytes. unescape makes no checks of
 * its own on escapes, so it must be given only contents that stringEnd has accepted. Bytes of 0x80
 * and above go through utf8::decode only in the reply form and the replace mode; otherwise they
 * pass through unchanged.
 */
#include "messages/json_string.hpp"

#include "messages/ascii.hpp"
#include "messages/utf8.hpp"

namespace plix::json {

namespace {

void appendControl(std::string& out, unsigned char b) {
    out += "\\u00";
    out.push_back(ascii::hexDigits[b >> 4]);
    out.push_back(ascii::hexDigits[b & 0xF]);
}

// The short escape of a control character, or 0 when it has none.
char shortEscape(unsigned char b) {
    switch (b) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
    }
}

// The four hex digits at s[pos], already known to be valid.
char32_t hex4(std::string_view s, std::size_t pos) {
    char32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 4) | static_cast<char32_t>(ascii::hexValue(s[pos + i]));
    return v;
}

bool isHex4(std::string_view s, std::size_t pos) {
    // The subtraction is unsigned, so pos must not exceed s.size(); stringEnd passes at most
    // s.size() itself, which leaves 0 and fails here.
    if (s.size() - pos < 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (ascii::hexValue(s[pos + i]) < 0) return false;
    return true;
}

}  // namespace

void appendString(std::string& out, std::string_view s, style form) {
    const bool reply = form == style::reply;
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80 && reply) {
            const utf8::rune r = utf8::decode(s, i);
            if (r.cp == utf8::invalid)
                out += "\\ufffd";
            else if (r.cp == 0x2028)
                out += "\\u2028";
            else if (r.cp == 0x2029)
                out += "\\u2029";
            else
                out.append(s, i, r.size);
            i += r.size;
            continue;
        }
        if (b == '"' || b == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
        } else if (b < 0x20 && reply && shortEscape(b)) {
            out.push_back('\\');
            out.push_back(shortEscape(b));
        } else if (b < 0x20 || (reply && (b == '<' || b == '>' || b == '&'))) {
            appendControl(out, b);
        } else {
            out.push_back(static_cast<char>(b));
        }
        ++i;
    }
    out.push_back('"');
}

std::size_t stringEnd(std::string_view s, std::size_t pos) {
    ++pos;
    while (pos < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[pos]);
        if (b == '"') return pos + 1;
        if (b < 0x20) return std::string_view::npos;
        if (b == '\\') {
            // A backslash as the last byte has nothing to escape, and s[pos] below would be out of
            // range.
            if (++pos == s.size()) return std::string_view::npos;
            switch (s[pos]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': break;
            case 'u':
                if (!isHex4(s, pos + 1)) return std::string_view::npos;
                // pos is on the 'u', so this lands on the last digit and the common step below
                // moves past it.
                pos += 4;
                break;
            default: return std::string_view::npos;
            }
        }
        ++pos;
    }
    return std::string_view::npos;
}

void unescape(std::string_view raw, std::string& out, badBytes bad) {
    out.clear();
    // Escapes only shrink, so this is enough when bad bytes are kept. In replace mode one bad byte
    // becomes three, and the string may have to grow.
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const unsigned char b = static_cast<unsigned char>(raw[i]);
        if (b >= 0x80 && bad == badBytes::replace) {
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
        // In range because stringEnd refuses a string that ends in a lone backslash.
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
            const bool lowFollows = cp < 0xDC00 && raw.size() - i >= 6 && raw[i] == '\\' && raw[i + 1] == 'u';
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

}  // namespace plix::json
