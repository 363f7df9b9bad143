// The command-line parser. The input is the argument vector, the arguments
// separated by NUL bytes (as they can hold none), the program path first; an
// empty input is an empty vector. The result is checked against the rules as
// written out below, and against the invariants that follow from them.
#include "check.hpp"

#include "cmdline.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace fuzzcheck;

// Both the rules' starting value and the address quoted in the usage text, so the two cannot drift
// apart here.
const std::string defaultListen = ":11883";

std::string usageFor(const std::string& program) {
    return "Usage of " + program + ":\n  -listen string\n    \tTCP listen address (default \"" + defaultListen +
           "\")\n";
}

// none covers a walk that used up the arguments as well as one ended by "--" or by an argument
// that is no flag. Help gives exit code 0 and error gives 2.
enum class stopReason { none, help, error };

struct expected {
    plix::commandLine result;
    stopReason reason = stopReason::none;
};

// Walks the arguments from index 1 and returns at the first help flag or error. When nothing stops
// it, only listen has been set, so run, exitCode and output keep the values a fresh commandLine
// has.
expected expectFor(const std::vector<std::string>& args) {
    const std::string usage = usageFor(args.empty() ? "" : args[0]);
    expected e;
    e.result.listen = defaultListen;
    // Drops an address already read: "-listen=a -x" ends with the default address and exit code 2.
    // Only help passes an empty message, which leaves the usage text alone.
    const auto stop = [&](stopReason reason, const std::string& message) {
        e.reason = reason;
        e.result.run = false;
        e.result.listen = defaultListen;
        e.result.exitCode = reason == stopReason::help ? 0 : 2;
        e.result.output = message.empty() ? usage : message + "\n" + usage;
        return e;
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        // An empty argument, a lone "-" or a word without a dash ends the flags without an error,
        // so "x -help" still runs. The size test also keeps arg[1] in range.
        if (arg.size() < 2 || arg[0] != '-') break;
        // One dash or two mean the same. Of "---listen", "-listen" is left, which the next test
        // refuses.
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') return stop(stopReason::error, "bad flag syntax: " + arg);
        // Only the first '=' splits: "-listen=a=b" gives "a=b", and "-listen=" gives an empty
        // address, which is accepted.
        const std::size_t eq = name.find('=');
        const bool hasValue = eq != std::string::npos;
        const std::string value = hasValue ? name.substr(eq + 1) : std::string();
        if (hasValue) name.resize(eq);
        // Tested before any value is looked at, so "-help=x" is help too.
        if (name == "help" || name == "h") return stop(stopReason::help, "");
        if (name != "listen") return stop(stopReason::error, "flag provided but not defined: -" + name);
        if (hasValue) {
            e.result.listen = value;
        } else if (i + 1 < args.size()) {
            // The next argument is the value whatever it looks like: "-listen -help" listens on
            // "-help". The increment keeps it from being read as a flag, and a later -listen
            // replaces an earlier one.
            e.result.listen = args[++i];
        } else {
            return stop(stopReason::error, "flag needs an argument: -" + name);
        }
    }
    return e;
}

std::string describe(const std::vector<std::string>& args, const plix::commandLine& got) {
    std::string text = "args:";
    for (const auto& a : args) text += " " + show(a);
    return text + "\nrun=" + std::to_string(got.run) + " exit=" + std::to_string(got.exitCode) +
           " listen=" + show(got.listen) + "\noutput " + show(got.output);
}

// A looser test than expectFor and independent of it: the address must be the default, a whole
// argument after the program path, or what follows "=" in a listen flag.
bool isSomeValue(const std::vector<std::string>& args, const std::string& listen) {
    if (listen == defaultListen) return true;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == listen) return true;
        for (const std::string_view prefix : {"-listen=", "--listen="})
            if (a.substr(0, prefix.size()) == prefix && a.substr(prefix.size()) == listen) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    if (!input.empty()) {
        std::size_t from = 0;
        for (;;) {
            // n NUL bytes give n + 1 arguments, so "a" followed by one NUL is "a" and an empty
            // argument.
            const std::size_t nul = input.find('\0', from);
            args.emplace_back(input.substr(from, nul == std::string_view::npos ? nul : nul - from));
            if (nul == std::string_view::npos) break;
            from = nul + 1;
        }
    }

    const plix::commandLine got = plix::parseCommandLine(args);
    const auto why = [&] { return describe(args, got); };
    const std::string usage = usageFor(args.empty() ? "" : args[0]);

    if (got.run) {
        require(got.output.empty() && got.exitCode == 0, "a run comes with output or an exit code", why);
        require(isSomeValue(args, got.listen), "the listen address is no argument's value", why);
    } else {
        require(got.exitCode == 0 || got.exitCode == 2, "the exit code is neither 0 nor 2", why);
        // The size is compared first, since the subtraction would wrap around on an output shorter
        // than the usage text.
        require(got.output.size() >= usage.size() &&
                    got.output.compare(got.output.size() - usage.size(), usage.size(), usage) == 0,
                "the output does not end with the usage text", why);
        if (got.exitCode == 0)
            require(got.output == usage, "help writes more than the usage text", why);
        else
            require(got.output.size() > usage.size() && got.output[got.output.size() - usage.size() - 1] == '\n',
                    "an error comes without its message line", why);
    }

    const expected e = expectFor(args);
    require((!got.run && got.exitCode == 0) == (e.reason == stopReason::help),
            "exit 0 and a help flag as the stopping reason do not go together", why);
    // The address is left out here and compared below for a run only.
    require(got.run == e.result.run && got.exitCode == e.result.exitCode && got.output == e.result.output,
            "the outcome differs from the rules", [&] { return why() + "\nexpected output " + show(e.result.output); });
    if (got.run)
        require(got.listen == e.result.listen, "the listen address differs from the rules",
                [&] { return why() + "\nexpected " + show(e.result.listen); });
    return 0;
}
