/*
 * Checks two text rules against tables: finding a TCP port by service name in services-file text,
 * and deriving a listen backlog from somaxconn text and a kernel release. Both take plain strings,
 * so those cases do not depend on the machine. Only the final check, on listenBacklog, reads the
 * live system.
 */
#include "listener/address_rules.hpp"
#include "listener/listener.hpp"  // listenBacklog, which reads somaxconn

#include <gtest/gtest.h>

#include <optional>

namespace plix {
namespace {

TEST(ServicePort, ParsesServicesText) {
    const char* services =
        "# Network services\n"
        "\n"
        "tcpmux\t\t1/tcp\t\t\t\t# TCP port service multiplexer\n"
        "http\t\t80/tcp\t\twww\t\t# WorldWideWeb HTTP\n"
        "syslog\t\t514/udp\n"
        "shell  514/tcp  cmd rsh   \r\n"
        "huge 70000/tcp\n"
        "broken x/tcp\n"
        "noproto 5\n"
        "#dead 9/tcp\n"
        "last\t9999/TCP";
    // An empty optional means no usable TCP port: syslog is listed for udp only and 70000 exceeds
    // 65535. Aliases count as names, but comment words do not.
    struct {
        const char* name;
        std::optional<int> port;
    } cases[] = {
        {"http", 80},   {"HTTP", 80},   {"WwW", 80},    {"tcpmux", 1},   {"rsh", 514},
        {"syslog", {}}, {"huge", {}},   {"broken", {}}, {"noproto", {}}, {"dead", {}},
        {"last", 9999}, {"80/tcp", {}}, {"", {}},       {"TCP", {}},     {"multiplexer", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(servicePort(services, c.name), c.port) << c.name;
}

TEST(ListenBacklog, FromSomaxconnText) {
    // Text with no leading positive number, or one above 16777214, gives 128. Releases before 4.1,
    // or unreadable ones, cap the result at 65535; versions compare as numbers, so 10.0 is newer
    // than 4.1.
    struct {
        const char* text;
        const char* release;
        int backlog;
    } cases[] = {
        {"4096\n", "6.1.0-18-amd64", 4096},
        {"4096", "6.1", 4096},
        {"12abc", "6.1", 12},
        {"16777214\n", "6.1", 16777214},
        {"", "6.1", 128},
        {" 4096\n", "6.1", 128},
        {"abc", "6.1", 128},
        {"0\n", "6.1", 128},
        {"000\n", "6.1", 128},
        {"16777215\n", "6.1", 128},
        {"99999999999999999999999999\n", "6.1", 128},
        {"100000\n", "4.0.9", 65535},
        {"100000\n", "3.10.0-1160.el7.x86_64", 65535},
        {"65535\n", "3.2", 65535},
        {"4096\n", "2.6.32", 4096},
        {"100000\n", "4.1.0", 100000},
        {"100000\n", "4.19.0", 100000},
        {"100000\n", "10.0", 100000},
        {"100000\n", "", 65535},
        {"100000\n", "unknown", 65535},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backlogFromText(c.text, c.release), c.backlog) << '"' << c.text << "\" on " << c.release;
    EXPECT_GT(listenBacklog(), 0);
}

}  // namespace
}  // namespace plix
