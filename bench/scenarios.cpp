#include "scenarios.hpp"

#include "procstat.hpp"

#include <sys/resource.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <thread>

namespace plix::bench {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t pairingWindow = 100;  // pairings in flight while filling the server
constexpr std::uint64_t memoryProbeBytes = 4096;  // sent each way through every held pair
constexpr auto idleLimit = 5s;

double seconds(benchClock::duration d) { return std::chrono::duration<double>(d).count(); }

double ownCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// Nearest rank.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

__attribute__((format(printf, 1, 2))) void progress(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fflush(stderr);
}

// Starts pairs, at most `window` of them unpaired at a time, until n are paired.
bool pairAll(driver& d, std::size_t n, std::size_t window, benchClock::time_point deadline) {
    std::size_t started = 0;
    while (d.pairedCount() < n) {
        while (started < n && started - d.pairedCount() < window) {
            d.start(d.addPair());
            ++started;
        }
        const std::size_t before = d.pairedCount();
        if (!d.runUntil([&] { return d.pairedCount() > before; }, deadline)) return false;
    }
    return true;
}

// The server's memory once it has stopped changing: two equal readings 100 ms
// apart, or the last of 30.
std::optional<memoryUse> settledMemory(pid_t pid) {
    auto last = readMemory(pid);
    for (int i = 0; i < 30 && last; ++i) {
        std::this_thread::sleep_for(100ms);
        auto now = readMemory(pid);
        if (now && now->rssKiB == last->rssKiB && now->pssKiB == last->pssKiB) return now;
        last = now;
    }
    return last;
}

}  // namespace

const std::vector<std::string> scenarioNames = {"stream", "both",       "parallel",   "pairing",
                                                "burst",  "mem-paired", "mem-waiting"};

bool isMemoryScenario(const std::string& name) { return name.rfind("mem-", 0) == 0; }

benchRun::benchRun(const settings& s, recorder& out) : s_(s), out_(out) {
    for (const target& t : s.targets)
        if (t.pid) idleSockets_[t.pid] = countSockets(t.pid).value_or(0);
}

bool benchRun::run(const std::string& name) {
    const bool ok = dispatch(name);
    if (!ok)
        for (const target& t : s_.targets) waitServerIdle(t);  // the failed run's ends are closed by now
    return ok;
}

bool benchRun::dispatch(const std::string& name) {
    if (name == "stream") return flow(name, 1, s_.size, 0);
    if (name == "both") return flow(name, 1, s_.size / 2, s_.size / 2);
    if (name == "parallel") return flow(name, s_.parallel, s_.size / static_cast<std::uint64_t>(s_.parallel), 0);
    if (name == "pairing") return pairingOneAtATime();
    if (name == "burst") return pairingBurst();
    if (name == "mem-paired") return memoryPaired();
    if (name == "mem-waiting") return memoryWaiting();
    return failed(name, "no such scenario");
}

// Round rep takes the servers one place further on than the round before,
// direct last. A fixed order would favour some columns: on a virtual machine
// the server that runs first in a round, right after direct has kept one core
// busy alone, moves measurably less than the same binary run later. Rotated,
// each server has each place, and follows direct, equally often over as many
// rounds as there are servers.
std::vector<std::reference_wrapper<const target>> benchRun::roundOrder(int rep) const {
    std::vector<std::reference_wrapper<const target>> servers, order;
    for (const target& t : s_.targets)
        if (t.kind != mode::direct) servers.emplace_back(t);
    for (std::size_t i = 0; i < servers.size(); ++i)
        order.push_back(servers[(i + static_cast<std::size_t>(rep - 1)) % servers.size()]);
    for (const target& t : s_.targets)
        if (t.kind == mode::direct) order.emplace_back(t);
    return order;
}

bool benchRun::failed(const std::string& name, const std::string& what) {
    progress("%s: FAILED: %s\n", name.c_str(), what.c_str());
    out_.error(name, what);
    return false;
}

// Once the bench has closed its ends the relay ends and the server closes its
// own; the next run starts when the server's sockets are back to the idle
// count. A server that keeps them fails the scenario. Direct has no server.
bool benchRun::waitServerIdle(const target& t) {
    if (!t.pid) return true;
    const auto deadline = benchClock::now() + idleLimit;
    std::optional<int> n;
    while (benchClock::now() < deadline) {
        n = countSockets(t.pid);
        if (!n || *n <= idleSockets_[t.pid]) return true;
        std::this_thread::sleep_for(5ms);
    }
    lastHeld_ = n ? *n - idleSockets_[t.pid] : 0;
    return false;
}

bool benchRun::notIdle(const std::string& name, const target& t) {
    return failed(name, t.name + ": still held " + std::to_string(lastHeld_) + " connections " +
                            std::to_string(idleLimit.count()) + " s after the bench had closed all of its own");
}

// Pairs all first, then times from the start of sending until every end has
// sent and received all its bytes. The pairs are split between the client
// threads, each driving its share with a driver of its own; one that fails
// stops the others. The server's CPU time is counted from the start of
// sending until it has closed the pair's connections.
bool benchRun::flow(const std::string& name, int pairs, std::uint64_t perPairOut, std::uint64_t perPairBack) {
    const auto n = static_cast<std::size_t>(pairs);
    const std::size_t threads = std::min(n, static_cast<std::size_t>(s_.clientThreads));
    const double bytes = static_cast<double>(perPairOut + perPairBack) * pairs;
    for (int rep = 1; rep <= s_.reps; ++rep) {
        for (const target& t : roundOrder(rep)) {
            const auto deadline = benchClock::now() + s_.timeout;
            std::vector<std::unique_ptr<driver>> drivers;
            for (std::size_t i = 0; i < threads; ++i) {
                driver& d = *drivers.emplace_back(std::make_unique<driver>(t.kind, t.addrFor(i), sinkFor(i)));
                if (!d.failure().empty()) return failed(name, t.name + ": " + d.failure());
                const std::size_t share = n / threads + (i < n % threads ? 1 : 0);
                if (!pairAll(d, share, share, deadline)) return failed(name, t.name + ", pairing: " + d.failure());
            }

            const auto serverCpu0 = t.pid ? readCpuSeconds(t.pid) : std::nullopt;
            const double ownCpu0 = ownCpuSeconds();
            const auto t0 = benchClock::now();
            std::atomic<bool> stop{false};
            auto drive = [&](driver& d) {
                for (auto& p : d.pairs()) d.startSending(*p, perPairOut, perPairBack);
                const std::size_t ends = 2 * d.pairs().size();
                if (!d.runUntil([&] { return d.completeEnds() == ends || stop; }, deadline)) stop = true;
            };
            {
                std::vector<std::jthread> others;
                for (std::size_t i = 1; i < threads; ++i) others.emplace_back(drive, std::ref(*drivers[i]));
                drive(*drivers[0]);
            }
            const double wall = seconds(benchClock::now() - t0);
            const double ownCpu = ownCpuSeconds() - ownCpu0;
            for (auto& d : drivers)
                if (!d->failure().empty()) return failed(name, t.name + ", relaying: " + d->failure());
            for (auto& d : drivers)
                for (auto& p : d->pairs()) d->closePair(*p);

            const double gbps = bytes / wall / 1e9;
            out_.figure(name + ".gbps", t.name, gbps);
            out_.figure(name + ".client_busy", t.name, ownCpu / wall);
            std::string serverCpu;
            if (t.pid) {
                if (!waitServerIdle(t)) return notIdle(name, t);
                const auto serverCpu1 = readCpuSeconds(t.pid);
                if (serverCpu0 && serverCpu1) {
                    const double perGB = (*serverCpu1 - *serverCpu0) / (bytes / 1e9);
                    out_.figure(name + ".server_cpu_s_per_gb", t.name, perGB);
                    serverCpu = ", server " + std::to_string(perGB).substr(0, 5) + " CPU s per GB";
                }
            }
            progress("%-9s %-7s %d/%d: %7.3f GB/s, client busy %3.0f%%%s\n", name.c_str(), t.name.c_str(), rep, s_.reps,
                     gbps, 100 * ownCpu / wall, serverCpu.c_str());
        }
    }
    return true;
}

bool benchRun::pairingOneAtATime() {
    const std::string name = "pairing";
    for (int rep = 1; rep <= s_.reps; ++rep) {
        for (const target& t : roundOrder(rep)) {
            const auto deadline = benchClock::now() + s_.timeout;
            driver d(t.kind, t.addrFor(0), sinkFor(0));
            if (!d.failure().empty()) return failed(name, t.name + ": " + d.failure());
            std::vector<double> us;
            us.reserve(static_cast<std::size_t>(s_.pairings));
            for (int i = 0; i < s_.pairings; ++i) {
                pairState& p = d.addPair();
                d.start(p);
                if (!d.runUntil([&] { return p.paired(); }, deadline)) return failed(name, t.name + ": " + d.failure());
                us.push_back(seconds(p.pairingTime()) * 1e6);
                d.closePair(p);
            }
            const double p50 = percentile(us, 0.50), p99 = percentile(us, 0.99);
            out_.figure(name + ".p50_us", t.name, p50);
            out_.figure(name + ".p99_us", t.name, p99);
            progress("%-9s %-7s %d/%d: p50 %7.1f us, p99 %7.1f us\n", name.c_str(), t.name.c_str(), rep, s_.reps, p50,
                     p99);
            if (!waitServerIdle(t)) return notIdle(name, t);
        }
    }
    return true;
}

// Every pairing is started in one tight loop, then all run at once; each one's
// time counts from its own start.
bool benchRun::pairingBurst() {
    const std::string name = "burst";
    const auto n = static_cast<std::size_t>(s_.burst);
    for (int rep = 1; rep <= s_.reps; ++rep) {
        for (const target& t : roundOrder(rep)) {
            const auto deadline = benchClock::now() + s_.timeout;
            driver d(t.kind, t.addrFor(0), sinkFor(0));
            if (!d.failure().empty()) return failed(name, t.name + ": " + d.failure());
            for (std::size_t i = 0; i < n; ++i) d.addPair();
            const auto t0 = benchClock::now();
            for (auto& p : d.pairs()) d.start(*p);
            const double startMs = seconds(benchClock::now() - t0) * 1e3;
            if (!d.runUntil([&] { return d.pairedCount() == n; }, deadline))
                return failed(name, t.name + ": " + d.failure());
            std::vector<double> us;
            for (auto& p : d.pairs()) us.push_back(seconds(p->pairingTime()) * 1e6);
            for (auto& p : d.pairs()) d.closePair(*p);
            const double p50 = percentile(us, 0.50), p99 = percentile(us, 0.99);
            out_.figure(name + ".p50_us", t.name, p50);
            out_.figure(name + ".p99_us", t.name, p99);
            out_.figure(name + ".start_ms", t.name, startMs);
            progress("%-9s %-7s %d/%d: p50 %7.1f us, p99 %7.1f us (starting all took %.1f ms)\n", name.c_str(),
                     t.name.c_str(), rep, s_.reps, p50, p99, startMs);
            if (!waitServerIdle(t)) return notIdle(name, t);
        }
    }
    return true;
}

// Through a proxy, a pair is one connection through it, which it holds with
// two sockets as a relay holds a pair.
bool benchRun::memoryPaired() {
    const std::string name = "mem-paired";
    const target& t = s_.targets.front();
    const auto n = static_cast<std::size_t>(s_.hold);
    const auto base = settledMemory(t.pid);
    if (!base) return failed(name, "cannot read the server's memory from /proc");
    const auto deadline = benchClock::now() + s_.timeout;
    driver d(t.kind, t.addrFor(0), sinkFor(0));
    if (!d.failure().empty()) return failed(name, d.failure());
    if (!pairAll(d, n, pairingWindow, deadline)) return failed(name, "pairing: " + d.failure());
    for (auto& p : d.pairs()) d.startSending(*p, memoryProbeBytes, memoryProbeBytes);
    if (!d.runUntil([&] { return d.completeEnds() == 2 * n; }, deadline))
        return failed(name, "relaying: " + d.failure());
    const auto held = settledMemory(t.pid);
    if (!held) return failed(name, "cannot read the server's memory from /proc");

    memoryFigures(name, t.name, "paired", "pairs", "pair", *base, *held, n);
    return true;
}

void benchRun::memoryFigures(const std::string& name, const std::string& column, const char* key, const char* units,
                             const char* unit, const memoryUse& base, const memoryUse& held, std::size_t n) {
    const double rss = static_cast<double>(held.rssKiB - base.rssKiB) / static_cast<double>(n);
    const double pss = static_cast<double>(held.pssKiB - base.pssKiB) / static_cast<double>(n);
    const std::string prefix = std::string("mem.") + key;
    out_.figure("mem.baseline_rss_kib", column, static_cast<double>(base.rssKiB));
    out_.figure("mem.baseline_pss_kib", column, static_cast<double>(base.pssKiB));
    out_.figure(prefix + "_rss_kib", column, rss);
    out_.figure(prefix + "_pss_kib", column, pss);
    progress("%-9s %-7s idle %ld KiB RSS, %ld KiB PSS; %zu %s: %.2f KiB RSS, %.2f KiB PSS per %s\n", name.c_str(),
             column.c_str(), base.rssKiB, base.pssKiB, n, units, rss, pss, unit);
}

// The waiting parties are senders; once measured, each gets its receiver,
// which shows that every one of them was indeed waiting in the server.
bool benchRun::memoryWaiting() {
    const std::string name = "mem-waiting";
    const target& t = s_.targets.front();
    const auto n = static_cast<std::size_t>(s_.hold);
    const auto base = settledMemory(t.pid);
    if (!base) return failed(name, "cannot read the server's memory from /proc");
    const auto deadline = benchClock::now() + s_.timeout;
    driver d(t.kind, t.addrFor(0), sinkFor(0));
    if (!d.failure().empty()) return failed(name, d.failure());
    std::size_t started = 0;
    while (started < n) {
        for (std::size_t k = 0; k < pairingWindow && started < n; ++k, ++started) d.startEnd(d.addPair(), 0);
        if (!d.runUntil([&] { return d.greetedEnds() == started; }, deadline))
            return failed(name, "greeting: " + d.failure());
    }
    while (countSockets(t.pid).value_or(0) < idleSockets_[t.pid] + static_cast<int>(n)) {
        if (benchClock::now() >= deadline) return failed(name, "the server did not accept every party in time");
        std::this_thread::sleep_for(1ms);
    }
    const auto held = settledMemory(t.pid);
    if (!held) return failed(name, "cannot read the server's memory from /proc");

    for (auto& p : d.pairs()) d.startEnd(*p, 1);
    if (!d.runUntil([&] { return d.pairedCount() == n; }, deadline))
        return failed(name, "pairing the waiting parties afterwards: " + d.failure());

    memoryFigures(name, t.name, "waiting", "parties", "party", *base, *held, n);
    return true;
}

}  // namespace plix::bench
