// plix send [--relay HOST:PORT] [--device-id ID] [--quiet] [--no-input] [--verify] [--json] [--events-fd N]
//           [--reconnect-limit SECONDS] [--text TEXT|-] [CODE] [PATH...]
// plix receive [--relay HOST:PORT] [--device-id ID] [--quiet] [--no-input] [--verify] [--json] [--events-fd N]
//              [--reconnect-limit SECONDS] [--yes] [--overwrite] [--rename] [--same-owner] [--same-permissions]
//              [CODE] [DEST]
// plix forget
#include "cli/code_source.hpp"
#include "cli/settings.hpp"
#include "cli/text_input.hpp"
#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"
#include "report/events.hpp"
#include "report/interruption.hpp"
#include "report/progress.hpp"
#include "secure/sealed_frames.hpp"
#include "session/session.hpp"
#include "session/transfer_state.hpp"

#include <openssl/crypto.h>
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <exception>

namespace {

using namespace plix::client;

constexpr std::size_t maxDeviceId = 1024;

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// Overwrites, in place, every argument that is the code: /proc/PID/cmdline
// and ps show the arguments from the process's own memory, so the code is
// in the process list only while plix starts. CLI11's copy of it goes too.
void wipeCodeArgument(int argc, char** argv, const CLI::Option& option, const std::string& code) {
    for (int i = 1; i < argc; ++i)
        if (code == argv[i]) OPENSSL_cleanse(argv[i], code.size());
    // CLI11 hands its results out read-only; they are its own strings.
    for (const std::string& result : option.results()) OPENSSL_cleanse(const_cast<char*>(result.data()), result.size());
}

// The status plix ends with, in the error event when it is not ok.
int ended(exitStatus status) {
    if (status != exitStatus::ok) emitError(status);
    return static_cast<int>(status);
}

int usageError(const CLI::App& app, const std::string& message) {
    if (humanTextOff())
        noteMessage(message);
    else
        app.exit(CLI::ValidationError(message));
    return ended(exitStatus::usage);
}

struct commonOptions {
    setting relay, deviceId;
    bool quiet = false, noInput = false;
    bool verify = false;
    bool json = false;
    std::optional<int> eventsFd = std::nullopt;
    int reconnectLimit = defaultReconnectLimitMs / 1000;  // seconds
};

// --json: the events on standard error, and nothing else there, so nothing
// is asked; --events-fd N: on N, beside the human text. Whether N is open.
bool startEvents(const commonOptions& common) {
    if (common.eventsFd && ::fcntl(*common.eventsFd, F_GETFD) < 0) return false;
    if (common.eventsFd || common.json) writeEventsTo(common.eventsFd.value_or(STDERR_FILENO), common.json);
    if (common.json) forbidQuestions();
    return true;
}

bool askedForJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--json") return true;
    return false;
}

std::string helpWithDefault(const char* help, const setting& s) {
    return texts::fill(texts::defaultFrom, help, s.value, s.origin);
}

void addCommon(CLI::App& cmd, commonOptions& common, timeLimits& limits) {
    cmd.add_option("--relay", common.relay.value, helpWithDefault(texts::relayHelp, common.relay));
    cmd.add_option("--device-id", common.deviceId.value, helpWithDefault(texts::deviceIdHelp, common.deviceId));
    cmd.add_flag("--quiet", common.quiet, texts::quietHelp);
    cmd.add_flag("--no-input", common.noInput, texts::noInputHelp);
    cmd.add_flag("--verify", common.verify, texts::verifyHelp);
    cmd.add_flag("--json", common.json, texts::jsonHelp);
    cmd.add_option("--events-fd", common.eventsFd, texts::eventsFdHelp)->check(CLI::NonNegativeNumber)->type_name("N");
    cmd.add_option("--reconnect-limit", common.reconnectLimit, texts::reconnectLimitHelp)
        ->check(CLI::Range(0, 7 * 24 * 3600))
        ->type_name("SECONDS");
    // The time limits, in milliseconds, shortened by the tests; not in --help.
    const auto positive = CLI::Range(1, 1 << 30);
    cmd.add_option("--idle-limit-ms", limits.idleMs)->check(positive)->group("");
    cmd.add_option("--verdict-limit-ms", limits.verdictMs)->check(positive)->group("");
    cmd.add_option("--notice-limit-ms", limits.noticeMs)->check(positive)->group("");
}

// An option given on the command line is its own origin.
void takeOption(const CLI::App& cmd, const char* name, setting& s) {
    if (cmd.count(name) > 0) s.origin = texts::fill(texts::fromNamed, name);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    catchInterruptions();
    // The code and the keys stay in this process: no core dump holds them,
    // and no other process of the same user may read its memory.
    ::prctl(PR_SET_DUMPABLE, 0);

    CLI::App app{texts::description, "plix"};
    app.set_version_flag("--version", PLIX_VERSION);
    app.require_subcommand(1);
    const std::string configAt = configPath().value_or("");
    std::vector<configLine> config;
    if (!configAt.empty()) {
        auto read = readConfig(configAt);
        if (auto* error = std::get_if<std::string>(&read)) return usageError(app, *error);
        config = std::get<std::vector<configLine>>(std::move(read));
    }
    commonOptions common{
        .relay =
            settingOf(texts::relayKey, texts::relayVariable, config, configAt, {texts::defaultRelay, texts::builtIn}),
        .deviceId =
            settingOf(texts::deviceIdKey, texts::deviceIdVariable, config, configAt, {hostName(), texts::fromHostName}),
    };
    std::string first, second;
    std::vector<std::string> paths;
    std::optional<std::string> text;
    bool overwrite = false, rename = false, sameOwner = false, samePermissions = false, yes = false;
    timeLimits limits;

    auto* send = app.add_subcommand("send", texts::sendDescription);
    send->footer(std::string(texts::sendFooter) + "\n\n" + texts::settingsFooter + "\n\n" + texts::statusFooter);
    addCommon(*send, common, limits);
    send->add_option("--text", text, texts::textHelp);
    send->add_option("CODE", first, texts::codeHelp)->type_name("");
    send->add_option("PATH", paths, texts::sendPathHelp)->type_name("");
    auto* receive = app.add_subcommand("receive", texts::receiveDescription);
    receive->footer(std::string(texts::receiveFooter) + "\n\n" + texts::settingsFooter + "\n\n" + texts::statusFooter);
    addCommon(*receive, common, limits);
    receive->add_flag("--yes", yes, texts::yesHelp);
    auto* overwriting = receive->add_flag("--overwrite", overwrite, texts::overwriteHelp);
    receive->add_flag("--rename", rename, texts::renameHelp)->excludes(overwriting);
    receive->add_flag("--same-owner", sameOwner, texts::sameOwnerHelp);
    receive->add_flag("--same-permissions", samePermissions, texts::samePermissionsHelp);
    receive->add_option("CODE", first, texts::codeHelp)->type_name("");
    receive->add_option("DEST", second, texts::receiveDestHelp)->type_name("");

    auto* forget = app.add_subcommand("forget", texts::forgetDescription);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0 || !askedForJson(argc, argv))
            return app.exit(e) == 0 ? 0 : static_cast<int>(exitStatus::usage);
        writeEventsTo(STDERR_FILENO, true);
        noteMessage(e.what());
        return ended(exitStatus::usage);
    }
    if (forget->parsed()) {
        inform(texts::fill(texts::forgotten, std::to_string(forgetAllStates())));
        return static_cast<int>(exitStatus::ok);
    }

    CLI::App& command = send->parsed() ? *send : *receive;
    takeOption(command, "--relay", common.relay);
    takeOption(command, "--device-id", common.deviceId);
    if (common.quiet) beQuiet();
    if (common.noInput) forbidQuestions();
    if (!startEvents(common))
        return usageError(app, texts::fill(texts::eventsFdClosed, std::to_string(*common.eventsFd)));
    sessionOptions options;
    auto address = parseRelayAddress(common.relay.value);
    if (!address) return usageError(app, texts::fill(texts::badRelay, common.relay.origin, common.relay.value));
    options.relay = *address;
    if (common.deviceId.value.size() > maxDeviceId)
        return usageError(app,
                          texts::fill(texts::deviceIdTooLong, common.deviceId.origin, std::to_string(maxDeviceId)));
    options.deviceId = common.deviceId.value;

    // The first argument is CODE or else, by its form, the first PATH or DEST.
    bool codeGiven = command.count("CODE") > 0;
    if (codeGiven && !meantAsCode(first)) {
        if (send->parsed()) {
            paths.insert(paths.begin(), first);
            codeGiven = false;
        } else if (command.count("DEST") == 0) {
            second = first;
            codeGiven = false;
        }  // else two arguments: the first is CODE, and codeFrom tells what is wrong with it
    }
    if (text && !paths.empty()) return usageError(app, texts::textWithPaths);
    if (text && *text == "-") {
        auto typed = textFromInput(STDIN_FILENO, maxTextSize);
        if (!typed) {
            say(texts::fill(texts::readInput, texts::standardInput, plix::sysMessage(errno)));
            return ended(exitStatus::localError);
        }
        text = std::move(*typed);
    }
    if (text && text->size() > maxTextSize)
        return usageError(app, texts::fill(texts::textTooLong, std::to_string(maxTextSize)));
    std::optional<codeOrError> code;
    if (codeGiven) {
        code = codeFrom(first, texts::codeArgument);
        wipeCodeArgument(argc, argv, *command.get_option("CODE"), first);
        OPENSSL_cleanse(first.data(), first.size());
    } else {
        code = codeFromEnvironment();
    }
    if (!code && receive->parsed()) code = askTerminalForCode();
    if (code) {
        if (auto* error = std::get_if<std::string>(&*code)) return usageError(app, *error);
        options.code = std::get<pairingCode>(*code);
    }
    options.paths = std::move(paths);
    options.text = std::move(text);
    options.destination = second;
    options.overwrite = overwrite;
    options.rename = rename;
    options.yes = yes;
    options.sameOwner = sameOwner;
    options.samePermissions = samePermissions;
    options.limits = limits;
    options.verify = common.verify;
    options.reconnectLimitMs = common.reconnectLimit * 1000;

    try {
        return ended(send->parsed() ? runSend(options) : runReceive(options));
    } catch (const std::exception& e) {
        say(texts::fill(texts::internalError, e.what()));
        return ended(exitStatus::localError);
    }
}
