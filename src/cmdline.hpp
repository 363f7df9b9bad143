// The command line: the one option -listen ADDR.
#pragma once

#include <string>
#include <vector>

namespace plix {

struct commandLine {
    std::string listen;  // the listen address, unchanged
    bool run = true;  // false: write `output` to standard error, exit with `exitCode`
    int exitCode = 0;
    std::string output;  // the message line (if any) and the usage text
};

// args holds the whole argument vector, the program path first.
commandLine parseCommandLine(const std::vector<std::string>& args);

}  // namespace plix
