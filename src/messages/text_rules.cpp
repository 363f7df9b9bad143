#include "messages/messages.hpp"
#include "messages/utf8.hpp"

namespace plix {

namespace {

constexpr bool isSpace(char32_t c) {
    switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || (c >= 0x2000 && c <= 0x200A);
    }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const utf8::rune r = utf8::decode(s, begin);
        if (!isSpace(r.cp)) break;
        begin += r.size;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const utf8::rune r = utf8::decodeLast(s, end);
        if (!isSpace(r.cp)) break;
        end -= r.size;
    }
    return s.substr(begin, end - begin);
}

// Every byte of a multi-byte sequence is 0x80 or above, so checking bytes is
// the same as checking decoded characters.
bool isValidCode(std::string_view code) {
    if (code.size() != 6) return false;
    for (const char c : code)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace plix
