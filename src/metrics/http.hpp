// The metrics endpoint's HTTP, as a pure function: the response to one
// request head. GET and HEAD of /metrics; every response closes the
// connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace plix::metrics {

// The most a request head (request line and headers) may take, its blank line included.
inline constexpr std::size_t maxRequestHead = 8192;

// The whole response to a request head (up to and including its blank
// line); body() gives the metrics text, and is called only when they are asked for.
std::string responseFor(std::string_view head, const std::function<std::string()>& body);

}  // namespace plix::metrics
