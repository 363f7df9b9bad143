// The scenarios: each runs its repetitions, its targets interleaved (relay,
// peers, direct; then the servers one place on: peers, relay, direct; ...),
// and writes one record per figure, target and repetition (see records.hpp).
#pragma once

#include "driver.hpp"
#include "procstat.hpp"
#include "records.hpp"

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace plix::bench {

// The address of a list that a client thread uses: one per thread, or one
// for all (none: a zero address, which direct never uses).
inline sockaddr_in addressFor(const std::vector<sockaddr_in>& addrs, std::size_t thread) {
    return addrs.empty() ? sockaddr_in{} : addrs[thread % addrs.size()];
}

// What a scenario runs against, under its name: a relay of this protocol, a
// TCP proxy that forwards every connection to the bench's own listener, or
// that listener alone (direct, which has no process of its own). A proxy has
// one address per client thread, the i-th forwarding to the i-th sink; a
// relay's one address serves them all.
struct target {
    std::string name;
    mode kind = mode::relay;
    std::vector<sockaddr_in> addrs;
    pid_t pid = 0;

    sockaddr_in addrFor(std::size_t thread) const { return addressFor(addrs, thread); }
};

struct settings {
    std::vector<target> targets;
    std::vector<sockaddr_in> sinks;  // where the proxies forward to, one per client thread
    int reps = 5;
    int clientThreads = 1;  // each drives its share of (c)'s pairs, at most `parallel`; (a) and (b) have one
    std::uint64_t size = std::uint64_t{2} << 30;  // bytes moved per run of (a), (b) and (c)
    int parallel = 64;
    int pairings = 2000;
    int burst = 1000;
    int hold = 1000;
    std::chrono::seconds timeout{120};  // the limit of one run
};

// The names run() knows, in the order a full run takes them. Each memory
// scenario must be the first thing a freshly started server sees, and has one
// target, not direct; mem-waiting, a relay.
extern const std::vector<std::string> scenarioNames;
bool isMemoryScenario(const std::string& name);

class benchRun {
public:
    benchRun(const settings& s, recorder& out);
    // False when the scenario failed; its error has been recorded.
    bool run(const std::string& name);

private:
    sockaddr_in sinkFor(std::size_t thread) const { return addressFor(s_.sinks, thread); }
    bool dispatch(const std::string& name);
    bool flow(const std::string& name, int pairs, std::uint64_t perPairOut, std::uint64_t perPairBack);
    bool pairingOneAtATime();
    bool pairingBurst();
    bool memoryPaired();
    bool memoryWaiting();
    // Records and shows the memory held over the idle baseline per unit of
    // n, in the target's column, under the figure names "mem.<key>_rss_kib" and "mem.<key>_pss_kib".
    void memoryFigures(const std::string& name, const std::string& column, const char* key, const char* units,
                       const char* unit, const memoryUse& base, const memoryUse& held, std::size_t n);

    // The targets in the order that round rep (from 1) runs them.
    std::vector<std::reference_wrapper<const target>> roundOrder(int rep) const;
    bool failed(const std::string& name, const std::string& what);
    bool waitServerIdle(const target& t);
    bool notIdle(const std::string& name, const target& t);

    settings s_;
    recorder& out_;
    std::map<pid_t, int> idleSockets_;
    int lastHeld_ = 0;
};

}  // namespace plix::bench
