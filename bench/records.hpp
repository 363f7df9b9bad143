// The records a run writes, one per line and tab-separated, and their reader:
//   M <key> <value>              a setting of the run
//   R <metric> <mode> <value>    one figure of one repetition
//   E <scenario> <message>       a scenario that failed
// The driver script gathers the records of several runs (memory is measured
// on a fresh server each time) and hands them all to the report.
#pragma once

#include <cstdio>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace plix::bench {

class recorder {
public:
    explicit recorder(std::FILE* out) : out_(out) {}
    void setting(const std::string& key, const std::string& value);
    void figure(const std::string& metric, const std::string& mode, double value);
    void error(const std::string& scenario, const std::string& message);

private:
    std::FILE* out_;
};

struct results {
    std::map<std::string, std::string> settings;
    std::map<std::string, std::map<std::string, std::vector<double>>> figures;  // metric, mode: one per repetition
    std::vector<std::string> errors;
};

void readRecords(std::istream& in, results& into);

// A line's fields between its tabs.
std::vector<std::string> tabFields(const std::string& line);

}  // namespace plix::bench
