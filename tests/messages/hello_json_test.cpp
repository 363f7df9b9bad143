/*
 * Checks both directions of the hello line, the JSON object with a role, a code and a device id. A
 * large table drives decodeHello() and states for each text whether it is accepted and which
 * fields come out. A smaller table pins the bytes encodeHello() writes. The last test joins the
 * two by sending the shared awkward texts through the writer and then the reader, where bytes that
 * are not UTF-8 are expected back as U+FFFD.
 */
#include "messages/awkward_texts.hpp"
#include "messages/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plix {
namespace {

using namespace std::string_literals;

// One row of the reader's table, filled in the order of the members. A refused text needs only the
// first two. In an accepted row a field left out is still checked, and must come back empty.
struct helloCase {
    std::string text;
    bool accepted;
    std::string role = {}, code = {}, deviceId = {};
};

// The enclosing object counts as a level, so the depth is arrays + 1: nested(9999) reaches exactly
// 10000 levels and passes, while nested(10000) has 10001 and fails. With closed false the text
// ends after the last opening bracket, with neither the brackets nor the object closed.
std::string nested(std::size_t arrays, bool closed = true) {
    return R"({"x":)" + std::string(arrays, '[') + (closed ? std::string(arrays, ']') + "}" : "");
}

// One of these stands for each bad byte, not for each bad sequence. The truncated pair E6 97 is
// therefore expected as two of them, six bytes in all.
const std::string fffd = "\xEF\xBF\xBD";
const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600

// Rows in raw literals hand their backslashes to the reader, so the reader resolves the escapes.
// Rows in ordinary literals put the bytes themselves into the text. A text with a NUL inside needs
// the s suffix, because a conversion from a plain literal would stop at the NUL. Where a letter
// that is also a hex digit follows a \x escape, the literal is split so that the letter does not
// become part of the escape.
std::vector<helloCase> helloCases() {
    return {
        // Plain hellos and key matching.
        {R"({"role":"sender","code":"123456","device_id":"phone"})", true, "sender", "123456", "phone"},
        {R"({"ROLE":"sender","Code":"123456"})", true, "sender", "123456"},
        {R"({"Device_ID":"d","dEVICE_id":"e"})", true, "", "", "e"},
        {R"({"r\u006Fle":"sender","\u0043ODE":"1"})", true, "sender", "1"},
        {R"({"role ":"a","rôle":"b","device-id":"c","deviceid":"d","":"e","role\u0000":"f"})", true},
        {" {\t\"role\" :\r\n\"sender\" , \"code\":\"1\"\n}\t", true, "sender", "1"},
        // Null and empty hellos decode with empty fields.
        {"null", true},
        {" \t\r\nnull\n", true},
        {"{}", true},
        {R"({"role":null,"code":null,"device_id":null})", true},
        // Members in order: the last string wins, null leaves a field unchanged.
        {R"({"role":"receiver","role":"sender"})", true, "sender"},
        {R"({"role":"sender","ROLE":null})", true, "sender"},
        {R"({"device_id":"a","Device_Id":"b"})", true, "", "", "b"},
        // Unknown keys are ignored whatever their value; only top-level members count.
        {R"({"x":1,"y":[1,{"code":"999999"}],"z":{"role":"sender","code":7},"w":null,"v":true,"u":false,)"
         R"("t":-0.5e+10,"s":"str","code":"123456"})",
         true, "", "123456"},
        {R"({"n":[0,-0,1.5,10,1e5,1E-5,-12.34e+56,0.0e0]})", true},
        // String escapes.
        {R"({"device_id":"\"\\\/\b\f\n\r\t"})", true, "", "", "\"\\/\b\f\n\r\t"},
        {R"({"role":"\u0073\u0065\u006E\u0064\u0065\u0072"})", true, "sender"},
        {R"({"device_id":"\u00e9\u00C9\u65e5\u2028"})", true, "", "", "\xC3\xA9\xC3\x89\xE6\x97\xA5\xE2\x80\xA8"},
        {R"({"device_id":"a\u0000b"})", true, "", "", "a\0b"s},
        // Surrogate escapes: a pair combines, anything else is U+FFFD.
        {R"({"device_id":"\uD83D\uDE00\ud83d\ude00"})", true, "", "", grin + grin},
        {R"({"device_id":"\uD83Dx"})", true, "", "", fffd + "x"},
        {R"({"device_id":"\uD83D"})", true, "", "", fffd},
        {R"({"device_id":"\uDE00\uD83D"})", true, "", "", fffd + fffd},
        {R"({"device_id":"\uDE00\uDE00"})", true, "", "", fffd + fffd},
        {R"({"device_id":"\uD83D\uD83D\uDE00"})", true, "", "", fffd + grin},
        {R"({"device_id":"\uD83D\u0041"})", true, "", "", fffd + "A"},
        {R"({"device_id":"\uD83D\n"})", true, "", "", fffd + "\n"},
        // Raw UTF-8: valid sequences and 0x7F are kept, each invalid byte becomes U+FFFD.
        {"{\"device_id\":\"\xC3\xA9\xE6\x97\xA5" + grin + "\x7F\"}", true, "", "",
         "\xC3\xA9\xE6\x97\xA5" + grin + "\x7F"},
        {"{\"device_id\":\"a\xFF"
         "b\"}",
         true, "", "", "a" + fffd + "b"},
        {"{\"device_id\":\"\xC0\xAF\"}", true, "", "", fffd + fffd},  // overlong
        {"{\"device_id\":\"\xED\xA0\x80\"}", true, "", "", fffd + fffd + fffd},  // surrogate
        {"{\"device_id\":\"\xF4\x90\x80\x80\"}", true, "", "", fffd + fffd + fffd + fffd},  // > U+10FFFF
        {"{\"device_id\":\"\xE6\x97\"}", true, "", "", fffd + fffd},  // truncated
        {"{\"code\":\"1\",\"role\xFF\":\"sender\"}", true, "", "1"},
        // Depth: the top-level object is the first of at most 10000 levels.
        {nested(9999), true},
        {nested(10000), false},
        {nested(60000, false), false},
        {std::string(60000, '['), false},
        {[] {
             // The counterpart in objects of the row of bare arrays: 60000 levels of five bytes
             // each, 300000 bytes with no closing brace.
             std::string s;
             for (int i = 0; i < 60000; ++i) s += R"({"a":)";
             return s;
         }(),
         false},

        // Top-level types other than object and null.
        {"", false},
        {" \t\r\n", false},
        {"[]", false},
        {R"("s")", false},
        {"1", false},
        {"true", false},
        {"false", false},
        {R"([{"role":"sender"}])", false},
        // A wrong type for one of the three keys fails the whole line.
        {R"({"role":"sender","code":123456})", false},
        {R"({"code":123456,"role":"sender"})", false},
        {R"({"role":true})", false},
        {R"({"ROLE":false})", false},
        {R"({"device_id":{}})", false},
        {R"({"Code":[]})", false},
        {R"({"role":"sender","role":1})", false},
        // Nothing but white space after the value.
        {R"({"role":"sender"}x)", false},
        {"{}{}", false},
        {"{} null", false},
        {"null null", false},
        {"{}\v", false},
        {"{}\xC2\xA0", false},
        // Literals, comments, commas, quotes.
        {"NULL", false},
        {"Null", false},
        {R"({"x":True})", false},
        {R"({"x":nul})", false},
        {R"({"x":nullx})", false},
        {R"({"x":1 /* c */})", false},
        {R"({"x":1}// c)", false},
        {R"({"x":1,})", false},
        {R"({"x":[1,]})", false},
        {R"({,})", false},
        {R"({"x":[,1]})", false},
        {R"({'role':'sender'})", false},
        {R"({role:"sender"})", false},
        {R"({1:2})", false},
        {R"({"role" "sender"})", false},
        {R"({"role":})", false},
        {R"({"role":"sender",)", false},
        {R"({"role":"sender")", false},
        {R"({"role":"sen)", false},
        {R"({"x":[}])", false},
        {R"({"x":{]})", false},
        {R"({"x":1:2})", false},
        // Numbers.
        {R"({"x":01})", false},
        {R"({"x":-01})", false},
        {R"({"x":00})", false},
        {R"({"x":1.})", false},
        {R"({"x":.5})", false},
        {R"({"x":+1})", false},
        {R"({"x":1e})", false},
        {R"({"x":1e+})", false},
        {R"({"x":-})", false},
        {R"({"x":0x10})", false},
        {R"({"x":NaN})", false},
        // Raw control bytes in strings, bad escapes.
        {"{\"device_id\":\"a\tb\"}", false},
        {"{\"device_id\":\"a\nb\"}", false},
        {"{\"device_id\":\"a\0b\"}"s, false},
        {"{\"device_id\":\"\x1F\"}", false},
        {"{\"x\x01\":1}", false},
        {R"({"device_id":"\a"})", false},
        {R"({"device_id":"\x41"})", false},
        {R"({"device_id":"\'"})", false},
        {R"({"device_id":"\U0041"})", false},
        {R"({"device_id":"\u12"})", false},
        {R"({"device_id":"\u12G4"})", false},
        {R"({"device_id":"\u12)", false},
        {R"({"device_id":"\)", false},
        // Only space, tab, CR and LF separate tokens.
        {"{\f}", false},
        {"{\v\"role\":\"sender\"}", false},
        {"\xEF\xBB\xBF{}", false},
    };
}

TEST(DecodeHello, AcceptsAndRefusesByTheReadingRules) {
    const std::vector<helloCase> cases = helloCases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const helloCase& c = cases[i];
        // The index finds the row in the table, and the text is cut to 80 bytes because some rows
        // are tens of thousands of bytes long.
        SCOPED_TRACE("case " + std::to_string(i) + ": " + c.text.substr(0, 80));
        const std::optional<helloMsg> h = decodeHello(c.text);
        // A wrong verdict ends the test at this row, so later rows are not tried. A wrong field
        // below is only recorded and the loop goes on.
        ASSERT_EQ(h.has_value(), c.accepted);
        if (h) {
            EXPECT_EQ(h->Role, c.role);
            EXPECT_EQ(h->Code, c.code);
            EXPECT_EQ(h->DeviceID, c.deviceId);
        }
    }
}

// The hello escapes what JSON requires and no more, every control character
// in the \u00XX form; all other bytes go as they are.
TEST(EncodeHello, ExactLines) {
    const struct {
        helloMsg hello;
        std::string line;
    } cases[] = {
        {{"sender", "123456", "laptop"}, R"({"role":"sender","code":"123456","device_id":"laptop"})"},
        {{}, R"({"role":"","code":"","device_id":""})"},
        {{"sender", "123456", "a\"b\\c\td\x01\xC3\xBC/<"},
         "{\"role\":\"sender\",\"code\":\"123456\",\"device_id\":\"a\\\"b\\\\c\\u0009d\\u0001\xC3\xBC/<\"}"},
        {{"receiver", "000001", "\b\f\n\r\x1F\x7F"},
         R"({"role":"receiver","code":"000001","device_id":"\u0008\u000c\u000a\u000d\u001f)"
         "\x7F\"}"},
        {{"\0"s, "<&>", "\xE2\x80\xA8\xE2\x80\xA9"},
         "{\"role\":\"\\u0000\",\"code\":\"<&>\",\"device_id\":\"\xE2\x80\xA8\xE2\x80\xA9\"}"},
        // Bytes that are not UTF-8 go as they are.
        {{"sender", "12\xFF", "\xC0\xAF\xED\xA0\x80\xE6\x97"},
         "{\"role\":\"sender\",\"code\":\"12\xFF\",\"device_id\":\"\xC0\xAF\xED\xA0\x80\xE6\x97\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(encodeHello(c.hello), c.line);
    }
}

TEST(EncodeHello, RoundTripsThroughTheHelloReader) {
    for (const awkwardText& t : awkwardTexts()) {
        SCOPED_TRACE(t.text.substr(0, 80));
        // The text stands alone in one field, before a digit in the second and after a letter in
        // the third. A sequence cut short at the end of the text thus meets the closing quote in
        // one place and the 7 in another, and neither may be swallowed.
        const std::string line = encodeHello({.Role = t.text, .Code = t.text + "7", .DeviceID = "d" + t.text});
        const std::optional<helloMsg> h = decodeHello(line);
        // The failure message shows only the start of the line: 70000 quotes take two bytes each
        // once escaped, so that text in three fields makes a line of over 420000 bytes.
        ASSERT_TRUE(h.has_value()) << line.substr(0, 200);
        // The writer passes bad bytes through, so the U+FFFD in readBack is the reader's work.
        EXPECT_EQ(h->Role, t.readBack);
        EXPECT_EQ(h->Code, t.readBack + "7");
        EXPECT_EQ(h->DeviceID, "d" + t.readBack);
    }
}

}  // namespace
}  // namespace plix
