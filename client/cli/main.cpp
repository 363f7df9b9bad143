// plix send [--relay HOST:PORT] [--device-id ID] [--text TEXT] [CODE] [PATH...]
// plix receive [--relay HOST:PORT] [--device-id ID] [--overwrite] [--same-owner] [--same-permissions] [CODE]
//              [DEST]
#include "cli/code_source.hpp"
#include "report/client_texts.hpp"
#include "report/progress.hpp"
#include "secure/sealed_frames.hpp"
#include "session/session.hpp"

#include <openssl/crypto.h>
#include <CLI/CLI.hpp>

#include <signal.h>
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

int usageError(const CLI::App& app, const std::string& message) {
    app.exit(CLI::ValidationError(message));
    return static_cast<int>(exitStatus::usage);
}

void addCommon(CLI::App& cmd, std::string& relay, std::string& deviceId) {
    cmd.add_option("--relay", relay, texts::relayHelp)->capture_default_str();
    cmd.add_option("--device-id", deviceId, texts::deviceIdHelp);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);

    CLI::App app{texts::description, "plix"};
    app.set_version_flag("--version", PLIX_VERSION);
    app.require_subcommand(1);
    std::string relay = texts::defaultRelay;
    std::string deviceId = hostName();
    std::string first, second;
    std::vector<std::string> paths;
    std::optional<std::string> text;
    bool overwrite = false, sameOwner = false, samePermissions = false;

    auto* send = app.add_subcommand("send", texts::sendDescription);
    send->footer(texts::sendFooter);
    addCommon(*send, relay, deviceId);
    send->add_option("--text", text, texts::textHelp);
    send->add_option("CODE", first, texts::codeHelp)->type_name("");
    send->add_option("PATH", paths, texts::sendPathHelp)->type_name("");
    auto* receive = app.add_subcommand("receive", texts::receiveDescription);
    receive->footer(texts::receiveFooter);
    addCommon(*receive, relay, deviceId);
    receive->add_flag("--overwrite", overwrite, texts::overwriteHelp);
    receive->add_flag("--same-owner", sameOwner, texts::sameOwnerHelp);
    receive->add_flag("--same-permissions", samePermissions, texts::samePermissionsHelp);
    receive->add_option("CODE", first, texts::codeHelp)->type_name("");
    receive->add_option("DEST", second, texts::receiveDestHelp)->type_name("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : static_cast<int>(exitStatus::usage);
    }

    sessionOptions options;
    auto address = parseRelayAddress(relay);
    if (!address) return usageError(app, texts::fill(texts::badRelay, relay));
    options.relay = *address;
    if (deviceId.size() > maxDeviceId)
        return usageError(app, texts::fill(texts::deviceIdTooLong, std::to_string(maxDeviceId)));
    options.deviceId = deviceId;

    // The first argument is CODE or else, by its form, the first PATH or DEST.
    CLI::App& command = send->parsed() ? *send : *receive;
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
    if (text && text->size() > maxTextSize)
        return usageError(app, texts::fill(texts::textTooLong, std::to_string(maxTextSize)));
    std::optional<codeOrError> code;
    if (codeGiven) {
        code = codeFrom(first, texts::codeArgument);
        OPENSSL_cleanse(first.data(), first.size());  // argv and CLI11's own copy of it remain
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
    options.sameOwner = sameOwner;
    options.samePermissions = samePermissions;

    try {
        return static_cast<int>(send->parsed() ? runSend(options) : runReceive(options));
    } catch (const std::exception& e) {
        say(texts::fill(texts::internalError, e.what()));
        return static_cast<int>(exitStatus::localError);
    }
}
