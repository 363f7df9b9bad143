/*
 * Builds a small network from namespaces, runs relays and HAProxy fronts in it, and gives tests
 * the means to dial, query and break it. The constructor works in a fixed order: bridge, hosts,
 * relays, fronts, then polling until the fronts see each other and the relays. ok_ turns true only
 * at its end, so an early return leaves it false, while made_ tells the destructor which
 * namespaces to delete. Commands enter a namespace through ip, whereas the test's own TCP clients
 * are created on a short-lived thread that has entered it.
 */
#include "deploy/hosts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

constexpr const char* subnet = "/24";
// Senders end at 101 + 49 = 150 and receivers start at 151, so a larger value would make the two
// address ranges overlap.
constexpr int clientsPerSide = 50;
constexpr std::uint16_t peersPort = 11890;
constexpr const char* tagPrefix = "plix-hosts-";  // then the test's pid and the host

// A file that cannot be opened reads as empty text, so polling a log before it exists just counts
// zero lines.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts matches that do not overlap. The needle must not be empty, because the search moves on by
// its length.
int countIn(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Runs f on a thread of its own that has entered the network namespace netns.
template <class F>
void inNetns(const std::string& netns, F&& f) {
    // setns moves only the calling thread, so the caller stays in its own namespace. A socket
    // keeps the namespace it was created in, so one opened by f stays usable after this thread
    // ends. The join below is what makes capturing by reference valid.
    std::thread t([&] {
        const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "cannot enter " << netns << ": " << std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        f();
    });
    t.join();
}

}  // namespace

nsProcess::nsProcess(const std::string& netns, std::vector<std::string> args, const std::string& logPath)
    : logPath_(logPath) {
    // ip netns exec replaces itself with the command, as env does for a relay, so the signal in
    // kill() reaches the program itself and not a wrapper.
    args.insert(args.begin(), {toolPath("ip"), "netns", "exec", netns});
    pid_ = spawn(args, logPath);
}

nsProcess::~nsProcess() { kill(); }

void nsProcess::kill() {
    // Makes a second call harmless, as when a test kills a relay and the destructor follows.
    // Without it, ::kill with -1 would signal every process the test may signal, and it runs as
    // root.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int nsProcess::countLines(const std::string& needle) const { return countIn(logText(), needle); }
std::string nsProcess::logText() const { return readAll(logPath_); }

namespace {

// Namespaces that an earlier run left behind when it was killed: those of
// tagPrefix and a pid that no longer runs.
void removeStaleNamespaces() {
    // Names are gathered first and deleted afterwards, so the directory does not change while it
    // is being iterated.
    std::vector<std::string> stale;
    std::error_code ec;
    // With ec passed, a missing /run/netns gives an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(tagPrefix)) continue;
        // atol stops at the first character that is not a digit, so plix-hosts-4711-r1 gives 4711.
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(tagPrefix)));
        // Signal 0 only tests whether the pid exists. ESRCH alone means it is gone; another error
        // such as EPERM means a live process, whose namespaces must stay.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    for (const auto& name : stale) runCommand({toolPath("ip"), "netns", "delete", name});
}

}  // namespace

hosts::hosts() : tag_(tagPrefix + std::to_string(::getpid())) {
    removeStaleNamespaces();
    dir_ = ::testing::TempDir() + tag_;
    std::filesystem::create_directories(dir_);
    const std::string hub = netnsOf("hub");
    if (!run({toolPath("ip"), "netns", "add", hub})) return;
    // Recorded only once the add has succeeded, so the destructor does not try to delete a
    // namespace that was never made.
    made_.push_back(hub);
    if (!run({toolPath("ip"), "-n", hub, "link", "add", "br0", "type", "bridge"}) ||
        !run({toolPath("ip"), "-n", hub, "link", "set", "br0", "up"}))
        return;
    std::vector<std::string> senders, receivers;
    for (int n = 0; n < clientsPerSide; ++n) {
        senders.push_back(clientAddress(side::sender, n));
        receivers.push_back(clientAddress(side::receiver, n));
    }
    if (!addHost("r1", {relayAddress(0)}) || !addHost("r2", {relayAddress(1)}) || !addHost("f1", {frontAddress(0)}) ||
        !addHost("f2", {frontAddress(1)}) || !addHost("s", senders) || !addHost("c", receivers))
        return;
    for (int i = 0; i < relays; ++i) {
        // startRelay assigns to relays_[i], so the slot must exist first.
        relays_.push_back(nullptr);
        startRelay(i);
    }
    // startFront appends to fronts_, so calling it in index order is what makes front(i) match
    // host f1, f2.
    for (int i = 0; i < fronts; ++i) startFront(i);
    // Up once both fronts see both relays answer their checks, and each has
    // its session with the other for the pins.
    for (int f = 0; f < fronts; ++f) {
        // api() returns an empty string while the front's socket is not answering yet, which
        // simply counts as another failed try.
        if (!eventually(
                [&] {
                    return api(f, "show peers").find("(remote") != std::string::npos &&
                           api(f, "show peers").find("status=ESTA") != std::string::npos;
                },
                15s)) {
            ADD_FAILURE() << "front " << f + 1 << " has no session with its peer:\n" << api(f, "show peers");
            return;
        }
        const bool up = eventually(
            [&] {
                const auto shown = relaysTool(f, {"show"}).output;
                return countIn(shown, " UP ") == relays;
            },
            15s);
        if (!up) {
            ADD_FAILURE() << "front " << f + 1 << " does not see both relays up:\n"
                          << relaysTool(f, {"show"}).output << front(f).logText();
            return;
        }
    }
    ok_ = true;
}

hosts::~hosts() {
    // Processes go before namespaces, since a network namespace whose name is deleted lives on
    // while a process is still in it. The reverse order below then removes the hub, made first,
    // last.
    fronts_.clear();
    relays_.clear();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) run({toolPath("ip"), "netns", "delete", *it});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string hosts::clientAddress(side s, int n) const {
    return "10.34.0." + std::to_string((s == side::sender ? 101 : 151) + n % clientsPerSide);
}

// Reports the failure itself, with the command and its output, so callers only need to stop.
bool hosts::run(const std::vector<std::string>& args) {
    const auto result = runCommand(args);
    if (result.status == 0) return true;
    std::string line;
    for (const auto& a : args) line += a + " ";
    ADD_FAILURE() << line << "failed (" << result.status << "): " << result.output;
    return false;
}

// A namespace for host, with a veth pair from the hub's bridge, its
// addresses on the far end.
bool hosts::addHost(const std::string& host, const std::vector<std::string>& addresses) {
    const std::string ns = netnsOf(host), hub = netnsOf("hub"), ip = toolPath("ip");
    if (!run({ip, "netns", "add", ns})) return false;
    made_.push_back(ns);
    // The hub's end of the pair carries the host's name, so that name must be unique and short
    // enough for an interface; the other end is created directly inside the new namespace as eth0.
    if (!run({ip, "-n", hub, "link", "add", host, "type", "veth", "peer", "name", "eth0", "netns", ns}) ||
        !run({ip, "-n", hub, "link", "set", host, "master", "br0", "up"}) ||
        !run({ip, "-n", ns, "link", "set", "lo", "up"}) || !run({ip, "-n", ns, "link", "set", "eth0", "up"}))
        return false;
    // The /24 puts every host on the same link, so they reach each other through the bridge
    // without added routes.
    for (const auto& a : addresses)
        if (!run({ip, "-n", ns, "addr", "add", a + subnet, "dev", "eth0", "nodad"})) return false;
    return true;
}

void hosts::startRelay(int i) {
    const std::string host = "r" + std::to_string(i + 1);
    // The new process starts before the assignment destroys the old nsProcess, so a relay being
    // restarted must already have been killed or it would still hold the address and port.
    relays_[i] = std::make_unique<nsProcess>(
        netnsOf(host),
        std::vector<std::string>{"/usr/bin/env",
                                 "PLIX_RELAY_TRUSTED_PROXIES=" + frontAddress(0) + "," + frontAddress(1),
                                 PLIX_RELAY_BIN, "-listen", relayAddress(i) + ":" + std::to_string(port)},
        dir_ + "/" + host + ".log");
    const std::string started = "plix-relay listening on " + relayAddress(i);
    if (!eventually([&] { return relays_[i]->countLines(started) > 0; }, 10s))
        ADD_FAILURE() << host << " did not start:\n" << relays_[i]->logText();
}

void hosts::startFront(int i) {
    const std::string name = "f" + std::to_string(i + 1), config = dir_ + "/" + name + ".cfg";
    std::vector<std::string> args = {"/bin/bash",      PLIX_DEPLOY_DIR "/render",
                                     "--bind",         frontAddress(i) + ":" + std::to_string(port),
                                     "--lua",          PLIX_DEPLOY_DIR "/plix_code.lua",
                                     "--maxconn",      "4000",
                                     "--stats-socket", dir_ + "/" + name + ".sock",
                                     "--local-peer",   name};
    // The list includes this front as well: HAProxy finds itself among the peers by the name given
    // as --local-peer.
    for (int f = 0; f < fronts; ++f)
        args.insert(args.end(),
                    {"--peer", "f" + std::to_string(f + 1) + "=" + frontAddress(f) + ":" + std::to_string(peersPort)});
    // The tests rely on this order: index 1 here is the server they call relay2 and drain as 2.
    for (int r = 0; r < relays; ++r) args.push_back(relayAddress(r) + ":" + std::to_string(port));
    const auto rendered = runCommand(args);
    if (rendered.status != 0) {
        ADD_FAILURE() << "render failed: " << rendered.output;
        return;
    }
    // The temporary stream closes at the end of this statement, so the config is fully written
    // before HAProxy reads it.
    std::ofstream(config) << rendered.output;
    fronts_.push_back(
        std::make_unique<haproxyProcess>(haproxyPath(), config, dir_ + "/" + name + ".log", netnsOf(name)));
}

// Counts over the whole log, so a change logged earlier also satisfies it; waiting for a second
// occurrence needs count 2.
bool hosts::frontsLogged(const std::string& line, int count, std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            return std::all_of(fronts_.begin(), fronts_.end(),
                               [&](auto& f) { return countIn(f->logText(), line) >= count; });
        },
        timeout);
}

client hosts::dial(side s, int n, int f) { return dialAddress(s, n, frontAddress(f)); }

client hosts::dialAddress(side s, int n, const std::string& address) {
    // Filled in on the other thread, and left empty if the namespace could not be entered, because
    // then the function is not run.
    std::optional<client> c;
    inNetns(netnsOf(s == side::sender ? "s" : "c"),
            [&] { c.emplace(address, port, connectFailure::allowed, 5s, clientAddress(s, n)); });
    if (!c) c.emplace("", 0, connectFailure::allowed);  // not connected
    return std::move(*c);
}

std::string hosts::api(int f, const std::string& command) {
    const std::string path = dir_ + "/f" + std::to_string(f + 1) + ".sock";
    // A Unix socket with a path is found through the file system, so the test can connect without
    // entering the front's network namespace.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    std::string answer;
    // HAProxy closes the connection after answering a command sent this way, so reading to the end
    // collects the whole answer. If connecting or sending fails, the answer stays empty.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && sendAll(fd, command + "\n")) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Unlike run(), leaves a nonzero status for the caller to judge.
commandResult hosts::relaysTool(int f, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"/bin/bash", PLIX_DEPLOY_DIR "/relays", "--socket",
                                        dir_ + "/f" + std::to_string(f + 1) + ".sock"};
    command.insert(command.end(), args.begin(), args.end());
    return runCommand(command);
}

int hosts::relayOf(const std::string& code) {
    int found = -1;
    std::size_t last = 0;
    for (int r = 0; r < relays; ++r) {
        const std::string log = relays_[r]->logText();
        // The " from " after the code keeps a code from matching a longer one that begins with it.
        const auto at = log.rfind("sender joined pair " + code + " from ");
        if (at != std::string::npos && (found < 0 || at > last)) found = r, last = at;
    }
    return found;
}

void hosts::cut(int f, int r) {
    const std::string ns = netnsOf("f" + std::to_string(f + 1)), nft = toolPath("nft");
    // The front terminates its connections itself, so the input and output hooks cover both
    // directions. Packets are dropped, not rejected, so the front meets silence and has to time
    // out, as with a real network cut.
    const std::string rules =
        "table inet plixcut {\n"
        "  chain in { type filter hook input priority 0; ip saddr " +
        relayAddress(r) +
        " drop; }\n"
        "  chain out { type filter hook output priority 0; ip daddr " +
        relayAddress(r) + " drop; }\n}\n";
    const std::string file = dir_ + "/cut.nft";
    std::ofstream(file) << rules;
    run({toolPath("ip"), "netns", "exec", ns, nft, "-f", file});
}

// Deletes the whole table, so it lifts every cut made on this front at once. With no cut in place
// nft fails, and run() then fails the test.
void hosts::heal(int f) {
    run({toolPath("ip"), "netns", "exec", netnsOf("f" + std::to_string(f + 1)), toolPath("nft"), "delete", "table",
         "inet", "plixcut"});
}

void Hosts::SetUp() {
    // A skip here also skips the test body, so h is not used while still null.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* tool : {"haproxy", "ip", "nft", "socat"})
        if (toolPath(tool).empty())
            GTEST_SKIP() << tool << " is not installed (apt-get install haproxy iproute2 nftables socat)";
    h = std::make_unique<hosts>();
    // A fatal failure in SetUp keeps the test body from running on a half-built network.
    ASSERT_TRUE(h->ok());
}

}  // namespace plix::test
