#include "messages/messages.hpp"
#include "messages/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plix {
namespace {

using namespace std::string_literals;

// The escaped JSON string the writer makes of s, quotes included.
std::string escaped(const std::string& s) {
    const std::string prefix = R"({"type":"error","message":)";
    const std::string reply = encodeReply(relayError{.Message = s});
    EXPECT_EQ(reply.substr(0, prefix.size()), prefix);
    EXPECT_EQ(reply.back(), '}');
    return reply.substr(prefix.size(), reply.size() - prefix.size() - 1);
}

TEST(EncodeReply, ExactLines) {
    EXPECT_EQ(encodeReply(relayError{.Message = "code must be 6 digits"}),
              R"({"type":"error","message":"code must be 6 digits"})");
    EXPECT_EQ(encodeReply(pairedMsg{.Code = "123456", .PeerDevice = ""}),
              R"({"type":"paired","code":"123456","peer_device_id":""})");
    EXPECT_EQ(encodeReply(pairedMsg{.Code = "000001", .PeerDevice = "a<b"}),
              R"({"type":"paired","code":"000001","peer_device_id":"a\u003cb"})");
    EXPECT_EQ(encodeReply(relayError{.Message = ""}), R"({"type":"error","message":""})");
}

TEST(EncodeReply, EscapesStringValues) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text 123", R"("plain text 123")"},
        {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\0\x01\x0B\x0E\x1F"s, R"("\u0000\u0001\u000b\u000e\u001f")"},
        {"<a>&", R"("\u003ca\u003e\u0026")"},
        {"\x7F/ '", "\"\x7F/ '\""},
        {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
        {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
        // One \ufffd per byte that does not begin a valid sequence.
        {"a\xFF" "b", R"("a\ufffdb")"},
        {"\x80\xBF\xFE", R"("\ufffd\ufffd\ufffd")"},
        {"\xC0\xAF\xC1\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},        // overlong
        {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},                  // overlong
        {"\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},        // overlong
        {"\xED\xA0\x80\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // surrogates
        {"\xF4\x90\x80\x80\xF5\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},                 // U+10FFFF
        {"\xE6\x97x\xE6", R"("\ufffd\ufffdx\ufffd")"},                // truncated
        {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escaped(c.in), c.out);
    }
}

// What the writer escapes, the reader restores: every valid value comes back
// unchanged, and an invalid one comes back with U+FFFD for each bad byte.
TEST(EncodeReply, RoundTripsThroughTheHelloReader) {
    const auto roundTrip = [](const std::string& value) {
        const std::optional<helloMsg> h = decodeHello(R"({"device_id":)" + escaped(value) + "}");
        return h ? h->DeviceID : "<refused>"s;
    };

    std::string everyCodePoint;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp)
        if (cp < 0xD800 || cp > 0xDFFF)
            utf8::append(everyCodePoint, cp);
    EXPECT_EQ(roundTrip(everyCodePoint), everyCodePoint);

    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(roundTrip("a\xFF" "b\xC0\xAF\xE6\x97"), "a" + fffd + "b" + fffd + fffd + fffd + fffd);

    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string value{static_cast<char>(a), static_cast<char>(b)};
            const bool bothAscii = a < 0x80 && b < 0x80;
            const bool oneSequence = a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF;
            const std::string back = roundTrip(value);
            if (bothAscii || oneSequence)
                ASSERT_EQ(back, value) << a << ' ' << b;
            else
                ASSERT_NE(back.find(fffd), std::string::npos) << a << ' ' << b;
        }
    }
}

}  // namespace
}  // namespace plix
