// The metrics endpoint: Prometheus's text format at /metrics, served on an
// address taken by the listen address's rules, by a thread of its own, so
// that a scrape takes no time from the event loops. At most maxScrapes
// connections at once, each of them closed after its one response or after
// scrapeTimeout.
#pragma once

#include <asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace plix::metrics {

inline constexpr int maxScrapes = 8;
inline constexpr auto scrapeTimeout = std::chrono::seconds(10);

class endpoint {
public:
    endpoint() = default;
    ~endpoint();
    endpoint(const endpoint&) = delete;
    endpoint& operator=(const endpoint&) = delete;

    // Serves /metrics on addr ("host:port"), opened as the listener opens
    // its own address; the error text of a failure, as the listener words
    // it, or "".
    std::string open(const std::string& addr);

private:
    int active_ = 0;  // connections being served; touched only on the endpoint's thread
    asio::io_context ioc_{1};
    std::thread thread_;
};

}  // namespace plix::metrics
