/*
 * Turns the argument vector into either a listen address to run with, or a text to print and an
 * exit code. Arguments are read left to right up to the first that is not a flag; a help request
 * or a mistake returns at once, whatever was parsed before it.
 */
#include "cmdline.hpp"

#include "messages/fmt.hpp"
#include "messages/texts.hpp"

#include <string_view>

namespace plix {
namespace {

commandLine stop(int exitCode, std::string output) {
    commandLine result;
    result.run = false;
    result.exitCode = exitCode;
    result.output = std::move(output);
    return result;
}

commandLine failure(const std::string& message, const std::string& usage) { return stop(2, message + "\n" + usage); }

}  // namespace

commandLine parseCommandLine(const std::vector<std::string>& args) {
    const std::string program = args.empty() ? std::string() : args.front();
    const std::string usage = fmt(texts::usage, program);

    commandLine result;
    result.listen = texts::defaultListen;

    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg == "--") break;

        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return failure(fmt(texts::badFlagSyntax, arg), usage);

        bool hasValue = false;
        std::string_view value;
        // Only the first equals sign splits, so `-listen=a=b` gives the value `a=b`, and
        // `-listen=` counts as having an empty value.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            hasValue = true;
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        if (name == "help" || name == "h") return stop(0, usage);
        if (name != "listen") return failure(fmt(texts::flagNotDefined, name), usage);

        if (!hasValue) {
            if (i + 1 >= args.size()) return failure(fmt(texts::flagNeedsArgument, name), usage);
            // The next argument is taken even if it starts with a dash; advancing i keeps it from
            // being parsed as a flag.
            value = args[++i];
        }
        result.listen = value;
    }
    return result;
}

}  // namespace plix
