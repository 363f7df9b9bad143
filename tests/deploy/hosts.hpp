// Two relays and two HAProxy fronts on hosts of their own, with senders and
// receivers on two more: each host a network namespace made by the test,
// joined by a bridge in a namespace of its own, all of them removed at the
// end. The names carry the test's pid (plix-hosts-PID-r1); nothing is made in
// the machine's own namespace. Those of a run that was killed are removed by
// the next.
//
// Addresses on 10.34.0.0/24: relays .11 and .12, fronts .21 and .22 (each
// trusted by both relays), senders .101 to .150, receivers .151 to .200, so
// that per-source limits hold for each client address as they would for
// many clients.
#pragma once

#include "deploy/deployment.hpp"
#include "support/client.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace plix::test {

// A process run inside a network namespace, its output appended to a file.
class nsProcess {
public:
    nsProcess(const std::string& netns, std::vector<std::string> args, const std::string& logPath);
    ~nsProcess();
    nsProcess(const nsProcess&) = delete;
    nsProcess& operator=(const nsProcess&) = delete;

    void kill();  // SIGKILL, and waits for it to end
    int countLines(const std::string& needle) const;
    std::string logText() const;

private:
    pid_t pid_ = -1;
    std::string logPath_;
};

enum class side { sender, receiver };

class hosts {
public:
    hosts();  // on failure the test has failed and ok() is false
    ~hosts();

    bool ok() const { return ok_; }
    static constexpr int relays = 2, fronts = 2;
    static constexpr std::uint16_t port = 11883;

    std::string relayAddress(int i) const { return "10.34.0." + std::to_string(11 + i); }
    std::string frontAddress(int i) const { return "10.34.0." + std::to_string(21 + i); }
    // The n-th client address of a side, taken in turn.
    std::string clientAddress(side s, int n) const;
    std::string netnsOf(const std::string& host) const { return tag_ + "-" + host; }

    nsProcess& relay(int i) { return *relays_[i]; }
    haproxyProcess& front(int i) { return *fronts_[i]; }
    void killRelay(int i) { relays_[i]->kill(); }
    void startRelay(int i);
    // Both fronts' logs hold line (a server's state change) at least count times.
    bool frontsLogged(const std::string& line, int count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // A client of side s dialing front f from its n-th address, made inside its host.
    client dial(side s, int n, int f);
    client dialAddress(side s, int n, const std::string& address);
    // The runtime API of front f: its answer to one command.
    std::string api(int f, const std::string& command);
    commandResult relaysTool(int f, const std::vector<std::string>& args);
    // The relay whose log shows code's sender joining last, or -1.
    int relayOf(const std::string& code);

    // Cuts front f from relay r both ways, inside f's host, and heals it.
    void cut(int f, int r);
    void heal(int f);

private:
    bool run(const std::vector<std::string>& args);
    bool addHost(const std::string& host, const std::vector<std::string>& addresses);
    void startFront(int i);

    bool ok_ = false;
    std::string tag_;
    std::string dir_;
    std::vector<std::string> made_;  // namespaces, removed at the end
    std::vector<std::unique_ptr<nsProcess>> relays_;
    std::vector<std::unique_ptr<haproxyProcess>> fronts_;
};

class Hosts : public ::testing::Test {
protected:
    void SetUp() override;
    std::unique_ptr<hosts> h;
};

}  // namespace plix::test
