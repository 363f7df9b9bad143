// The figures of one or more runs as a table for people or as JSON.
#pragma once

#include "records.hpp"

#include <cstdio>

namespace plix::bench {

void printTable(const results& r, std::FILE* out);
void printJson(const results& r, std::FILE* out);

}  // namespace plix::bench
