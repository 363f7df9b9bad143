/*
 * Reads a process's memory, CPU time and socket count from Linux's /proc. Each reader opens its
 * file or directory anew, keeps no state between calls, and returns nothing when the process is
 * gone or the entry cannot be read.
 */
#include "procstat.hpp"

#include <dirent.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace plix::bench {

namespace {

std::string procPath(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

// The number after "key:" in a file of "key: value kB" lines.
std::optional<long> fieldKiB(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The colon must follow at once, or "Pss" would also match a key such as "Pss_Anon". stol
        // skips the blanks and stops before "kB".
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':')
            return std::stol(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

}  // namespace

std::optional<memoryUse> readMemory(pid_t pid) {
    auto rss = fieldKiB(procPath(pid, "status"), "VmRSS");
    auto pss = fieldKiB(procPath(pid, "smaps_rollup"), "Pss");
    if (!rss || !pss) return std::nullopt;
    return memoryUse{*rss, *pss};
}

std::optional<double> readCpuSeconds(pid_t pid) {
    std::ifstream in(procPath(pid, "stat"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may itself contain blanks or parentheses, so fields
    // are counted from the last one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the command name: state is field 3, utime field 14, stime field 15.
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Set when the text ended before field 15.
    if (!rest) return std::nullopt;
    // Clock ticks to seconds: 200 + 50 ticks at 100 per second give 2.5.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<int> countSockets(pid_t pid) {
    const std::string dirPath = procPath(pid, "fd");
    DIR* dir = opendir(dirPath.c_str());
    if (!dir) return std::nullopt;
    int n = 0;
    char target[64];
    while (dirent* d = readdir(dir)) {
        if (d->d_name[0] == '.') continue;
        const ssize_t len = readlink((dirPath + "/" + d->d_name).c_str(), target, sizeof target - 1);
        // readlink adds no terminating zero, so the length bounds the string. A descriptor closed
        // meanwhile gives -1 and is not counted.
        if (len > 0 && std::string(target, static_cast<std::size_t>(len)).rfind("socket:", 0) == 0) ++n;
    }
    closedir(dir);
    return n;
}

}  // namespace plix::bench
