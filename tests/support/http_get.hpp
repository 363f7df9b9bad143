// A plain HTTP/1.0 GET over loopback, for tests that read the metrics
// endpoint or Prometheus's API.
#pragma once

#include <cstdint>
#include <string>

namespace plix::test {

struct httpResponse {
    int status = 0;  // 0: no response
    std::string body;
};

// GET target (a path and query) from 127.0.0.1:port; the server closes the
// connection after its response. A failure to connect gives status 0 and
// fails no test.
httpResponse httpGet(std::uint16_t port, const std::string& target);

// The value of the first sample line of text (Prometheus's text format)
// that begins with series followed by a space, e.g.
// `plix_relay_hellos_total{outcome="paired"}`; -1 if there is none.
double sampleValue(const std::string& text, const std::string& series);

}  // namespace plix::test
