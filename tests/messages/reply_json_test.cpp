/*
 * Tests the relay's two replies, paired and error, as encodeReply() writes them and decodeReply()
 * reads them. Exact lines and a table of escapes fix the writer's output. Escaped values then go
 * back through both the hello reader and the reply reader, covering every valid code point and
 * every pair of bytes. The last two tests read whole replies back and set out what decodeReply()
 * accepts, comparing results through the text that show() makes of them.
 */
#include "messages/awkward_texts.hpp"
#include "messages/messages.hpp"
#include "messages/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plix {
namespace {

using namespace std::string_literals;

// The escaped JSON string the writer makes of s, quotes included.
std::string escaped(const std::string& s) {
    // The message is the last member, so its JSON string is all that lies between this prefix and
    // the closing brace. For the message a, the reply has 30 bytes and the prefix 26, and taking
    // off one more for the brace leaves 3: the letter and its two quotes.
    const std::string prefix = R"({"type":"error","message":)";
    const std::string reply = encodeReply(relayError{.Message = s});
    EXPECT_EQ(reply.substr(0, prefix.size()), prefix);
    EXPECT_EQ(reply.back(), '}');
    return reply.substr(prefix.size(), reply.size() - prefix.size() - 1);
}

// Fixes the order of the members, the absence of spaces, and that an empty value is still written
// with its key.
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
    // These rules differ from those of the hello writer. Here tab, newline and their like take the
    // short escapes, while <, >, &, U+2028 and U+2029 are escaped although JSON does not ask for
    // it. Bad bytes are replaced during writing instead of being passed on, so the output is valid
    // UTF-8 for each input in the table.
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
        {"a\xFF"
         "b",
         R"("a\ufffdb")"},
        {"\x80\xBF\xFE", R"("\ufffd\ufffd\ufffd")"},
        {"\xC0\xAF\xC1\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong
        {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},  // overlong
        {"\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong
        {"\xED\xA0\x80\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // surrogates
        {"\xF4\x90\x80\x80\xF5\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
        {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF
        {"\xE6\x97x\xE6", R"("\ufffd\ufffdx\ufffd")"},  // truncated
        {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escaped(c.in), c.out);
    }
}

// The value that comes back from an escaped string through the hello reader
// (the server's) or the reply reader (the client's).
std::string throughHelloReader(const std::string& escapedValue) {
    // The value already carries its quotes, so it is placed straight after the colon. A refusal
    // comes back as a marker that fits neither outcome in the byte-pair loop of checkRoundTrips():
    // it is longer than two bytes and holds no U+FFFD.
    const std::optional<helloMsg> h = decodeHello(R"({"device_id":)" + escapedValue + "}");
    return h ? h->DeviceID : "<refused>"s;
}

std::string throughReplyReader(const std::string& escapedValue) {
    // The type has to be error, since that is the kind of reply whose message is kept.
    const std::optional<replyMsg> r = decodeReply(R"({"type":"error","message":)" + escapedValue + "}");
    // The order of the tests matters: an empty optional must not be dereferenced, and std::get
    // throws when the variant holds the other kind.
    return r && std::holds_alternative<relayError>(*r) ? std::get<relayError>(*r).Message : "<refused>"s;
}

// What the writer escapes, either reader restores: every valid value comes
// back unchanged, and an invalid one comes back with U+FFFD for each bad byte.
void checkRoundTrips(std::string (*reader)(const std::string&)) {
    const auto roundTrip = [reader](const std::string& value) { return reader(escaped(value)); };

    std::string everyCodePoint;
    // Surrogates are left out because they have no valid UTF-8 form. The other 1112064 code points
    // go into one string and make a single trip, so a fault in how neighbours are handled shows up
    // too.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp)
        if (cp < 0xD800 || cp > 0xDFFF) utf8::append(everyCodePoint, cp);
    EXPECT_EQ(roundTrip(everyCodePoint), everyCodePoint);

    const std::string fffd = "\xEF\xBF\xBD";
    // One bad byte before the b gives one U+FFFD, and the two incomplete or overlong pairs after
    // it give four.
    EXPECT_EQ(roundTrip("a\xFF"
                        "b\xC0\xAF\xE6\x97"),
              "a" + fffd + "b" + fffd + fffd + fffd + fffd);

    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // The braces build a string of exactly these two characters, so a zero byte is kept as
            // content. Parentheses would choose the constructor that takes a count and a fill
            // character.
            const std::string value{static_cast<char>(a), static_cast<char>(b)};
            const bool bothAscii = a < 0x80 && b < 0x80;
            // The only valid two-byte sequences are a lead of C2 to DF followed by a byte of 80 to
            // BF. Leads C0 and C1 would be overlong, and leads from E0 up need more bytes than
            // there are here.
            const bool oneSequence = a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF;
            const std::string back = roundTrip(value);
            // A pair that is not valid must show at least one U+FFFD. The number varies, one for
            // 41 FF and two for FF FF, and exact numbers are left to the table of escapes above.
            if (bothAscii || oneSequence)
                ASSERT_EQ(back, value) << a << ' ' << b;
            else
                ASSERT_NE(back.find(fffd), std::string::npos) << a << ' ' << b;
        }
    }
}

TEST(EncodeReply, RoundTripsThroughTheHelloReader) { checkRoundTrips(throughHelloReader); }

TEST(EncodeReply, RoundTripsThroughTheReplyReader) { checkRoundTrips(throughReplyReader); }

// Turns a result into text so that EXPECT_EQ can compare and print it without needing either for
// the message types. The brackets make an empty value visible, and a refusal has a text of its
// own, distinct from an error with an empty message.
std::string show(const std::optional<replyMsg>& r) {
    if (!r) return "(nothing)";
    if (const auto* p = std::get_if<pairedMsg>(&*r))
        return "paired code=[" + p->Code + "] peer=[" + p->PeerDevice + "]";
    const relayError& e = std::get<relayError>(*r);
    return "error message=[" + e.Message + "]";
}

// Every kind of reply the relay writes reads back to what it was made of.
TEST(DecodeReply, ReadsBackEveryReplyKind) {
    for (const awkwardText& t : awkwardTexts()) {
        SCOPED_TRACE(t.text.substr(0, 80));
        // Each row holds the reply to send and the reply expected back. The added letters put the
        // awkward text at the end of one value and at the start or in the middle of others.
        const replyMsg kinds[][2] = {
            {pairedMsg{.Code = t.text, .PeerDevice = "p" + t.text},
             pairedMsg{.Code = t.readBack, .PeerDevice = "p" + t.readBack}},
            {relayError{.Message = t.text + "m"}, relayError{.Message = t.readBack + "m"}},
        };
        for (const auto& [sent, read] : kinds) EXPECT_EQ(show(decodeReply(encodeReply(sent))), show(read));
    }
}

// The client's reading: an object of string or null members, keys matched
// exactly, unknown keys ignored, raw bytes kept as they came.
TEST(DecodeReply, ReadsByTheClientsRules) {
    // An expected std::nullopt means the line is refused. This reader is stricter than the hello
    // reader in several ways: a number, a literal other than null, an array or an object under an
    // unknown key refuses the line, and so do null and {} as the whole text. Keys are matched by
    // case, so Type counts as unknown and leaves the reply without a type, which refuses it, while
    // Message merely leaves the message empty.
    const struct {
        std::string line;
        std::optional<replyMsg> expected;
    } cases[] = {
        {R"({"type":"paired","code":"123456","peer_device_id":"phone"})",
         pairedMsg{.Code = "123456", .PeerDevice = "phone"}},
        {R"({"type":"paired","code":"123456","peer_device_id":""})", pairedMsg{.Code = "123456", .PeerDevice = ""}},
        {R"({"type":"paired","code":"1","peer_device_id":"a\u003cb\"\\\/\t\ud83d\ude00\ud800x"})",
         pairedMsg{.Code = "1", .PeerDevice = "a<b\"\\/\t\xF0\x9F\x98\x80\xEF\xBF\xBDx"}},
        {R"( { "type" : "error" , "message" : "sender already joined code 123456" } )",
         relayError{.Message = "sender already joined code 123456"}},
        {R"({"message":"m","type":"error","extra":null})", relayError{.Message = "m"}},
        {"", std::nullopt},
        {"hello", std::nullopt},
        {R"({"type":"other","message":"m"})", std::nullopt},
        {R"({"type":"paired","peer_device_id":"x")", std::nullopt},
        {R"({"type":"paired","peer_device_id":1})", std::nullopt},
        {R"({"type":"paired","peer_device_id":"\q"})", std::nullopt},
        {R"({"type":"paired","peer_device_id":"x"} x)", std::nullopt},
        {"{\"type\":\"paired\",\"peer_device_id\":\"a\x01\"}", std::nullopt},
        // Members: a missing one is empty, the last string wins, null leaves it as it was.
        {R"({"type":"paired"})", pairedMsg{}},
        {R"({"type":"paired","message":"m","peer_device_id":"p"})", pairedMsg{.Code = "", .PeerDevice = "p"}},
        {R"({"type":"error","code":"1","peer_device_id":"p"})", relayError{}},
        {R"({"type":"error","message":null})", relayError{}},
        {R"({"type":"error","message":"a","message":"b"})", relayError{.Message = "b"}},
        {R"({"type":"error","message":"a","message":null})", relayError{.Message = "a"}},
        {R"({"type":"paired","type":"error","message":"m"})", relayError{.Message = "m"}},
        {R"({"type":"error","type":null,"message":"m"})", relayError{.Message = "m"}},
        {R"({"\u0074ype":"error","mess\u0061ge":"m"})", relayError{.Message = "m"}},
        {R"({"Type":"error","message":"m"})", std::nullopt},
        {R"({"type":"ERROR","message":"m"})", std::nullopt},
        {R"({"type ":"error","message":"m"})", std::nullopt},
        {R"({"type":"error","Message":"m"})", relayError{}},
        // Values other than strings and null, even under unknown keys.
        {R"({"type":"error","message":"m","x":1})", std::nullopt},
        {R"({"type":"error","message":"m","x":true})", std::nullopt},
        {R"({"type":"error","message":"m","x":[]})", std::nullopt},
        {R"({"type":"error","message":"m","x":{}})", std::nullopt},
        {R"({"type":"error","message":nul})", std::nullopt},
        {R"({"type":"error","message":nullx})", std::nullopt},
        {R"({"type":"error","message":NULL})", std::nullopt},
        // Only an object, and nothing after it but space, tab, CR and LF.
        {"null", std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {R"("error")", std::nullopt},
        {R"([{"type":"error","message":"m"}])", std::nullopt},
        {"{\"type\":\"error\",\"message\":\"m\"}\r", relayError{.Message = "m"}},
        {"\t\n{\"type\":\"error\",\"message\":\"m\"}\r\n", relayError{.Message = "m"}},
        {"{\"type\":\"error\",\"message\":\"m\"}\v", std::nullopt},
        {"{\"type\":\"error\",\"message\":\"m\"}\xC2\xA0", std::nullopt},
        {"\xEF\xBB\xBF{\"type\":\"error\",\"message\":\"m\"}", std::nullopt},
        {R"({"type":"error","message":"m"}{})", std::nullopt},
        // Commas, colons, quotes.
        {R"({"type":"error","message":"m",})", std::nullopt},
        {R"({,"type":"error"})", std::nullopt},
        {R"({"type":"error""message":"m"})", std::nullopt},
        {R"({"type" "error"})", std::nullopt},
        {R"({"type"::"error"})", std::nullopt},
        {R"({'type':'error'})", std::nullopt},
        {R"({type:"error"})", std::nullopt},
        {R"({"type":"error")", std::nullopt},
        {R"({"type":"err)", std::nullopt},
        // Escapes: those of JSON only; surrogates that do not pair are U+FFFD.
        {R"({"type":"error","message":"\"\\\/\b\f\n\r\t\u0000\u00e9"})",
         relayError{.Message = "\"\\/\b\f\n\r\t\0\xC3\xA9"s}},
        {R"({"type":"error","message":"\ud800\u0041\udc00\ud83d"})",
         relayError{.Message = "\xEF\xBF\xBD"
                               "A\xEF\xBF\xBD\xEF\xBF\xBD"}},
        {R"({"type":"error","message":"\x41"})", std::nullopt},
        {R"({"type":"error","message":"\u12G4"})", std::nullopt},
        {R"({"type":"error","message":"\ud800\u12"})", std::nullopt},
        {R"({"type":"error","message":"\)", std::nullopt},
        {"{\"type\":\"error\",\"message\":\"a\tb\"}", std::nullopt},
        {"{\"type\":\"error\",\"message\":\"a\0b\"}"s, std::nullopt},
        // Raw bytes of 0x7F and above, UTF-8 or not, are kept.
        {"{\"type\":\"error\",\"message\":\"\x7F\xE2\x80\xA8\xF0\x9F\x98\x80\"}",
         relayError{.Message = "\x7F\xE2\x80\xA8\xF0\x9F\x98\x80"}},
        {"{\"type\":\"paired\",\"peer_device_id\":\"a\xFF"
         "b\xC0\xAF\xED\xA0\x80\xE6\x97\"}",
         pairedMsg{.Code = "",
                   .PeerDevice = "a\xFF"
                                 "b\xC0\xAF\xED\xA0\x80\xE6\x97"}},
        {"{\"type\xFF\":\"error\",\"type\":\"error\",\"message\":\"m\"}", relayError{.Message = "m"}},
        {"{\"type\":\"error\xFF\",\"message\":\"m\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(show(decodeReply(c.line)), show(c.expected));
    }
}

}  // namespace
}  // namespace plix
