// The lines clients send and receive, and test data, as the tests write them.
#pragma once

#include <cstdint>
#include <string>

namespace plix::test {

inline std::string hello(const std::string& role, const std::string& code, const std::string& id) {
    return R"({"role":")" + role + R"(","code":")" + code + R"(","device_id":")" + id + "\"}\n";
}

inline std::string pairedLine(const std::string& code, const std::string& peer) {
    return R"({"type":"paired","code":")" + code + R"(","peer_device_id":")" + peer + "\"}\n";
}

inline std::string errorLine(const std::string& message) {
    return R"({"type":"error","message":")" + message + "\"}\n";
}

// n reproducible bytes that differ from seed to seed.
inline std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace plix::test
