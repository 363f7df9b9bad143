// The lines clients send and receive, and test data, as the tests write them,
// a socket's way of sending them whole, and a bounded wait for a condition.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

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

// Sends all of bytes on the socket fd; false once a send fails or sends nothing.
inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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

// Polls until done() holds or timeout passes; the last value of done().
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace plix::test
