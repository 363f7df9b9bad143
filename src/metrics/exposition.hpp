// The relay's figures as Prometheus metric families: what a scrape of
// /metrics shows. No code, address or device id is ever part of them.
#pragma once

#include "metrics/counters.hpp"

#include <prometheus/metric_family.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plix::metrics {

struct descriptorUse {
    std::int64_t open = 0;  // descriptors the process holds
    std::int64_t limit = 0;  // its soft limit on open files
};

// What the process holds now, from /proc/self/fd and RLIMIT_NOFILE.
descriptorUse descriptorsNow();

// Every metric family, from the summed counters and the descriptors.
std::vector<prometheus::MetricFamily> families(const totals& t, descriptorUse fds);

// What a scrape reads, in Prometheus's text format: every thread's counters
// summed at that moment, and the descriptors.
std::string scrapeText();

}  // namespace plix::metrics
