/*
 * Fetches a page through the blocking test client and picks a single value out of metrics text.
 */
#include "support/http_get.hpp"

#include "support/client.hpp"

#include <cstdlib>
#include <sstream>

namespace plix::test {

httpResponse httpGet(std::uint16_t port, const std::string& target) {
    client c("127.0.0.1", port, connectFailure::allowed);
    if (!c.connected()) return {};
    c.send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    // The size is only a ceiling of 64 MiB: the read ends early at end of stream.
    const std::string raw = c.readExactly(std::size_t(64) << 20);  // up to the server's close
    httpResponse r;
    const std::size_t bodyAt = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || bodyAt == std::string::npos) return r;
    // In "HTTP/1.1 200 OK" the first space is at 8, so atoi starts at "200" and stops at the next
    // space.
    r.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    r.body = raw.substr(bodyAt + 4);
    return r;
}

double sampleValue(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
            return std::strtod(line.c_str() + series.size() + 1, nullptr);
    return -1;
}

}  // namespace plix::test
