/*
 * Builds an HTTP/1.1 answer as one string. responseFor checks the form of the request line, then
 * the path, then the method, so a POST to an unknown path gets 404 rather than 405.
 */
#include "metrics/http.hpp"

namespace plix::metrics {

namespace {

constexpr std::string_view metricsPath = "/metrics";
constexpr std::string_view textFormat = "text/plain; version=0.0.4; charset=utf-8";

std::string response(std::string_view status, std::string_view type, const std::string& body, bool withBody,
                     std::string_view extra = "") {
    std::string r = "HTTP/1.1 ";
    r += status;
    r += "\r\nContent-Type: ";
    r += type;
    // The length is that of the body even when HEAD leaves it out, as GET would report it.
    r += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // Whole header lines, each with its own line end, or nothing.
    r += extra;
    r += "Connection: close\r\n\r\n";
    if (withBody) r += body;
    return r;
}

std::string plain(std::string_view status, std::string_view extra = "") {
    return response(status, "text/plain; charset=utf-8", std::string(status) + "\n", true, extra);
}

}  // namespace

std::string responseFor(std::string_view head, const std::function<std::string()>& body) {
    // The request line: METHOD SP TARGET SP HTTP/x.y
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t sp1 = line.find(' ');
    // Without a first space the search is skipped, as npos + 1 would wrap to 0.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return plain("400 Bad Request");
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // A query is ignored: "/metrics?x=1" is compared as "/metrics".
    if (target.substr(0, target.find('?')) != metricsPath) return plain("404 Not Found");
    if (method != "GET" && method != "HEAD") return plain("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
    return response("200 OK", textFormat, body(), method == "GET");
}

}  // namespace plix::metrics
