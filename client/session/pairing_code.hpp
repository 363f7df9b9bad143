// The code the two ends of a transfer share: the relay's six digits, which
// pair them at the relay, and eight secret digits, which never leave the two
// ends and enter only the key exchange. It is written in three groups,
// "826918-4021-3377"; the secret's 10^8 values give 26.6 bits.
//
// The key exchange takes all fourteen digits, so a code mistyped in any digit
// makes the exchange fail on both ends before any stream byte moves; a code
// mistyped in its first six digits most likely pairs with nobody.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plix::client {

class pairingCode {
public:
    static constexpr std::size_t relayDigits = 6;
    static constexpr std::size_t secretDigits = 8;
    static constexpr std::size_t allDigits = relayDigits + secretDigits;

    enum class fault {
        malformed,  // not fourteen digits in the groups' form
        relayCodeOnly,  // six digits alone, which the relay would know in full
    };

    // A code as typed: the fourteen digits, grouped by hyphens or spaces as
    // "826918-4021-3377" or not at all, with white space around it.
    static std::variant<pairingCode, fault> parse(std::string_view typed);
    // A code of uniformly drawn digits from getrandom(2); nothing (errno set)
    // if it fails.
    static std::optional<pairingCode> draw();

    pairingCode(const pairingCode& other) = default;
    pairingCode& operator=(const pairingCode& other) = default;
    ~pairingCode();  // wipes the digits

    // The six digits of the relay's hello.
    std::string_view relayCode() const { return {digits_.data(), relayDigits}; }
    // All fourteen digits, the password of the key exchange.
    std::string_view digits() const { return {digits_.data(), allDigits}; }
    // "826918-4021-3377", to show; the caller wipes it once shown.
    std::string text() const;

private:
    pairingCode() = default;

    std::array<char, allDigits> digits_{};
};

// Where a sender's codes come from: pairingCode::draw, or a test's.
using codeDraw = std::function<std::optional<pairingCode>()>;

}  // namespace plix::client
