// What the bench reads about the server process from /proc.
#pragma once

#include <sys/types.h>
#include <optional>

namespace plix::bench {

struct memoryUse {
    long rssKiB = 0;  // VmRSS of /proc/PID/status
    long pssKiB = 0;  // Pss of /proc/PID/smaps_rollup
};

std::optional<memoryUse> readMemory(pid_t pid);
// utime + stime of /proc/PID/stat, in seconds.
std::optional<double> readCpuSeconds(pid_t pid);
// The sockets among the entries of /proc/PID/fd (pipes and other descriptors
// that a server may keep in reserve do not count).
std::optional<int> countSockets(pid_t pid);

}  // namespace plix::bench
