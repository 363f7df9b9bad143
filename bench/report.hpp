// The figures of one or more runs as a table for people, as JSON or as a chart.
#pragma once

#include "chart.hpp"
#include "records.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace plix::bench {

void printTable(const results& r, std::FILE* out);
void printJson(const results& r, std::FILE* out);

// Throughput per scenario (a) to (c) and pairing latency, a bar per column.
chart chartOf(const results& r);

// The median of a column's figure, none if it has none.
std::optional<double> medianOf(const results& r, const std::string& metric, const std::string& column);
// The columns of the run: the relay under test, its peers by name, direct.
std::vector<std::string> columnsOf(const results& r);
// "2 GiB", "1.5 MiB".
std::string sizeText(long long bytes);

}  // namespace plix::bench
