/*
 * Starts the relay as a child process, collects its output and reports how it ended. The
 * constructor forks and hands the read ends of the output pipes to a reader thread, which appends
 * to the stored text and splits standard error into lines under mu_, waking waiters through
 * changed_. Waits for lines look only at that stored text, while the exit status comes from reap.
 * On destruction the child is reaped first, then the reader is told to finish, and only then is
 * standard error searched for sanitizer reports. The start functions add a retry when the chosen
 * port turns out to be taken.
 */
#include "support/server_process.hpp"

#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace plix::test {
namespace {

using steadyClock = std::chrono::steady_clock;

// Text that marks a sanitizer report; finding one of these in standard error makes the destructor
// fail the test.
const char* const sanitizerReports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                        "runtime error:", "WARNING: ThreadSanitizer"};

// A descriptor of at least 3, so that the child's dup2 onto 0, 1 and 2 never
// overwrites one of its own sources (the test runner may start without them).
int aboveStdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 3 up and keeps it from leaking through
    // exec.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// On false one or both ends may still be open; the caller closes whatever is not -1.
bool makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[0] = aboveStdio(fds[0]);
    fds[1] = aboveStdio(fds[1]);
    return fds[0] >= 0 && fds[1] >= 0;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// "A=b=c" gives "A"; an entry without '=' is returned whole.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> childEnvironment(const std::vector<std::string>& extraEnv,
                                          const std::vector<std::string>& unsetEnv) {
    std::vector<std::string> dropped = unsetEnv;
    // An inherited variable that extraEnv also names is dropped, so the child does not get two
    // entries of that name. unsetEnv filters only the inherited ones: a name in both lists is
    // still set.
    for (const auto& e : extraEnv) dropped.push_back(nameOf(e));
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        if (std::find(dropped.begin(), dropped.end(), nameOf(entry)) == dropped.end()) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
}

// The pointers refer into strings, which must outlive the result and stay unchanged. The closing
// nullptr is the end mark that exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int msUntil(steadyClock::time_point deadline) {
    // Rounding up turns 0.4 ms left into 1, so a wait neither gives up early nor spins with a zero
    // timeout; the clamp makes a passed deadline 0 and keeps a distant one within int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000'000));
}

void writeAll(int fd, const char* text) {
    std::size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        if (n <= 0) return;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

}  // namespace

serverProcess::serverProcess(std::vector<std::string> args, std::vector<std::string> extraEnv,
                             std::vector<std::string> unsetEnv, std::string argv0, int openFilesLimit) {
    std::vector<std::string> argvStrings{argv0.empty() ? std::string(PLIX_RELAY_BIN) : argv0};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = childEnvironment(extraEnv, unsetEnv);
    // Everything that allocates is prepared before the fork: the test process has other threads,
    // and one of them could hold the allocator's lock at that moment, which would stay locked in
    // the child.
    std::vector<char*> argv = pointers(argvStrings);
    std::vector<char*> envp = pointers(envStrings);

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, wakePipe[2] = {-1, -1};
    int devNull = aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!makePipe(outPipe) || !makePipe(errPipe) || !makePipe(wakePipe) || devNull < 0) {
        ADD_FAILURE() << "cannot make pipes for the server: " << std::strerror(errno);
        for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &wakePipe[0], &wakePipe[1], &devNull})
            closeFd(*fd);
        return;
    }

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0)
        execChild(parent, {devNull, outPipe[1], errPipe[1]}, openFilesLimit, PLIX_RELAY_BIN, argv.data(), envp.data());
    // The closes below may overwrite errno, so the fork's own error is kept for the message.
    int forkErrno = errno;
    // The parent must give up its copies of the write ends, or the reader would never see end of
    // stream after the child exits.
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    closeFd(devNull);
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot fork the server: " << std::strerror(forkErrno);
        for (int* fd : {&outPipe[0], &errPipe[0], &wakePipe[0], &wakePipe[1]}) closeFd(*fd);
        return;
    }
    // If this fails, pidFd_ is -1 and waitExit falls back to checking at short intervals.
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    wakeFd_ = wakePipe[1];
    wakeReadFd_ = wakePipe[0];
    // The final drain reads without polling first, so an empty pipe has to answer EAGAIN instead
    // of blocking the reader.
    for (int fd : {outPipe[0], errPipe[0], wakePipe[0]}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    reader_ = std::thread(&serverProcess::readOutput, this, outPipe[0], errPipe[0], wakePipe[0]);
}

serverProcess::~serverProcess() {
    if (pid_ > 0 && !reap(false)) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    // Joining the reader before taking the text ensures that a report written just before the exit
    // is included.
    stopReader();
    closeFd(pidFd_);
    std::string text = stderrText();
    std::size_t first = std::string::npos;
    // npos is the largest size_t, so a marker that is absent never wins the minimum, and first
    // ends up at the earliest report.
    for (const char* report : sanitizerReports) first = std::min(first, text.find(report));
    if (first != std::string::npos) {
        // Backs up to the start of the line holding the marker, so that a prefix such as the
        // process id is shown too.
        std::size_t from = text.rfind('\n', first);
        from = from == std::string::npos ? 0 : from + 1;
        ADD_FAILURE() << "the server (pid " << pid_ << ") wrote a sanitizer report:\n" << text.substr(from, 20000);
    }
}

void serverProcess::stopReader() {
    // There is no reader when the constructor returned early.
    if (!reader_.joinable()) return;
    // The reader may be in a poll without a timeout; this byte wakes it. The wake pipe is closed
    // only after the join because the reader polls it until then.
    writeAll(wakeFd_, "x");
    reader_.join();
    closeFd(wakeFd_);
    closeFd(wakeReadFd_);
}

// Runs on the reader thread and owns outFd and errFd, closing each at its end. Once woken, it
// stops polling and reads both streams until they are empty or ended; waiting for end of stream
// alone could hang if a process started by the child still held a write end.
void serverProcess::readOutput(int outFd, int errFd, int wakeFd) {
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    char buf[65536];
    bool finishing = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // While standard error is paused it is left out of the poll, and the
        // pause is looked at again every few milliseconds.
        const bool paused = stderrPaused_ && !finishing;
        fds[1].events = paused ? 0 : POLLIN;
        if (!finishing && ::poll(fds, 3, paused ? 10 : -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // poll reports a hang-up even when no events are asked for, so the result is cleared to
        // keep a paused stream unread.
        if (paused) fds[1].revents = 0;
        if (fds[2].revents != 0) finishing = true;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (!finishing && fds[i].revents == 0)) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard lock(mu_);
                if (i == 0)
                    stdout_.append(buf, static_cast<std::size_t>(n));
                else
                    appendStderr(std::string_view(buf, static_cast<std::size_t>(n)));
                changed_.notify_all();
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
            } else if (finishing && errno == EAGAIN) {
                ::close(fds[i].fd);  // the child is gone: nothing more will come
                fds[i].fd = -1;
            }
        }
    }
    for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0) ::close(fds[i].fd);
    std::lock_guard lock(mu_);
    // Output that ends without a newline still counts as a last line.
    if (lineStart_ < stderr_.size()) lines_.push_back(stderr_.substr(lineStart_));
    lineStart_ = stderr_.size();
    streamsEnded_ = true;
    changed_.notify_all();
}

// The caller holds mu_. lineStart_ is where the unfinished line begins, so lines split across
// reads are joined: "ab\ncd" yields "ab" and leaves lineStart_ at 3, then "e\n" yields "cde" and
// moves it to 7.
void serverProcess::appendStderr(std::string_view bytes) {
    stderr_.append(bytes);
    for (std::size_t lf; (lf = stderr_.find('\n', lineStart_)) != std::string::npos; lineStart_ = lf + 1)
        lines_.push_back(stderr_.substr(lineStart_, lf - lineStart_));
}

std::string serverProcess::waitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
    return waitForLineWhere([needle](std::string_view line) { return line.find(needle) != std::string_view::npos; },
                            timeout);
}

// Looks at lines from the very first one, so a line logged before the call matches too. match runs
// with mu_ held and must not call members that lock it.
std::string serverProcess::waitForLineWhere(const std::function<bool(std::string_view)>& match,
                                            std::chrono::milliseconds timeout) {
    const auto deadline = steadyClock::now() + timeout;
    std::unique_lock lock(mu_);
    std::size_t checked = 0;
    for (;;) {
        for (; checked < lines_.size(); ++checked)
            if (match(lines_[checked])) return lines_[checked];
        if (streamsEnded_) return "";
        // Lines may have arrived just as the time ran out; they are checked once more before
        // giving up.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && lines_.size() == checked) return "";
    }
}

int serverProcess::countLines(std::string_view needle) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [needle](const std::string& line) {
        return line.find(needle) != std::string::npos;
    }));
}

std::vector<std::string> serverProcess::lines() {
    std::lock_guard lock(mu_);
    return lines_;
}

std::string serverProcess::stderrText() {
    std::lock_guard lock(mu_);
    return stderr_;
}

std::string serverProcess::stdoutText() {
    std::lock_guard lock(mu_);
    return stdout_;
}

// Returns true once there is no child left to wait for, and false only while it is running. The
// status is collected once and kept, since a second waitpid on the same child would fail. Death by
// a signal is stored as in a shell: SIGKILL, 9, gives 137.
bool serverProcess::reap(bool block) {
    if (reaped_ || pid_ <= 0) return true;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    reaped_ = true;
    if (got < 0)
        exitStatus_ = -1;
    else if (WIFEXITED(status))
        exitStatus_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        exitStatus_ = 128 + WTERMSIG(status);
    return true;
}

int serverProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = steadyClock::now() + timeout;
    while (!reap(false)) {
        int left = msUntil(deadline);
        if (left == 0) return -1;
        if (pidFd_ >= 0) {
            // A pidfd becomes readable when its process exits, so this wakes at once instead of at
            // the next interval.
            pollfd p{pidFd_, POLLIN, 0};
            ::poll(&p, 1, left);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
        }
    }
    // The child is gone; let the reader take in the rest of its output.
    std::unique_lock lock(mu_);
    // The reader gets at least one second even if the exit came right at the deadline. The wait is
    // bounded because the streams can stay open after the child has gone.
    changed_.wait_until(lock, std::max(deadline, steadyClock::now() + std::chrono::seconds(1)),
                        [this] { return streamsEnded_; });
    return exitStatus_;
}

bool serverProcess::running() { return !reap(false); }

// The reader looks at the flag once per round, so a poll already waiting may still lead to one
// more read after a pause is set.
void serverProcess::pauseStderr(bool paused) { stderrPaused_ = paused; }

// The port is free again once the socket closes, so another process can take it before the server
// binds; startServerWith retries for that reason.
std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    else
        ADD_FAILURE() << "cannot find a free port: " << std::strerror(errno);
    ::close(fd);
    return port;
}

std::unique_ptr<serverProcess> startServer(std::uint16_t& port, std::vector<std::string> extraEnv) {
    return startServerWith(
        port,
        [](const std::string& addr) {
            return std::vector<std::string>{"-listen", addr};
        },
        std::move(extraEnv));
}

std::unique_ptr<serverProcess> startServerWith(
    std::uint16_t& port, const std::function<std::vector<std::string>(const std::string& addr)>& makeArgs,
    std::vector<std::string> extraEnv) {
    constexpr int attempts = 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        port = freePort();
        if (port == 0) return nullptr;
        const std::string addr = "127.0.0.1:" + std::to_string(port);
        const std::string started = "plix-relay listening on " + addr;
        auto server = std::make_unique<serverProcess>(makeArgs(addr), extraEnv);
        auto isStart = [&](std::string_view l) { return l.ends_with(started); };
        auto isInUse = [](std::string_view l) { return l.ends_with("address already in use"); };
        // Waiting for either outcome lets a taken port be noticed at once instead of after the
        // full ten seconds. An empty line, from a timeout or an early exit, matches neither and is
        // reported as a failed start.
        std::string line = server->waitForLineWhere([&](std::string_view l) { return isStart(l) || isInUse(l); },
                                                    std::chrono::seconds(10));
        if (isStart(line)) return server;
        if (!isInUse(line)) {
            ADD_FAILURE() << "the server on " << addr << " did not start; its standard error:\n"
                          << server->stderrText();
            return nullptr;
        }
        // Only a taken port leads here; the server is given time to exit before the next attempt
        // picks another port.
        server->waitExit(std::chrono::seconds(5));
    }
    ADD_FAILURE() << "no free port found in " << attempts << " attempts";
    port = 0;
    return nullptr;
}

}  // namespace plix::test
