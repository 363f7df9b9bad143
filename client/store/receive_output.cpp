#include "store/receive_output.hpp"

#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"
#include "report/interruption.hpp"
#include "report/progress.hpp"
#include "store/move_into_place.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace plix::client {
namespace {

// At most so many names that exist are listed one by one.
constexpr std::size_t clashesListed = 20;
constexpr std::size_t maxAnswer = 64;
constexpr int waitTickMs = 1000;
// A temporary file's name: "." and the file's name, or its start, and this.
constexpr const char* tempSuffix = ".plix-XXXXXX";
constexpr std::size_t tempAffixBytes = 1 + std::char_traits<char>::length(tempSuffix);

// A temporary output file is removed if a signal ends plix before it is
// renamed; SIGINT and SIGTERM, once noted rather than fatal, end plix through
// the file's owner, which removes it.
char tempToRemove[PATH_MAX];
volatile sig_atomic_t haveTempToRemove = 0;

void removeTempAndDie(int sig) {
    if (haveTempToRemove) ::unlink(tempToRemove);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void guardTemp(const std::string& path) {
    if (path.size() >= sizeof tempToRemove) return;
    std::memcpy(tempToRemove, path.c_str(), path.size() + 1);
    haveTempToRemove = 1;
    struct sigaction sa {};
    sa.sa_handler = removeTempAndDie;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sig == SIGHUP || !interruptionsDeferred()) ::sigaction(sig, &sa, nullptr);
}

void unguardTemp() { haveTempToRemove = 0; }

// One line from standard input, at most maxAnswer bytes of it kept; while
// none has come, stillWanted runs once in every waitTick, and the answer is
// nothing once it returns false.
std::optional<std::string> readAnswer(const std::function<bool()>& stillWanted) {
    std::string line;
    char c;
    for (;;) {
        const int ready = waitReady(STDIN_FILENO, POLLIN, waitTickMs);
        if (ready < 0 && errno == interruptedErr) return "";  // a signal is no answer
        if (ready == 0 && stillWanted && !stillWanted()) return std::nullopt;
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return line;
        if (line.size() < maxAnswer) line += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

}  // namespace

destination destinationOf(const std::string& argument) {
    if (argument.empty()) return {destination::kind::unnamed, "."};
    if (argument == "-") return {destination::kind::standardOutput, argument};
    struct stat st {};
    if (::stat(argument.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {destination::kind::folder, argument};
    return {destination::kind::file, argument};
}

bool wouldReplace(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool nameTaken(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<bool> askOnTerminal(std::string_view question, const std::function<void()>& whileWaiting) {
    return askWhileWanted(question, [&whileWaiting] {
        if (whileWaiting) whileWaiting();
        return true;
    });
}

std::optional<bool> askWhileWanted(std::string_view question, const std::function<bool()>& stillWanted) {
    if (!questionsAllowed() || !::isatty(STDIN_FILENO)) return std::nullopt;
    sayPrompt(question);
    const std::optional<std::string> answer = readAnswer(stillWanted);
    if (!answer) say("");  // ends the question's line
    return answer == "y" || answer == "yes";
}

bool askToReplace(const std::vector<std::string>& paths, const std::function<void()>& whileWaiting) {
    for (std::size_t i = 0; i < paths.size() && i < clashesListed; ++i)
        say(texts::fill(texts::nameExists, shownName(paths[i])));
    if (paths.size() > clashesListed) say(texts::fill(texts::moreExist, std::to_string(paths.size() - clashesListed)));
    const bool yes = askOnTerminal(texts::replacePrompt, whileWaiting).value_or(false);
    if (!yes) say(texts::notReplacing);
    return yes;
}

outputFile::~outputFile() {
    if (fd_ > STDERR_FILENO) ::close(fd_);
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        unguardTemp();
    }
}

bool outputFile::open(const std::string& path, namedBy who, std::string& error) {
    path_ = path;
    name_ = isStdio(path) ? texts::standardOutput : who == namedBy::sender ? shownName(path) : path;
    if (isStdio(path)) {
        fd_ = STDOUT_FILENO;
        return true;
    }
    // A sender's name is looked at, not followed: only a folder there stops
    // the file before it comes, as a folder at the user's path does.
    struct stat st {};
    const bool found = (who == namedBy::user ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
    int err = 0;
    if (found && S_ISDIR(st.st_mode)) {
        err = EISDIR;
    } else if (found && who == namedBy::user && !S_ISREG(st.st_mode)) {
        if ((fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC)) < 0) err = errno;
    } else if (path.ends_with('/')) {
        err = EISDIR;
    } else {
        std::size_t slash = path.rfind('/');
        std::size_t base = slash == std::string::npos ? 0 : slash + 1;
        // As much of the name as leaves room in a name's NAME_MAX bytes.
        std::string temp = path.substr(0, base) + "." + path.substr(base, NAME_MAX - tempAffixBytes) + tempSuffix;
        if ((fd_ = ::mkostemp(temp.data(), O_CLOEXEC)) < 0) {
            err = errno;
        } else {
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

bool outputFile::commit(bool overwrite, std::string& error, bool& clashed) {
    return commit(overwrite ? placing::replace : placing::beside, error, clashed);
}

bool outputFile::commit(placing how, std::string& error, bool& clashed) {
    clashed = false;
    if (temp_.empty()) return true;
    if (!commitFile(std::exchange(fd_, -1), temp_, path_, name_, how, error, clashed)) return false;
    temp_.clear();
    unguardTemp();
    return true;
}

// Tries the name and its numbered forms in turn, each moved to with no
// replace, so that a name made meanwhile is never lost; path becomes the
// name taken.
bool renameToFreeName(const std::string& temp, std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = path.substr(folder.size());
    for (unsigned n = 0; n <= maxNumbered; ++n) {
        const std::string candidate = n == 0 ? path : folder + numberedName(name, n);
        if (renameNoReplace(AT_FDCWD, temp.c_str(), AT_FDCWD, candidate.c_str())) {
            path = candidate;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;  // EEXIST: every name was taken
}

bool commitFile(int fd, const std::string& temp, std::string& path, const std::string& name, placing how,
                std::string& error, bool& clashed) {
    clashed = false;
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    // What the file holds reaches the disk before it has its name.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        error = texts::fill(texts::writeOutput, name, sysMessage(errno));
        return false;
    }
    const bool renamed = how == placing::replace  ? ::rename(temp.c_str(), path.c_str()) == 0
                         : how == placing::beside ? renameNoReplace(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str())
                                                  : renameToFreeName(temp, path);
    if (!renamed) {
        clashed = errno == EEXIST;
        error = clashed ? texts::fill(texts::nameExists, shownName(path))
                        : texts::fill(texts::writeOutput, name, sysMessage(errno));
        return false;
    }
    // And the name reaches it before anything says the file is stored.
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && ::fsync(dir) == 0;
    const int err = errno;
    if (dir >= 0) ::close(dir);
    if (!synced) error = texts::fill(texts::writeOutput, name, sysMessage(err));
    return synced;
}

std::string numberedName(std::string_view name, unsigned n) {
    // The extension is what follows the last dot but one that begins the name.
    const std::size_t dot = name.rfind('.');
    const std::size_t cut = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
    const std::string suffix = " (" + std::to_string(n) + ")" + std::string(name.substr(cut));
    std::string_view stem = name.substr(0, cut);
    // Within NAME_MAX bytes, the stem cut short at a character's start.
    if (stem.size() + suffix.size() > NAME_MAX) {
        std::size_t keep = NAME_MAX > suffix.size() ? NAME_MAX - suffix.size() : 0;
        while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
        stem = stem.substr(0, keep);
    }
    return std::string(stem) + suffix;
}

}  // namespace plix::client
