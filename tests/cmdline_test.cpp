/*
 * Runs parseCommandLine in process over a table of argument vectors and checks the whole result of
 * each. A row either lets the program run, and then its listen address counts, or stops it, and
 * then the exit code and the full output count. The sign of exitCode picks between the two in the
 * one test loop, and describe names the failing row.
 */
#include "cmdline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plix {
namespace {

// The program name is joined in untouched, so a name such as "/opt/x/relay %s" must come out with
// its "%s" intact.
std::string usageOf(const std::string& program) {
    return "Usage of " + program + ":\n  -listen string\n    \tTCP listen address (default \":11883\")\n";
}

// The defaults let a row that runs give just its arguments and address. A row that stops has to
// fill listen to reach exitCode, and that value is not checked.
struct cmdlineCase {
    std::vector<std::string> args;  // the whole vector, the program path first
    std::string listen;  // when it runs
    int exitCode = -1;  // -1: it runs
    std::string message = "";  // the line before the usage text, if any
};

// Some rows pin down fine distinctions. "-listen=" sets an empty address instead of keeping the
// default, and does not take the "x" after it as its value. "-listen=a=b" is split at the first
// "=", giving "a=b". An unknown option is reported by name with one dash and without its value, so
// "--bogus=1" becomes "-bogus", while bad syntax is reported with the argument as typed.
const cmdlineCase cases[] = {
    // The four spellings, the default and replacement.
    {{"./plix-relay"}, ":11883"},
    {{"./plix-relay", "-listen", "127.0.0.1:9000"}, "127.0.0.1:9000"},
    {{"./plix-relay", "-listen=127.0.0.1:9000"}, "127.0.0.1:9000"},
    {{"./plix-relay", "--listen", ":0"}, ":0"},
    {{"./plix-relay", "--listen=[::1]:80"}, "[::1]:80"},
    {{"./plix-relay", "-listen=", "x"}, ""},
    {{"./plix-relay", "-listen=a=b"}, "a=b"},
    {{"./plix-relay", "-listen", ":1", "--listen=:2"}, ":2"},
    // The value is the next argument whatever it looks like.
    {{"./plix-relay", "-listen", "-h"}, "-h"},
    {{"./plix-relay", "-listen", "--"}, "--"},
    {{"./plix-relay", "-listen", "-"}, "-"},
    {{"./plix-relay", "-listen", ""}, ""},
    // Where the scan stops.
    {{"./plix-relay", "x", "-listen", ":9"}, ":11883"},
    {{"./plix-relay", "-listen", ":1", "x", "-listen", ":9", "-bogus"}, ":1"},
    {{"./plix-relay", "-", "-listen", ":9"}, ":11883"},
    {{"./plix-relay", "", "-listen", ":9"}, ":11883"},
    {{"./plix-relay", "--", "-listen", ":9"}, ":11883"},
    {{"./plix-relay", "-listen", ":1", "--", "-bogus"}, ":1"},
    // Help.
    {{"./plix-relay", "-h"}, "", 0},
    {{"./plix-relay", "-help"}, "", 0},
    {{"./plix-relay", "--help=x"}, "", 0},
    {{"./plix-relay", "--h="}, "", 0},
    {{"./plix-relay", "-listen", ":1", "-h", "-bogus"}, "", 0},
    {{"./plix-relay", "-h", "-bogus"}, "", 0},
    // Errors: the first one found wins.
    {{"./plix-relay", "-bogus"}, "", 2, "flag provided but not defined: -bogus"},
    {{"./plix-relay", "--bogus=1", "-h"}, "", 2, "flag provided but not defined: -bogus"},
    {{"./plix-relay", "-Listen", ":1"}, "", 2, "flag provided but not defined: -Listen"},
    {{"./plix-relay", "-HELP"}, "", 2, "flag provided but not defined: -HELP"},
    {{"./plix-relay", "-listen:1"}, "", 2, "flag provided but not defined: -listen:1"},
    {{"./plix-relay", "-listen"}, "", 2, "flag needs an argument: -listen"},
    {{"./plix-relay", "-listen", ":1", "--listen"}, "", 2, "flag needs an argument: -listen"},
    {{"./plix-relay", "---x"}, "", 2, "bad flag syntax: ---x"},
    {{"./plix-relay", "---"}, "", 2, "bad flag syntax: ---"},
    {{"./plix-relay", "-=x"}, "", 2, "bad flag syntax: -=x"},
    {{"./plix-relay", "--=x"}, "", 2, "bad flag syntax: --=x"},
    {{"./plix-relay", "-="}, "", 2, "bad flag syntax: -="},
    {{"./plix-relay", "-listen=:1", "--=", "-bogus"}, "", 2, "bad flag syntax: --="},
    // The usage text names the program exactly as given.
    {{"/opt/x/relay %s", "-h"}, "", 0},
    {{"relay", "-x"}, "", 2, "flag provided but not defined: -x"},
    {{"", "-h"}, "", 0},
    {{}, ":11883"},
};

// The brackets make empty arguments visible: a path followed by "" ends in " []".
std::string describe(const std::vector<std::string>& args) {
    std::string text = "args:";
    for (const auto& a : args) text += " [" + a + "]";
    return text;
}

TEST(ParseCommandLine, Table) {
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        commandLine got = parseCommandLine(c.args);
        // front() on an empty vector is undefined, and the last row has no arguments at all.
        std::string usage = usageOf(c.args.empty() ? "" : c.args.front());
        if (c.exitCode < 0) {
            EXPECT_TRUE(got.run);
            EXPECT_EQ(got.listen, c.listen);
            // A command line that runs must leave nothing to print.
            EXPECT_EQ(got.output, "");
        } else {
            EXPECT_FALSE(got.run);
            EXPECT_EQ(got.exitCode, c.exitCode);
            // Help has no message and so prints the usage text alone; an error puts its line
            // first.
            EXPECT_EQ(got.output, c.message.empty() ? usage : c.message + "\n" + usage);
        }
    }
}

}  // namespace
}  // namespace plix
