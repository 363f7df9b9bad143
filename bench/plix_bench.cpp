// plix-bench: the load generator of bench/run. It measures a running
// plix-relay, and the peers it is compared with, against a direct loopback
// connection and writes records, and turns records into a table, JSON or a
// chart; it also draws bench/client's chart. See
// README.md, "Benchmarks".
#include "report.hpp"
#include "scenarios.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace plix::bench {

namespace {

constexpr const char* usageText =
    "usage:\n"
    "  plix-bench run [--relay 127.0.0.1:PORT --pid PID] [--peer NAME,KIND,ADDRESSES,PID]...\n"
    "                 [--sink ADDRESSES] [--scenarios LIST] [--reps N] [--size BYTES]\n"
    "                 [--parallel N] [--client-threads N] [--pairings N] [--burst N] [--hold N]\n"
    "                 [--timeout SECONDS]\n"
    "  plix-bench report [--json] [--svg FILE] [RECORD-FILE...]\n"
    "  plix-bench chart SVG-FILE [BARS-FILE...]\n"
    "  plix-bench free-port [N]\n"
    "--relay is the relay under test (the column \"relay\"); each --peer is another column:\n"
    "  KIND relay, a relay of this protocol, or proxy, a TCP proxy that forwards every\n"
    "  connection to the bench's own listener on --sink; every scenario but a memory one\n"
    "  also runs direct, with no server\n"
    "ADDRESSES: 127.0.0.1:PORT, or several joined by +: a proxy needs one address per\n"
    "  client thread, the i-th forwarding to the i-th sink\n"
    "--client-threads: threads that share (c)'s pairs, each with its own epoll set (default 1)\n"
    "report --svg also writes the throughput and pairing figures as a bar chart to FILE\n"
    "chart draws the bars of BARS-FILE (or standard input) into SVG-FILE: lines of\n"
    "  T<tab>TITLE, P<tab>PANEL<tab>AXIS and B<tab>GROUP<tab>SERIES<tab>VALUE\n"
    "free-port prints N (default 1) distinct free loopback ports, one per line\n"
    "scenarios: stream both parallel pairing burst (default: all five), mem-paired, mem-waiting\n"
    "  (a memory scenario must run alone, with one server, started for it; mem-waiting\n"
    "  needs a relay)\n"
    "BYTES may end in K, M or G (powers of 1024)\n";

// Exit status 2 tells a refused command line or unreadable input from status 1, which stands for a
// scenario, report or output that failed. Callers return this value straight away, so the message
// and the status stay together.
int usage(const std::string& why) {
    std::fprintf(stderr, "plix-bench: %s\n%s", why.c_str(), usageText);
    return 2;
}

// Lifts the soft limit on open files to the hard one, which takes no privilege. Failure is ignored
// and the run goes on with the limit it has. A common soft limit of 1024 is far below the 9000
// that --burst and --hold accept.
void raiseOpenFilesLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Reads a decimal number and an optional unit that must match exactly, so "64K" and "64KiB" both
// give 64 << 10 = 65536, while "64k" or "64 K" is refused. Bad input gives nothing, which leaves
// the message to the caller.
std::optional<std::uint64_t> parseSize(const std::string& s) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // No digits leave end at the start. A leading minus must be caught apart, since strtoull takes
    // "-1" and wraps it to the largest value.
    if (end == s.c_str() || s[0] == '-') return std::nullopt;
    const std::string unit(end);
    int shift = 0;
    if (unit == "K" || unit == "KiB")
        shift = 10;
    else if (unit == "M" || unit == "MiB")
        shift = 20;
    else if (unit == "G" || unit == "GiB")
        shift = 30;
    else if (!unit.empty())
        return std::nullopt;
    // Tested before the shift, which would silently drop the high bits: with K the largest number
    // that fits is 2^54 - 1.
    if (v > (~0ULL >> shift)) return std::nullopt;
    return static_cast<std::uint64_t>(v) << shift;
}

// Both bounds are included, and lo must not be negative, since the cast would turn it into a huge
// one. Going through parseSize lets counts carry units too, so "1K" is 1024. hi is an int, so the
// value fits the final cast.
std::optional<int> parseCount(const std::string& s, int lo, int hi) {
    auto v = parseSize(s);
    if (!v || *v < static_cast<std::uint64_t>(lo) || *v > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<int>(*v);
}

// Loopback IPv4 only: the bench never sends its load off the machine.
std::optional<sockaddr_in> parseLoopback(const std::string& s) {
    const auto colon = s.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    auto port = parseCount(s.substr(colon + 1), 1, 65535);
    if (!port || inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
    if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    a.sin_port = htons(static_cast<std::uint16_t>(*port));
    return a;
}

// Empty items are dropped: "a,,b" gives two items and "," none. parsePeer counts on this to refuse
// a peer with one of its four fields empty, whose list comes out shorter.
std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

// 127.0.0.1:PORT[+127.0.0.1:PORT...]
std::optional<std::vector<sockaddr_in>> parseLoopbacks(const std::string& s) {
    std::vector<sockaddr_in> out;
    std::size_t from = 0;
    // Each pass parses the piece up to the next + or the end. A leading, trailing or doubled +
    // makes an empty piece, which parseLoopback refuses, so a returned list has at least one
    // address.
    for (;;) {
        const auto plus = s.find('+', from);
        auto a = parseLoopback(s.substr(from, plus == std::string::npos ? std::string::npos : plus - from));
        if (!a) return std::nullopt;
        out.push_back(*a);
        if (plus == std::string::npos) return out;
        from = plus + 1;
    }
}

// NAME,KIND,ADDRESSES,PID
std::optional<target> parsePeer(const std::string& s) {
    const auto f = splitList(s);
    // relay and direct are the names runCommand gives its own columns, so a peer can't take them.
    // The name later becomes part of a "kind." setting key and a table column.
    if (f.size() != 4 || f[0] == "relay" || f[0] == "direct" ||
        f[0].find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        return std::nullopt;
    target t;
    t.name = f[0];
    if (f[1] == "relay")
        t.kind = mode::relay;
    else if (f[1] == "proxy")
        t.kind = mode::proxy;
    else
        return std::nullopt;
    auto addrs = parseLoopbacks(f[2]);
    auto pid = parseCount(f[3], 1, 1 << 30);
    if (!addrs || !pid || (t.kind == mode::relay && addrs->size() != 1)) return std::nullopt;
    t.addrs = *addrs;
    t.pid = *pid;
    return t;
}

// The ports are held bound until all are chosen, so that they differ.
int freePorts(int n) {
    std::vector<int> fds;
    int status = 0;
    for (int i = 0; i < n && status == 0; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is left at 0, so bind lets the kernel choose a free one and getsockname
        // overwrites a with the choice.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::perror("plix-bench: free-port");
            status = 1;
        } else {
            std::printf("%u\n", ntohs(a.sin_port));
        }
        if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    return status;
}

// Reads every option first, then checks how they fit together, so their order on the command line
// doesn't matter. Records go to stdout only once the checks have passed. Gives 0 when each
// scenario succeeded, 1 when one failed and 2 for a usage error.
int runCommand(const std::vector<std::string>& args) {
    settings s;
    // The default is the first five entries of scenarioNames, so the order of that list matters:
    // the memory scenarios, which must run alone, have to come after them.
    std::vector<std::string> scenarios(scenarioNames.begin(), scenarioNames.begin() + 5);
    target relay{"relay", mode::relay, {}, 0};
    std::vector<target> peers;
    bool haveRelay = false, haveSink = false;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& key = args[i];
        if (i + 1 >= args.size()) return usage(key + " needs a value");
        const std::string& value = args[i + 1];
        auto need = [&](std::optional<int> v, int& into) {
            if (v) into = *v;
            return v.has_value();
        };
        bool ok = true;
        if (key == "--relay") {
            auto a = parseLoopback(value);
            if ((ok = a.has_value())) relay.addrs = {*a}, haveRelay = true;
        } else if (key == "--pid") {
            int pid = 0;
            ok = need(parseCount(value, 1, 1 << 30), pid);
            relay.pid = pid;
        } else if (key == "--peer") {
            auto t = parsePeer(value);
            if ((ok = t.has_value())) peers.push_back(*t);
        } else if (key == "--sink") {
            auto a = parseLoopbacks(value);
            if ((ok = a.has_value())) s.sinks = *a, haveSink = true;
        } else if (key == "--scenarios") {
            scenarios = splitList(value);
            for (const auto& n : scenarios)
                if (std::find(scenarioNames.begin(), scenarioNames.end(), n) == scenarioNames.end())
                    return usage("no scenario named " + n);
            // A value such as "," gives an empty list, which must be refused here because
            // scenarios.front() is read further down.
            ok = !scenarios.empty();
        } else if (key == "--size") {
            auto v = parseSize(value);
            if ((ok = v && *v >= (std::uint64_t{1} << 16))) s.size = *v;
        } else if (key == "--reps") {
            ok = need(parseCount(value, 1, 1000), s.reps);
        } else if (key == "--parallel") {
            ok = need(parseCount(value, 1, 4000), s.parallel);
        } else if (key == "--client-threads") {
            ok = need(parseCount(value, 1, 64), s.clientThreads);
        } else if (key == "--pairings") {
            ok = need(parseCount(value, 1, 1000000), s.pairings);
        } else if (key == "--burst") {
            ok = need(parseCount(value, 1, 9000), s.burst);
        } else if (key == "--hold") {
            ok = need(parseCount(value, 1, 9000), s.hold);
        } else if (key == "--timeout") {
            int t = 0;
            ok = need(parseCount(value, 1, 86400), t);
            s.timeout = std::chrono::seconds(t);
        } else {
            return usage("unknown option " + key);
        }
        if (!ok) return usage("bad value for " + key + ": " + value);
    }
    // A pid of 0 means --pid was not given, since parseCount takes it from 1. The two sides differ
    // when just one of the options is present.
    if (haveRelay != (relay.pid != 0)) return usage("--relay and --pid go together");
    if (haveRelay) s.targets.push_back(relay);
    // Has to precede the proxy check below, which asks for an address per thread that will run:
    // --parallel 2 with --client-threads 8 leaves 2 threads.
    s.clientThreads = std::min(s.clientThreads, s.parallel);  // no thread without a pair of (c)
    for (const target& p : peers) {
        // Figures are stored under the column's name, so two columns of one name would merge their
        // repetitions.
        if (std::any_of(s.targets.begin(), s.targets.end(), [&](const target& t) { return t.name == p.name; }))
            return usage("two columns named " + p.name);
        if (p.kind == mode::proxy && (!haveSink || p.addrs.size() != s.sinks.size()))
            return usage("a proxy peer needs --sink, with as many addresses as the proxy has");
        if (p.kind == mode::proxy && p.addrs.size() < static_cast<std::size_t>(s.clientThreads))
            return usage(p.name + " needs an address and a sink for each of the " + std::to_string(s.clientThreads) +
                         " client threads");
        s.targets.push_back(p);
    }
    if (s.targets.empty()) return usage("run needs --relay and --pid, or a --peer");
    const bool memory = std::any_of(scenarios.begin(), scenarios.end(), isMemoryScenario);
    if (memory && (scenarios.size() > 1 || s.targets.size() > 1))
        return usage("a memory scenario must run alone, with one server, started for it");
    if (memory && scenarios.front() == "mem-waiting" && s.targets.front().kind != mode::relay)
        return usage("mem-waiting needs a relay");
    // Added after the checks above, where direct would count as a second server. A memory run goes
    // without it.
    if (!memory) s.targets.push_back(target{"direct", mode::direct, {}, 0});
    if (s.size / static_cast<std::uint64_t>(s.parallel) == 0) return usage("--size is too small for --parallel");

    raiseOpenFilesLimit();
    recorder out(stdout);
    out.setting("reps", std::to_string(s.reps));
    out.setting("size_bytes", std::to_string(s.size));
    out.setting("parallel_pairs", std::to_string(s.parallel));
    out.setting("client_threads", std::to_string(s.clientThreads));
    out.setting("pairings", std::to_string(s.pairings));
    out.setting("burst", std::to_string(s.burst));
    out.setting("hold", std::to_string(s.hold));
    out.setting("timeout_s", std::to_string(s.timeout.count()));
    out.setting("cores", std::to_string(std::thread::hardware_concurrency()));
    // columnsOf lists a column from its kind setting even when it has no figure, and printTable
    // uses the kind to find the proxies.
    for (const target& t : s.targets)
        out.setting("kind." + t.name, t.kind == mode::relay ? "relay" : t.kind == mode::proxy ? "proxy" : "direct");

    benchRun bench(s, out);
    bool allOk = true;
    // bench.run stands left of &&, so the scenarios after a failed one still run.
    for (const auto& name : scenarios) allOk = bench.run(name) && allOk;
    return allOk ? 0 : 1;
}

// Writes the chart to `path`, saying so when it cannot.
bool writeChart(const chart& c, const std::string& path) {
    if (writeSvg(c, path)) return true;
    std::fprintf(stderr, "plix-bench: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

// Records from the files add up in one results, so figures of the same metric and column from
// several runs count as repetitions of one. The status is 1 when a record tells of a failed
// scenario or the chart could not be written, even though the report was printed; a missed goal
// leaves it at 0.
int reportCommand(const std::vector<std::string>& args) {
    bool json = false;
    std::optional<std::string> svg;
    results r;
    bool anyFile = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json") {
            json = true;
            continue;
        }
        if (args[i] == "--svg") {
            if (++i == args.size()) return usage("--svg takes a file");
            svg = args[i];
            continue;
        }
        std::ifstream in(args[i]);
        if (!in) return usage("cannot read " + args[i]);
        readRecords(in, r);
        anyFile = true;
    }
    if (!anyFile) readRecords(std::cin, r);
    json ? printJson(r, stdout) : printTable(r, stdout);
    const bool drawn = !svg || writeChart(chartOf(r), *svg);
    return r.errors.empty() && drawn ? 0 : 1;
}

int chartCommand(const std::vector<std::string>& args) {
    if (args.empty()) return usage("chart takes the SVG file to write");
    chart c;
    bool allRead = true;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::ifstream in(args[i]);
        if (!in) return usage("cannot read " + args[i]);
        allRead = readChart(in, c) && allRead;
    }
    if (args.size() == 1) allRead = readChart(std::cin, c);
    if (!allRead) return usage("a line of the bars is none of T, P and B with their fields");
    return writeChart(c, args[0]) ? 0 : 1;
}

}  // namespace

}  // namespace plix::bench

int main(int argc, char** argv) {
    using namespace plix::bench;
    // Without this, writing to a socket or pipe whose other end has closed would kill the process;
    // now the write fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // The arguments after the command. With no command argc is 1, both ends of the range are argv
    // + 1 and the vector is empty.
    std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "run") return runCommand(args);
    if (command == "report") return reportCommand(args);
    if (command == "chart") return chartCommand(args);
    if (command == "free-port" && args.size() <= 1) {
        const auto n = args.empty() ? std::optional<int>(1) : parseCount(args[0], 1, 1000);
        if (!n) return usage("free-port takes a count from 1 to 1000");
        return freePorts(*n);
    }
    if (command == "-h" || command == "--help") {
        std::fputs(usageText, stdout);
        return 0;
    }
    return usage(command.empty() ? "no command" : "unknown command " + command);
}
