#include "session/pairing_code.hpp"

#include "messages/ascii.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace plix::client {
namespace {

constexpr std::size_t groupEnds[] = {pairingCode::relayDigits, pairingCode::relayDigits + 4};

bool isSeparator(char c) { return c == '-' || c == ' '; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// One uniformly drawn value below range.
std::optional<std::uint32_t> drawBelow(std::uint32_t range) {
    const std::uint64_t limit = (std::uint64_t(1) << 32) / range * range;  // draws at or above it would bias
    for (;;) {
        std::uint32_t draw = 0;
        ssize_t n = ::getrandom(&draw, sizeof draw, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof draw)) return std::nullopt;
        if (draw < limit) {
            const std::uint32_t value = draw % range;
            OPENSSL_cleanse(&draw, sizeof draw);
            return value;
        }
    }
}

}  // namespace

std::variant<pairingCode, pairingCode::fault> pairingCode::parse(std::string_view typed) {
    typed = trimmed(typed);
    if (typed.size() == relayDigits && ascii::allDigits(typed)) return fault::relayCodeOnly;
    pairingCode code;
    std::size_t n = 0;  // digits taken
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const char c = typed[i];
        if (ascii::isDigit(c) && n < allDigits) {
            code.digits_[n++] = c;
            continue;
        }
        // A single separator, and only where a group ends.
        const bool atGroupEnd = n == groupEnds[0] || n == groupEnds[1];
        if (!isSeparator(c) || !atGroupEnd || !ascii::isDigit(typed[i - 1])) return fault::malformed;
    }
    if (n != allDigits) return fault::malformed;
    return code;
}

std::optional<pairingCode> pairingCode::draw() {
    pairingCode code;
    // The relay's six digits and the secret's eight, each group drawn whole.
    struct group {
        std::uint32_t range;
        std::size_t width;
    };
    std::size_t at = 0;
    for (group g : {group{1000000, relayDigits}, group{100000000, secretDigits}}) {
        auto value = drawBelow(g.range);
        if (!value) return std::nullopt;
        for (std::size_t k = g.width; k-- > 0; *value /= 10)
            code.digits_[at + k] = static_cast<char>('0' + *value % 10);
        at += g.width;
        OPENSSL_cleanse(&*value, sizeof *value);
    }
    return code;
}

pairingCode::~pairingCode() { OPENSSL_cleanse(digits_.data(), digits_.size()); }

std::string pairingCode::text() const {
    // Room for all of it at once, so that no grown string leaves a copy behind.
    std::string out;
    out.reserve(allDigits + 2);
    out.append(digits());
    out.insert(groupEnds[1], 1, '-');
    out.insert(groupEnds[0], 1, '-');
    return out;
}

}  // namespace plix::client
