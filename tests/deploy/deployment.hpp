// Three plix-relay servers behind HAProxy on loopback, HAProxy configured by
// deploy/haproxy/render, for tests of the sharded deployment.
#pragma once

#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plix::test {

// The haproxy executable found on PATH, /usr/sbin or /usr/local/sbin; "" if none.
std::string haproxyPath();

// HAProxy as a child process in the foreground (-db), its standard output and
// error (its log included) appended to logPath. Killed with the thread that
// started it (PR_SET_PDEATHSIG), and by the destructor.
class haproxyProcess {
public:
    haproxyProcess(const std::string& exe, const std::string& configPath, const std::string& logPath);
    ~haproxyProcess();

    haproxyProcess(const haproxyProcess&) = delete;
    haproxyProcess& operator=(const haproxyProcess&) = delete;

    bool running();
    // The first log line containing needle, waiting up to timeout; "" if none.
    std::string waitForLine(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The first log line containing every one of needles, the same way.
    std::string waitForLineWithAll(const std::vector<std::string>& needles,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::string logText() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string logPath_;
};

class deployment {
public:
    // Starts relays plix-relay servers, renders the configuration for them and
    // starts HAProxy on 127.0.0.1:<free port>. On failure the test has failed
    // and ok() is false.
    explicit deployment(int relays = 3);
    ~deployment();

    bool ok() const { return haproxy_ != nullptr; }
    std::uint16_t port() const { return port_; }  // HAProxy's front
    int relays() const { return static_cast<int>(relays_.size()); }
    serverProcess& relay(int i) { return *relays_[i]; }
    std::uint16_t relayPort(int i) const { return relayPorts_[i]; }
    haproxyProcess& haproxy() { return *haproxy_; }

    void killRelay(int i);  // SIGKILL, and waits for it to end
    // How many times each relay has logged "<role> joined pair <code> from".
    std::vector<int> joins(const std::string& role, const std::string& code);
    // The one relay that has logged code's sender joining, else -1.
    int relayOf(const std::string& code);

private:
    std::string dir_;
    std::vector<std::unique_ptr<serverProcess>> relays_;
    std::vector<std::uint16_t> relayPorts_;
    std::uint16_t port_ = 0;
    std::unique_ptr<haproxyProcess> haproxy_;
};

// A deployment for each test; skips when HAProxy is not installed.
class Deployment : public ::testing::Test {
protected:
    void SetUp() override;
    std::unique_ptr<deployment> d;
};

}  // namespace plix::test
