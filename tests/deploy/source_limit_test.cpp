// The per-source limit of deploy/nftables/per-source-limit.nft in front of a
// bare relay: the relay runs in a network namespace of the test's own with
// the ruleset loaded there, and two client namespaces reach it over veth
// pairs, each from addresses of its own. Needs root, ip and nft; the
// namespaces are removed again whatever happens.
#include "support/client.hpp"
#include "support/server_process.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace plix::test {
namespace {

using namespace std::chrono_literals;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The calling thread in the named network namespace while this lives; what it
// connects meanwhile stays in that namespace.
class inNamespace {
public:
    explicit inNamespace(const std::string& name)
        : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)),
          there_(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC)) {
        entered_ = home_ >= 0 && there_ >= 0 && ::setns(there_, CLONE_NEWNET) == 0;
        EXPECT_TRUE(entered_) << "cannot enter network namespace " << name << ": " << std::strerror(errno);
    }
    ~inNamespace() {
        if (entered_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();  // the rest of the tests must not run in it
        if (home_ >= 0) ::close(home_);
        if (there_ >= 0) ::close(there_);
    }
    inNamespace(const inNamespace&) = delete;
    inNamespace& operator=(const inNamespace&) = delete;

private:
    int home_;
    int there_;
    bool entered_ = false;
};

// One namespace for the relay and two for clients, each client's joined to
// the relay's by a veth pair of its own, link c for client c + 1, with an
// IPv4 and an IPv6 address at each end (documentation ranges, which exist
// only inside these namespaces).
struct vethLink {
    std::string relay4, client4, relay6, client6;
};
const vethLink links[] = {
    {"192.0.2.1", "192.0.2.2", "2001:db8:1::1", "2001:db8:1::2"},
    {"198.51.100.1", "198.51.100.2", "2001:db8:2::1", "2001:db8:2::2"},
};

class namespaces {
public:
    namespaces() : prefix_("plim" + std::to_string(::getpid())) {
        ok_ = run("ip netns add " + relay()) && run("ip netns add " + client(1)) && run("ip netns add " + client(2)) &&
              run("ip -n " + relay() + " link set lo up");
        for (int c = 1; ok_ && c <= 2; ++c) {
            const vethLink& l = links[c - 1];
            const std::string r = prefix_ + "r" + std::to_string(c), p = prefix_ + "c" + std::to_string(c);
            ok_ = run("ip -n " + relay() + " link add " + r + " type veth peer name " + p + " netns " + client(c)) &&
                  run("ip -n " + relay() + " addr add " + l.relay4 + "/24 dev " + r) &&
                  run("ip -n " + relay() + " addr add " + l.relay6 + "/64 dev " + r + " nodad") &&
                  run("ip -n " + client(c) + " addr add " + l.client4 + "/24 dev " + p) &&
                  run("ip -n " + client(c) + " addr add " + l.client6 + "/64 dev " + p + " nodad") &&
                  run("ip -n " + relay() + " link set " + r + " up") &&
                  run("ip -n " + client(c) + " link set " + p + " up");
        }
    }
    ~namespaces() {
        for (const auto& name : {relay(), client(1), client(2)}) run("ip netns delete " + name);
    }
    namespaces(const namespaces&) = delete;
    namespaces& operator=(const namespaces&) = delete;

    bool ok() const { return ok_; }
    std::string relay() const { return prefix_ + "-relay"; }
    std::string client(int c) const { return prefix_ + "-client" + std::to_string(c); }

private:
    std::string prefix_;
    bool ok_ = false;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The limit the ruleset sets, read from it: "ct count over N".
int limitOf(const std::string& ruleset) {
    std::smatch m;
    return std::regex_search(ruleset, m, std::regex(R"(ct count over (\d+))")) ? std::stoi(m[1]) : 0;
}

// One address sends hello after hello and hangs up, as if to fill the
// relay's descriptors with waiting parties that are gone: once it has as
// many as the limit, it is refused, while another address pairs as usual.
TEST(SourceLimit, AnAddressOverItsLimitIsRefusedWhileAnotherPairs) {
    if (::geteuid() != 0 || !run("command -v ip") || !run("command -v nft")) GTEST_SKIP() << "needs root, ip and nft";
    const std::string rulesetPath = PLIX_NFTABLES_DIR "/per-source-limit.nft";
    const int limit = limitOf(readFile(rulesetPath));
    ASSERT_GT(limit, 0) << rulesetPath;
    namespaces ns;
    if (!ns.ok()) GTEST_SKIP() << "cannot make network namespaces and veth pairs here";
    ASSERT_TRUE(run("ip netns exec " + ns.relay() + " nft -f " + rulesetPath));

    std::unique_ptr<serverProcess> relay;
    {
        inNamespace here(ns.relay());
        relay = std::make_unique<serverProcess>(std::vector<std::string>{"-listen", ":11883"});
    }
    ASSERT_NE(relay->waitForLine("listening on"), "");

    int code = 100000;
    for (bool v6 : {false, true}) {
        const std::string family = v6 ? "IPv6" : "IPv4";
        const std::string crowded = v6 ? links[0].relay6 : links[0].relay4, other = v6 ? links[1].relay6 : links[1].relay4;
        const std::string fromCrowded = v6 ? "from [" + links[0].client6 + "]:" : "from " + links[0].client4 + ":";
        {
            inNamespace here(ns.client(1));
            for (int i = 0; i < limit; ++i) {
                client gone(crowded, 11883);
                gone.send(hello("sender", std::to_string(code++), "gone"));
            }
            const auto joinedAll = [&] { return relay->countLines(fromCrowded) == limit; };
            EXPECT_TRUE(eventually(joinedAll)) << family << ": " << relay->countLines(fromCrowded) << " joined";
            client refused(crowded, 11883, connectFailure::allowed);
            EXPECT_FALSE(refused.connected()) << family;
            EXPECT_NE(refused.connectError().find("refused"), std::string::npos) << family << ": " << refused.connectError();
        }
        inNamespace here(ns.client(2));
        const std::string pairCode = std::to_string(code++);
        client sender(other, 11883), receiver(other, 11883);
        sender.send(hello("sender", pairCode, "s"));
        receiver.send(hello("receiver", pairCode, "r"));
        EXPECT_EQ(sender.readLine(), pairedLine(pairCode, "r")) << family;
        EXPECT_EQ(receiver.readLine(), pairedLine(pairCode, "s")) << family;
        expectRelaysBothWays(sender, receiver);
    }
    relay.reset();  // before its namespace goes
}

}  // namespace
}  // namespace plix::test
