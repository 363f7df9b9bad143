/*
 * Writes each record as one tab-separated line, flushed at once so that a run cut short keeps what
 * it has measured, and reads such lines back by first letter and field count, skipping lines that
 * fit no record.
 */
#include "records.hpp"

#include <cstdlib>
#include <sstream>

namespace plix::bench {

namespace {

// A tab or line break inside a field would split the record, so each becomes a space.
std::string oneLine(std::string s) {
    for (char& c : s)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return s;
}

}  // namespace

std::vector<std::string> tabFields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t')) out.push_back(f);
    return out;
}

void recorder::setting(const std::string& key, const std::string& value) {
    std::fprintf(out_, "M\t%s\t%s\n", oneLine(key).c_str(), oneLine(value).c_str());
    std::fflush(out_);
}

void recorder::figure(const std::string& metric, const std::string& mode, double value) {
    std::fprintf(out_, "R\t%s\t%s\t%.9g\n", oneLine(metric).c_str(), oneLine(mode).c_str(), value);
    std::fflush(out_);
}

void recorder::error(const std::string& scenario, const std::string& message) {
    std::fprintf(out_, "E\t%s\t%s\n", oneLine(scenario).c_str(), oneLine(message).c_str());
    std::fflush(out_);
}

void readRecords(std::istream& in, results& into) {
    std::string line;
    while (std::getline(in, line)) {
        const auto f = tabFields(line);
        if (f.size() == 3 && f[0] == "M") {
            into.settings[f[1]] = f[2];
        } else if (f.size() == 4 && f[0] == "R") {
            char* end = nullptr;
            const double v = std::strtod(f[3].c_str(), &end);
            // A value with trailing characters is dropped. Figures add up as repetitions, while a
            // later setting replaces an earlier one of the same key.
            if (end && *end == '\0') into.figures[f[1]][f[2]].push_back(v);
        } else if (f.size() == 3 && f[0] == "E") {
            into.errors.push_back(f[1] + ": " + f[2]);
        }
    }
}

}  // namespace plix::bench
