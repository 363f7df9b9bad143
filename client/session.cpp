/*
 * Runs one send or one receive from start to finish and turns each failure into a message and an
 * exit status. Both directions open the local file first, then connect to the relay, join under
 * the code, do the key handshake and stream through a channel built from the resulting keys. A
 * received regular file keeps a temporary name until its stream has succeeded, and the verdict to
 * the sender follows the rename. The temporary path is also held in globals, so that a signal
 * handler can remove the file.
 */
#include "session.hpp"

#include "client_texts.hpp"
#include "handshake.hpp"
#include "messages/messages.hpp"
#include "messages/sys_message.hpp"
#include "messages/texts.hpp"
#include "progress.hpp"
#include "transfer.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace plix::client {
namespace {

// The relay's notice may carry a device id of up to its 64 KiB hello line,
// escaped.
constexpr std::size_t maxNoticeLine = 1 << 20;

bool isStdio(const std::string& path) { return path.empty() || path == "-"; }

// A temporary output file is removed if a signal ends plix before it is renamed.
char tempToRemove[PATH_MAX];
// The handler uses tempToRemove while this is set, so it becomes 1 after the path has been copied
// whole.
volatile sig_atomic_t haveTempToRemove = 0;

// Calls just unlink, signal and raise, which are async-signal-safe. The default action is restored
// before the signal is raised again, so the process still dies of that signal and its parent sees
// the real cause.
void removeTempAndDie(int sig) {
    if (haveTempToRemove) ::unlink(tempToRemove);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Holds one path at a time: a second call replaces the first. A path that does not fit with its
// terminating zero is left to outputFile's destructor.
void guardTemp(const std::string& path) {
    if (path.size() >= sizeof tempToRemove) return;
    std::memcpy(tempToRemove, path.c_str(), path.size() + 1);
    haveTempToRemove = 1;
    struct sigaction sa {};
    sa.sa_handler = removeTempAndDie;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

// The handlers stay installed; with the flag at 0 they simply let the signal end the process.
void unguardTemp() { haveTempToRemove = 0; }

class inputFile {
public:
    ~inputFile() {
        // Spares the three standard descriptors and also skips the -1 of a file that was not
        // opened.
        if (fd_ > STDERR_FILENO) ::close(fd_);
    }

    bool open(const std::string& path, std::string& error) {
        name_ = isStdio(path) ? texts::standardInput : path;
        fd_ = isStdio(path) ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        // The first failure wins: open, then fstat, then the directory test. The last is needed
        // because opening a directory read-only succeeds, and the error would otherwise appear at
        // the first read.
        int err = fd_ < 0 ? errno : ::fstat(fd_, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (err != 0) {
            error = texts::fill(texts::openInput, name_, sysMessage(err));
            return false;
        }
        // This covers standard input redirected from a regular file too. For a pipe or a terminal
        // st_size does not tell how many bytes will come, so size_ stays empty.
        if (S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
        return true;
    }

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    std::optional<std::uint64_t> size() const { return size_; }

private:
    int fd_ = -1;
    std::string name_;
    std::optional<std::uint64_t> size_;
};

// The receiver's output. A regular file is written under a temporary name
// beside it and renamed into place once the stream has been verified, so a
// failed transfer leaves neither a partial file nor a damaged old one.
// Standard output and other kinds of file (a device, a FIFO) are written
// directly.
class outputFile {
public:
    ~outputFile() {
        if (fd_ > STDERR_FILENO) ::close(fd_);
        // temp_ is set while a temporary file awaits its rename, so this cleans up after a run
        // that did not commit. The guard is lifted last: a signal in between merely tries to
        // unlink a missing file.
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            unguardTemp();
        }
    }

    bool open(const std::string& path, std::string& error) {
        path_ = path;
        name_ = isStdio(path) ? texts::standardOutput : path;
        if (isStdio(path)) {
            fd_ = STDOUT_FILENO;
            return true;
        }
        struct stat st {};
        int err = 0;
        // stat follows symbolic links, so a link to a device counts as a device. A path that does
        // not exist yet goes on to the branches below, as a regular file does.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (S_ISDIR(st.st_mode))
                err = EISDIR;
            else if ((fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC)) < 0)
                err = errno;
        } else if (path.ends_with('/')) {
            // No file name follows the last slash, so there is nothing to build a temporary name
            // from.
            err = EISDIR;
        } else {
            std::size_t slash = path.rfind('/');
            std::size_t base = slash == std::string::npos ? 0 : slash + 1;
            std::string temp = path.substr(0, base) + "." + path.substr(base) + ".plix-XXXXXX";
            if ((fd_ = ::mkostemp(temp.data(), O_CLOEXEC)) < 0) {
                err = errno;
            } else {
                // Taken after mkostemp has replaced the X's, so this is the real name. If creation
                // fails, temp_ stays empty and the destructor removes nothing.
                temp_ = temp;
                guardTemp(temp_);
            }
        }
        if (err != 0) {
            error = texts::fill(texts::createOutput, name_, sysMessage(err));
            return false;
        }
        return true;
    }

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

    // Must follow the last write, since it closes a regular file's descriptor. On failure temp_
    // stays set, so the destructor still removes the temporary file.
    bool commit(std::string& error) {
        if (temp_.empty()) return true;
        // The umask can be read only by setting it, hence the pair of calls. mkostemp creates the
        // file with mode 0600; this gives it the mode of an ordinary new file, such as 0644 under
        // a umask of 022.
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
        // fd_ becomes -1 first, so the destructor cannot close the same number again even if close
        // fails. Closing before the rename means that a write error reported by close leaves the
        // old file in place.
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 || ::rename(temp_.c_str(), path_.c_str()) != 0) {
            error = texts::fill(texts::writeOutput, name_, sysMessage(errno));
            return false;
        }
        temp_.clear();
        unguardTemp();
        return true;
    }

private:
    int fd_ = -1;
    std::string path_, name_, temp_;
};

// Compares with the part of the format before %s, so the value filled in there does not matter. A
// format without %s is compared whole, since substr then gets npos.
bool isPairingTimeout(std::string_view message) {
    std::string_view format = plix::texts::pairingTimeout;
    return message.starts_with(format.substr(0, format.find("%s")));
}

// Sends the hello and waits for the relay's notice: ok once paired.
exitStatus joinRelay(relayLink& link, const char* role, const pairingCode& code, const std::string& deviceId,
                     bool announceCode) {
    if (!link.writeAll(encodeHello({.Role = role, .Code = std::string(code.relayCode()), .DeviceID = deviceId}) +
                       '\n')) {
        say(texts::fill(texts::relayLost, sysMessage(errno)));
        return exitStatus::connectFailed;
    }
    // Shown after the hello is written, so a failed write ends the run before the user passes on a
    // useless code.
    if (announceCode) {
        std::string shown = code.text();
        say(texts::fill(texts::codeDrawn, shown));
        OPENSSL_cleanse(shown.data(), shown.size());
    }
    std::string line;
    switch (link.readLine(line, maxNoticeLine)) {
    case relayLink::lineResult::line: break;
    case relayLink::lineResult::closed: say(texts::relayClosed); return exitStatus::connectFailed;
    case relayLink::lineResult::failed:
        say(texts::fill(texts::relayLost, sysMessage(errno)));
        return exitStatus::connectFailed;
    case relayLink::lineResult::tooLong: say(texts::badNotice); return exitStatus::connectFailed;
    }
    auto reply = decodeReply(line);
    if (!reply) {
        say(texts::badNotice);
        return exitStatus::connectFailed;
    }
    if (const auto* refused = std::get_if<relayError>(&*reply)) {
        say(texts::fill(texts::relaySaid, printable(refused->Message)));
        return isPairingTimeout(refused->Message) ? exitStatus::pairingTimeout : exitStatus::refused;
    }
    say(texts::fill(texts::paired, printable(std::get<pairedMsg>(*reply).PeerDevice)));
    return exitStatus::ok;
}

// A failure has already been reported when this returns, so callers test open() and leave without
// a message of their own.
relayLink connectRelay(const sessionOptions& options) {
    std::string error;
    relayLink link = relayLink::connectTo(options.relay, error);
    if (!link.open()) say(error);
    return link;
}

}  // namespace

exitStatus runSend(const sessionOptions& options) {
    std::optional<pairingCode> code = options.code;
    if (!code) {
        code = pairingCode::draw();
        if (!code) {
            say(texts::fill(texts::noRandom, sysMessage(errno)));
            return exitStatus::localError;
        }
    }
    // Opened before the relay is contacted, so a bad path fails before a code is shown or a peer
    // is paired.
    inputFile input;
    std::string error;
    if (!input.open(options.path, error)) {
        say(error);
        return exitStatus::localError;
    }
    relayLink link = connectRelay(options);
    if (!link.open()) return exitStatus::connectFailed;
    if (auto status = joinRelay(link, "sender", *code, options.deviceId, !options.code); status != exitStatus::ok)
        return status;

    auto handshake = senderHandshake(link, *code);
    if (handshake.status != exitStatus::ok) {
        say(handshake.message);
        return handshake.status;
    }
    sealedChannel channel(*handshake.keys, side::sender);
    handshake.keys.reset();  // wipes them: the channel holds its own copies

    progressMeter meter(::isatty(STDERR_FILENO));
    auto outcome = sendStream(link, channel, input.fd(), input.name(), input.size(), meter);
    say(outcome.status == exitStatus::ok ? texts::fill(texts::sent, std::to_string(outcome.bytes)) : outcome.message);
    return outcome.status;
}

// The caller must have set options.code, since a receiver draws none. Opening the output first
// means that an unwritable target is found before pairing.
exitStatus runReceive(const sessionOptions& options) {
    outputFile output;
    std::string error;
    if (!output.open(options.path, error)) {
        say(error);
        return exitStatus::localError;
    }
    relayLink link = connectRelay(options);
    if (!link.open()) return exitStatus::connectFailed;
    if (auto status = joinRelay(link, "receiver", *options.code, options.deviceId, false); status != exitStatus::ok)
        return status;

    auto handshake = receiverHandshake(link, *options.code);
    if (handshake.status != exitStatus::ok) {
        say(handshake.message);
        return handshake.status;
    }
    sealedChannel channel(*handshake.keys, side::receiver);
    handshake.keys.reset();  // wipes them: the channel holds its own copies

    progressMeter meter(::isatty(STDERR_FILENO));
    auto outcome = receiveStream(link, channel, output.fd(), output.name(), meter);
    // The rename comes before the verdict, so the sender hears of success only when the file is in
    // place. A failed commit turns a good stream into a local error, and the verdict becomes
    // false.
    if (outcome.status == exitStatus::ok && !output.commit(error))
        outcome = {exitStatus::localError, error, outcome.bytes};
    sendVerdict(link, channel, outcome.status == exitStatus::ok);
    say(outcome.status == exitStatus::ok ? texts::fill(texts::received, std::to_string(outcome.bytes))
                                         : outcome.message);
    return outcome.status;
}

}  // namespace plix::client
