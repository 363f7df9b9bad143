/*
 * Checks that a pairing code survives the trip from typed text to digits and back, and that drawn
 * codes are valid and evenly spread. digitsOf turns the outcome of a parse, a code or a fault,
 * into one string, so a single table can hold accepted and refused input side by side. The drawn
 * codes go through the same helper, which ties the text a code shows to the text the parser takes.
 */
#include "session/pairing_code.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using plix::client::pairingCode;

std::string digitsOf(std::string_view typed) {
    auto parsed = pairingCode::parse(typed);
    // The digits go into a string of their own because parsed, which holds the code, ends with
    // this function.
    if (auto* code = std::get_if<pairingCode>(&parsed)) return std::string(code->digits());
    return std::get<pairingCode::fault>(parsed) == pairingCode::fault::relayCodeOnly ? "relay code only" : "malformed";
}

TEST(PairingCode, ParsesTheWaysACodeIsTypedAndRefusesTheRest) {
    struct {
        const char* typed;
        const char* expect;
    } cases[] = {
        {"826918-4021-3377", "82691840213377"},
        {"  826918-4021-3377\n", "82691840213377"},
        {"826918 4021 3377", "82691840213377"},
        {"82691840213377", "82691840213377"},
        {"826918-40213377", "82691840213377"},
        {"000000-0000-0000", "00000000000000"},
        {"123456", "relay code only"},
        {" 123456 ", "relay code only"},
        {"", "malformed"},
        {"826918-4021-337", "malformed"},  // a digit short
        {"826918-4021-33771", "malformed"},  // one too many
        {"8269184-021-3377", "malformed"},  // separator off its place
        {"826918--4021-3377", "malformed"},
        {"826918-4021-3377-", "malformed"},
        {"-826918-4021-3377", "malformed"},
        {"826918_4021_3377", "malformed"},
        {"826918-4021-33a7", "malformed"},
        {"82691８-4021-3377", "malformed"},  // a full-width digit
        {"12345", "malformed"},
        {"1234567", "malformed"},
    };
    for (const auto& c : cases) EXPECT_EQ(digitsOf(c.typed), c.expect) << c.typed;
}

TEST(PairingCode, ShowsItsGroupsAndSplitsTheRelayPart) {
    // std::get throws if the parser refuses the text, so a refusal fails the test here.
    auto code = std::get<pairingCode>(pairingCode::parse("82691840213377"));
    EXPECT_EQ(code.text(), "826918-4021-3377");
    EXPECT_EQ(code.relayCode(), "826918");
    EXPECT_EQ(code.digits(), "82691840213377");
}

TEST(PairingCode, DrawnCodesAreWellFormedAndSpreadOverEveryDigit) {
    std::set<std::string> seen;
    // Counted by place, then by digit, so one stuck place cannot hide behind the others. With
    // 20,000 draws the standard deviation of a cell is about 42, which puts the limits of 1,700
    // and 2,300 some seven deviations away.
    int count[pairingCode::allDigits][10] = {};
    constexpr int draws = 20000;
    for (int i = 0; i < draws; ++i) {
        auto code = pairingCode::draw();
        ASSERT_TRUE(code);
        const std::string text = code->text();
        ASSERT_EQ(digitsOf(text), code->digits());
        seen.insert(text);
        for (std::size_t k = 0; k < pairingCode::allDigits; ++k) ++count[k][code->digits()[k] - '0'];
    }
    // 20,000 draws make about 2 * 10^8 pairs, so an even source repeats a code in roughly two runs
    // in a million.
    EXPECT_EQ(seen.size(), std::size_t(draws));  // 10^14 values: a repeat is a broken source
    // Each digit of each place within a wide margin of its expected 2,000 (a
    // stuck or biased place is far outside).
    for (auto& place : count)
        for (int n : place) EXPECT_TRUE(n > 1700 && n < 2300) << n;
}

}  // namespace
