// Three plix-relay servers behind HAProxy on loopback, HAProxy configured by
// deploy/haproxy/render, for tests of the sharded deployment.
#pragma once

#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plix::test {

// The haproxy executable found on PATH, /usr/sbin or /usr/local/sbin; "" if none.
std::string haproxyPath();

// A program other than the relay as a child process (HAProxy, Prometheus), its
// standard output and error appended to logPath. Killed with the thread
// that started it, and by the destructor.
class loggedProcess {
public:
    loggedProcess(const std::vector<std::string>& args, const std::string& logPath);
    ~loggedProcess();

    loggedProcess(const loggedProcess&) = delete;
    loggedProcess& operator=(const loggedProcess&) = delete;

    bool running();
    // Once running() has seen the end: the exit status, or 128 + the signal; else -1.
    int exitStatus() const { return exitStatus_; }
    std::string logText() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exitStatus_ = -1;
    std::string logPath_;
};

// HAProxy as a child process in the foreground (-db), its standard output and
// error (its log included) appended to logPath.
class haproxyProcess : public loggedProcess {
public:
    haproxyProcess(const std::string& exe, const std::string& configPath, const std::string& logPath)
        : loggedProcess({exe, "-db", "-f", configPath}, logPath) {}

    // The first log line containing needle, waiting up to timeout; "" if none.
    std::string waitForLine(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The first log line containing every one of needles, the same way.
    std::string waitForLineWithAll(const std::vector<std::string>& needles,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
};

struct deploymentOptions {
    // What each relay (by its index) has in its environment beyond the test's own.
    std::function<std::vector<std::string>(int relay)> relayEnv;
    // Whether HAProxy checks the relays, each check a refused hello.
    bool healthChecks = true;
};

class deployment {
public:
    // Starts relays plix-relay servers, renders the configuration for them and
    // starts HAProxy on 127.0.0.1:<free port>, its own metrics on another.
    // On failure the test has failed and ok() is false.
    explicit deployment(int relays = 3, deploymentOptions options = {});
    ~deployment();

    bool ok() const { return haproxy_ != nullptr; }
    std::uint16_t port() const { return port_; }  // HAProxy's front
    std::uint16_t metricsPort() const { return metricsPort_; }  // HAProxy's own metrics
    const std::string& dir() const { return dir_; }  // a temporary folder of the deployment's own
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
    std::uint16_t metricsPort_ = 0;
    std::unique_ptr<haproxyProcess> haproxy_;
};

// A deployment for each test; skips when HAProxy is not installed.
class Deployment : public ::testing::Test {
protected:
    void SetUp() override;
    std::unique_ptr<deployment> d;
};

}  // namespace plix::test
