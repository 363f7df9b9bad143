// HAProxy reads the code of every hello the relay accepts as the relay does:
// a party writing its hello in an odd form meets a partner writing it plainly.
#include "deploy/deployment.hpp"
#include "deploy/pairs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace plix::test {
namespace {

using namespace std::chrono_literals;

struct helloForm {
    const char* name;
    // The receiver's hello without its LF: {C} stands for the code, {D} for a
    // decoy code that HAProxy would send to another relay, {E} for the code
    // written wholly in \u escapes.
    std::string line;
    std::string after = "";  // bytes sent with the hello in the same write, relayed to the sender
    bool inPieces = false;  // the hello is sent a few bytes at a time
};

std::string escaped(const std::string& code) {
    std::string out;
    for (char c : code) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned char>(c));
        out += esc;
    }
    return out;
}

std::string fill(std::string text, const std::string& code, const std::string& decoy) {
    for (auto [mark, value] : {std::pair{"{C}", code}, {"{D}", decoy}, {"{E}", escaped(code)}})
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 3, value);
    return text;
}

const std::vector<helloForm> forms = {
    {"plain", R"({"role":"receiver","code":"{C}","device_id":"odd"})"},
    {"upper-case keys", R"({"ROLE":"receiver","CODE":"{C}","DEVICE_ID":"odd"})"},
    {"mixed-case key", R"({"role":"receiver","cOdE":"{C}","device_id":"odd"})"},
    {"white space around every token",
     " \t{ \"role\" :\t\"receiver\" ,\r\"code\" : \"{C}\" ,\"device_id\":\"odd\"\t} "},
    {"CR before the LF", "{\"role\":\"receiver\",\"code\":\"{C}\",\"device_id\":\"odd\"}\r"},
    {"Unicode white space around the line",
     "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8"  // U+00A0, U+3000, U+2028
     "{\"role\":\"receiver\",\"code\":\"{C}\",\"device_id\":\"odd\"}"
     "\xc2\x85\xe2\x80\xaf"},  // U+0085, U+202F
    {"code in \\u escapes", R"({"role":"receiver","code":"{E}","device_id":"odd"})"},
    {"key in \\u escapes", R"({"role":"receiver","\u0063\u006f\u0064\u0065":"{C}","device_id":"odd"})"},
    {"upper-case key in \\u escapes", R"({"role":"receiver","\u0043ODE":"{C}","device_id":"odd"})"},
    {"repeated code: the last wins", R"({"code":"{D}","role":"receiver","code":"{C}","device_id":"odd"})"},
    {"repeated code in other cases", R"({"Code":"{D}","role":"receiver","CODE":"{D}","code":"{C}","device_id":"odd"})"},
    {"null code after the code", R"({"role":"receiver","code":"{C}","CODE":null,"device_id":"odd"})"},
    {"null code before the code", R"({"code":null,"role":"receiver","code":"{C}","device_id":"odd"})"},
    {"nested object with a code",
     R"({"x":{"code":"{D}"},"role":"receiver","code":"{C}","y":{"a":{"code":"{D}"}},"device_id":"odd"})"},
    {"nested array with a code",
     R"({"role":"receiver","code":"{C}","x":["code","{D}",{"code":"{D}"},[{"code":"{D}"}]],"device_id":"odd"})"},
    {"code-like text inside strings",
     R"({"role":"receiver","code":"{C}","device_id":"odd","x":"\",\"code\":\"{D}\"}","y":"{\"code\":\"{D}\"}"})"},
    {"keys that only look like code",
     R"({"role":"receiver","code":"{C}","codes":"{D}","code ":"{D}","_code":"{D}","c\u006fde\u0000":"{D}"})"},
    {"members of every other type",
     R"({"n":-1.5e+3,"i":0,"t":true,"f":false,"z":null,"o":{},"a":[],"role":"receiver","code":"{C}"})"},
    {"escapes and surrogates elsewhere",
     R"({"x":"\ud83d\ude00 \ud800 \udc00 \\\" \/ \b\f\n\r\t é","role":"receiver","code":"{C}","device_id":"odd"})"},
    {"role in \\u escapes", R"({"role":"\u0072eceiver","code":"{C}","device_id":"odd"})"},
    {"no device id", R"({"role":"receiver","code":"{C}"})"},
    {"device id of 12 KiB before the code",
     R"({"role":"receiver","device_id":")" + std::string(12 * 1024, 'x') + R"(","code":"{C}"})"},
    {"bytes after the hello in the same write", R"({"role":"receiver","code":"{C}","device_id":"odd"})",
     "{\"code\":\"{D}\"}\n"},
    {"hello sent in pieces", R"({"role":"receiver",  "code":"{C}",  "device_id":"odd"})", "", true},
};

TEST_F(Deployment, EveryHelloFormTheRelayAcceptsRoutesLikeThePlainForm) {
    // Learn where some codes go, so that each form's decoy points elsewhere.
    constexpr int known = 40;
    std::map<std::string, int> relayOf;
    {
        std::vector<clientPair> probes;
        for (int i = 0; i < known; ++i) probes.push_back(dialPair(d->port(), spreadCode(i)));
        for (int i = 0; i < known; ++i) ASSERT_TRUE(meets(probes[i], spreadCode(i)));
        for (int i = 0; i < known; ++i) ASSERT_TRUE(eventually([&] { return d->relayOf(spreadCode(i)) >= 0; }));
        for (int i = 0; i < known; ++i) relayOf[spreadCode(i)] = d->relayOf(spreadCode(i));
    }
    ASSERT_GE(known, static_cast<int>(forms.size()));

    int next = 0;
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        const std::string code = spreadCode(next++);
        std::string decoy;
        for (auto& [other, relay] : relayOf)
            if (relay != relayOf[code]) decoy = other;
        ASSERT_NE(decoy, "");

        const std::string line = fill(form.line, code, decoy) + "\n" + fill(form.after, code, decoy);
        client sender("127.0.0.1", d->port()), receiver("127.0.0.1", d->port());
        sender.send(hello("sender", code, "plain"));
        if (form.inPieces) {
            for (std::size_t at = 0; at < line.size(); at += 7) {
                receiver.send(std::string_view(line).substr(at, 7));
                std::this_thread::sleep_for(20ms);
            }
        } else {
            receiver.send(line);
        }
        // A form sent to the wrong relay costs its time-out: one, not two.
        if (receiver.readLine(2s) != pairedLine(code, "plain")) {
            ADD_FAILURE() << "not paired";
            continue;
        }
        EXPECT_TRUE(sender.readLine().starts_with(R"({"type":"paired","code":")" + code + "\""));
        const std::string after = fill(form.after, code, decoy);
        if (!after.empty()) {
            EXPECT_EQ(sender.readExactly(after.size()), after);
        }
        sender.send("ping\n");
        EXPECT_EQ(receiver.readLine(), "ping\n");

        // Meeting by luck is ruled out by HAProxy's log of the code it read.
        const std::string from = " 127.0.0.1:" + std::to_string(receiver.localPort()) + " -> ";
        receiver.close();
        sender.close();
        EXPECT_NE(d->haproxy().waitForLineWithAll({from, " code=" + code + " "}, 3s), "")
            << d->haproxy().waitForLine(from, 0ms);
    }
}

TEST_F(Deployment, HellosTheRelayRefusesGetTheRelaysAnswer) {
    const std::pair<std::string, std::string> refused[] = {
        {R"({"role":"receiver","code":123456})", "invalid hello json"},
        {"not json", "invalid hello json"},
        {"", "invalid hello json"},
        {R"({"role":"receiver","code":"12345"})", "code must be 6 digits"},
        {R"({"role":"receiver","code":"\uff11\uff12\uff13\uff14\uff15\uff16"})", "code must be 6 digits"},
        {R"({"role":"receiver"})", "code must be 6 digits"},
        {R"({"role":"nobody","code":"123456"})", "role must be sender or receiver"},
    };
    for (const auto& [line, message] : refused) {
        client c("127.0.0.1", d->port());
        c.send(line + "\n");
        EXPECT_EQ(c.readLine(), errorLine(message)) << line;
        EXPECT_TRUE(c.waitClosed()) << line;
    }
    // A second sender of a code reaches the relay of the first.
    client first("127.0.0.1", d->port()), second("127.0.0.1", d->port());
    first.send(hello("sender", "222222", "a"));
    ASSERT_TRUE(eventually([&] { return d->relayOf("222222") >= 0; }));
    second.send(R"({"CODE":"222222","role":"sender"})"
                "\n");
    EXPECT_EQ(second.readLine(), errorLine("sender already joined code 222222"));
}

// HAProxy inspects a first line as long as the relay takes, 65,536 bytes with
// its LF, and closes a longer one without reply, as the relay does.
TEST_F(Deployment, LongestHelloTheRelayTakesIsRoutedAndOneByteMoreIsClosed) {
    auto helloOf = [](std::size_t size, const std::string& code) {
        std::string line = R"({"role":"sender","code":")" + code +
                           R"(","device_id":""})"
                           "\n";
        line.insert(line.size() - 3, size - line.size(), 'x');
        return line;
    };
    constexpr std::size_t longest = 65536;
    client fits("127.0.0.1", d->port()), tooLong("127.0.0.1", d->port());
    fits.send(helloOf(longest, "333333"));
    tooLong.sendUpTo(helloOf(longest + 1, "444444"), 2s);
    EXPECT_TRUE(tooLong.waitClosed(3s));
    EXPECT_TRUE(eventually([&] { return d->relayOf("333333") >= 0; }));

    client direct("127.0.0.1", d->relayPort(0));
    direct.sendUpTo(helloOf(longest + 1, "444444"), 2s);
    EXPECT_TRUE(direct.waitClosed(3s));
    for (int i = 0; i < d->relays(); ++i) EXPECT_EQ(d->relay(i).countLines("joined pair 444444"), 0);
}

}  // namespace
}  // namespace plix::test
