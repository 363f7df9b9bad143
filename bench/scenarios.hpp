// The scenarios: each runs its repetitions, relay and direct interleaved, and
// writes one record per figure and repetition (see records.hpp).
#pragma once

#include "driver.hpp"
#include "procstat.hpp"
#include "records.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace plix::bench {

struct settings {
    sockaddr_in relay{};
    pid_t pid = 0;
    int reps = 5;
    std::uint64_t size = std::uint64_t{2} << 30;  // bytes moved per run of (a), (b) and (c)
    int parallel = 64;
    int pairings = 2000;
    int burst = 1000;
    int hold = 1000;
    std::chrono::seconds timeout{120};  // the limit of one run
};

// The names run() knows, in the order a full run takes them. Each memory
// scenario must be the first thing a freshly started server sees.
extern const std::vector<std::string> scenarioNames;
bool isMemoryScenario(const std::string& name);

class benchRun {
public:
    benchRun(const settings& s, recorder& out);
    // False when the scenario failed; its error has been recorded.
    bool run(const std::string& name);

private:
    bool dispatch(const std::string& name);
    bool flow(const std::string& name, int pairs, std::uint64_t perPairOut, std::uint64_t perPairBack);
    bool pairingOneAtATime();
    bool pairingBurst();
    bool memoryPaired();
    bool memoryWaiting();
    // Records and shows the memory held over the idle baseline per unit of
    // n, under the figure names "mem.<key>_rss_kib" and "mem.<key>_pss_kib".
    void memoryFigures(const std::string& name, const char* key, const char* units, const char* unit,
                       const memoryUse& base, const memoryUse& held, std::size_t n);

    bool failed(const std::string& name, const std::string& what);
    bool waitServerIdle();
    bool notIdle(const std::string& name);

    settings s_;
    recorder& out_;
    int idleSockets_ = 0;
    int lastHeld_ = 0;
};

}  // namespace plix::bench
