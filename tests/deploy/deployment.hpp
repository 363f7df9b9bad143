// Three plix-relay servers behind HAProxy on loopback, HAProxy configured by
// deploy/haproxy/render, for tests of the sharded deployment. HAProxy dials
// the relays from 127.0.0.2, the one address they trust to send a PROXY
// header; clients dial from 127.0.0.1.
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

// Forks and execs args[0], a path, with standard input /dev/null
// and standard output and error appended to outPath; the child dies with the
// calling thread. -1 (and the test failed) if it cannot.
pid_t spawn(const std::vector<std::string>& args, const std::string& outPath);
// The exit status of pid, 128 + the signal that ended it, or -1 if it still
// runs after timeout (it is then killed).
int waitFor(pid_t pid, std::chrono::milliseconds timeout);

// The executable name found on PATH, /usr/sbin, /usr/local/sbin or /sbin; "" if none.
std::string toolPath(const std::string& name);
std::string haproxyPath();

// A program other than the relay as a child process (HAProxy, Prometheus), its
// standard output and error appended to logPath. Killed with the thread
// that started it (PR_SET_PDEATHSIG), and by the destructor.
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
// error (its log included) appended to logPath, inside the network namespace
// netns if one is named.
class haproxyProcess : public loggedProcess {
public:
    haproxyProcess(const std::string& exe, const std::string& configPath, const std::string& logPath,
                   const std::string& netns = "");

    // The first log line containing needle, waiting up to timeout; "" if none.
    std::string waitForLine(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The first log line containing every one of needles, the same way.
    std::string waitForLineWithAll(const std::vector<std::string>& needles,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
};

inline constexpr const char* proxyAddress = "127.0.0.2";

// The exit status of a command and its standard output and error together.
struct commandResult {
    int status = -1;
    std::string output;
};
commandResult runCommand(const std::vector<std::string>& args);

struct deploymentOptions {
    int relays = 3;
    // Further options of render; by default per-source limits that a test
    // dialing everything from 127.0.0.1 never reaches.
    std::vector<std::string> renderArgs = {"--per-source-conns", "100000", "--per-source-rate", "100000"};
    // What each relay (by its index) has in its environment beyond the test's own.
    std::function<std::vector<std::string>(int relay)> relayEnv = {};
    // Whether HAProxy checks the relays, each check a refused hello.
    bool healthChecks = true;
};

class deployment {
public:
    // Starts the plix-relay servers, renders the configuration for them and
    // starts HAProxy on 127.0.0.1:<free port>, its own metrics on another.
    // On failure the test has failed and ok() is false.
    explicit deployment(deploymentOptions options = {});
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
    // Starts relay i again on its port; false (and the test failed) if it does not start.
    bool restartRelay(int i);
    // deploy/haproxy/relays with args, on this HAProxy's runtime API.
    commandResult relaysTool(const std::vector<std::string>& args);
    // How many times each relay has logged "<role> joined pair <code> from".
    std::vector<int> joins(const std::string& role, const std::string& code);
    // The one relay that has logged code's sender joining, else -1.
    int relayOf(const std::string& code);

private:
    std::string dir_;
    std::string socket_;
    std::vector<std::unique_ptr<serverProcess>> relays_;
    std::vector<std::uint16_t> relayPorts_;
    std::vector<std::vector<std::string>> relayEnvs_;  // each relay's environment beyond the test's own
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
