// The endpoint's responses to request heads.
#include "metrics/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plix::metrics {
namespace {

TEST(MetricsHttp, ResponsesToRequestHeads) {
    struct exchange {
        const char* head;
        const char* statusLine;
        bool hasBody;  // the metrics text follows the headers
    };
    // The rows separate the checks: a query string doesn't change the path, but a longer path such
    // as /metricsx is not a match. A request line without a version, or with one that isn't HTTP,
    // is a bad request even when its path is right.
    const exchange cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: relay\r\nAccept: text/plain\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
        {"GET /metrics?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
        {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", false},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", false},
        {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", false},
        {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
        {"GET /metrics SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
        {"\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
    };
    const std::string metricsText = "plix_relay_connections_accepted_total 3\n";
    for (const auto& c : cases) {
        // Counts the calls of the callback that supplies the metrics text.
        int asked = 0;
        const std::string r = responseFor(c.head, [&] {
            ++asked;
            return metricsText;
        });
        EXPECT_TRUE(r.starts_with(c.statusLine)) << c.head << r;
        // The blank line is part of the search, so this header must be the last one.
        EXPECT_NE(r.find("\r\nConnection: close\r\n\r\n"), std::string::npos) << c.head;
        // Compared in both directions: a response marked as having no body fails if the text
        // follows its headers.
        EXPECT_EQ(r.ends_with("\r\n\r\n" + metricsText), c.hasBody) << c.head;
        // HEAD lands here too. It still asks for the text once, because its Content-Length has to
        // be that of the body a GET would get, here 40.
        if (std::string(c.statusLine).find("200") != std::string::npos) {
            EXPECT_EQ(asked, 1);
            EXPECT_NE(r.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
            EXPECT_NE(r.find("Content-Length: " + std::to_string(metricsText.size()) + "\r\n"), std::string::npos);
        } else {
            EXPECT_EQ(asked, 0) << c.head;  // the counters are summed only for a scrape
        }
    }
}

}  // namespace
}  // namespace plix::metrics
