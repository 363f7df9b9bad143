// A pseudo-terminal for plix to talk to: the test types on its master side,
// plix opens the slave.
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace plix::test {

class pseudoTerminal {
public:
    pseudoTerminal() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        path_ = name;
    }
    ~pseudoTerminal() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }

    const std::string& path() const { return path_; }
    void type(std::string_view text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }
    // Reads what the terminal shows until needle has appeared since the
    // last call; false on timeout (the test then fails).
    bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (std::size_t at = shown_.find(needle, seen_); at != std::string::npos) {
                seen_ = at + needle.size();
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{master_, POLLIN, 0};
            char buffer[512];
            ssize_t n = 0;
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1 ||
                (n = ::read(master_, buffer, sizeof buffer)) <= 0) {
                ADD_FAILURE() << "the terminal never showed \"" << needle << "\"; it shows:\n" << shown_;
                return false;
            }
            shown_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // All the terminal has shown so far, without waiting for more.
    const std::string& shown() {
        pollfd p{master_, POLLIN, 0};
        char buffer[512];
        ssize_t n = 0;
        while (::poll(&p, 1, 0) == 1 && (n = ::read(master_, buffer, sizeof buffer)) > 0)
            shown_.append(buffer, static_cast<std::size_t>(n));
        return shown_;
    }

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
    std::string shown_;
    std::size_t seen_ = 0;
};

}  // namespace plix::test
