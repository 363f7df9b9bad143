#include "client/cli/plix_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace plix::test {
namespace {

using steadyClock = std::chrono::steady_clock;

// Shared by the whole test program, so that processes started in one directory get different
// output files.
std::atomic<int> serial{0};

plixProcess::launch from(const std::string& stdinPath) {
    plixProcess::launch how;
    how.stdinPath = stdinPath;
    return how;
}

}  // namespace

// sin_port stays 0, which makes bind pick a free port; getsockname then reads back which one. On
// failure port is left as it was.
int listenOnLoopback(std::uint16_t& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "cannot listen on loopback";
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

plixProcess::plixProcess(const std::string& dir, std::vector<std::string> args, const std::string& stdinPath)
    : plixProcess(dir, std::move(args), from(stdinPath)) {}

plixProcess::plixProcess(const std::string& dir, std::vector<std::string> args, const launch& how) {
    // Comes before anything that can fail, so stderrText() has a path to read even if no child is
    // started.
    openOutputs(dir);
    int in = ::open(how.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        ADD_FAILURE() << "cannot open " << how.stdinPath << ": " << std::strerror(errno);
        return;
    }
    start(std::move(args), in, how);
    ::close(in);
}

plixProcess::plixProcess(const std::string& dir, std::vector<std::string> args, pipedInput) {
    openOutputs(dir);
    ::signal(SIGPIPE, SIG_IGN);  // feed() reports a reader that has gone
    int fds[2];
    // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
    // open and see no end of file after endInput(). The dup2 onto standard input clears the flag
    // for that copy.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    start(std::move(args), fds[0], launch{});
    ::close(fds[0]);
    inputFd_ = fds[1];
}

void plixProcess::openOutputs(const std::string& dir) {
    const int n = serial++;
    outPath_ = dir + "/plix-" + std::to_string(n) + ".out";
    errPath_ = dir + "/plix-" + std::to_string(n) + ".err";
    stateHome_ = dir + "/plix-state";
}

void plixProcess::start(std::vector<std::string> args, int stdinFd, const launch& how) {
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv = how.wrapper;
    argv.push_back(PLIX_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    // The test's own settings first: the first of a name is the one taken.
    std::vector<std::string> env = how.env;
    env.emplace_back("XDG_CONFIG_HOME=/nonexistent/plix-test-config");
    env.emplace_back("XDG_STATE_HOME=" + stateHome_);
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("PLIX_") && !entry.starts_with("XDG_CONFIG_HOME=") &&
            !entry.starts_with("XDG_STATE_HOME="))
            env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    // The new session's leader takes the first terminal it opens as its own.
    if (!how.terminal.empty()) ::posix_spawn_file_actions_addopen(&actions, 3, how.terminal.c_str(), O_RDWR, 0);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    int rc =
        out < 0 || err < 0 ? EBADF : ::posix_spawnp(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    }
}

plixProcess::~plixProcess() {
    endInput();
    // Once reaped, the process id may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// A pipe may take part of the bytes: if 5 of 12 are written, the loop goes on with the other 7.
// False means that the write failed, for instance because the reader has gone.
bool plixProcess::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(inputFd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void plixProcess::endInput() {
    if (inputFd_ >= 0) ::close(inputFd_);
    // Makes a second call harmless, as when the destructor follows a test's own endInput().
    inputFd_ = -1;
}

int plixProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = steadyClock::now() + timeout;
    while (!reaped_ && pid_ > 0) {
        int status = 0;
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            reaped_ = true;
            // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137. It is stored because
            // a child can be reaped only once, so later calls return it from here.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (got < 0 && errno != EINTR) {
            break;
        } else if (steadyClock::now() >= deadline) {
            ADD_FAILURE() << "plix did not end within " << timeout.count() << " ms; its standard error:\n"
                          << stderrText();
            // The child is left running: a later call may still collect it, and otherwise the
            // destructor kills it.
            return -1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status_;
}

std::string plixProcess::waitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto deadline = steadyClock::now() + timeout;
    for (;;) {
        // The whole file is read anew each round, so a line written before the call counts too,
        // and repeating a needle finds the same first match.
        std::string text = stderrText();
        if (std::size_t at = text.find(needle); at != std::string::npos) {
            std::size_t begin = text.rfind('\n', at), end = text.find('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            // A match without its LF is still being written, so the loop waits for the rest. In
            // "ab\ncode x\n" the needle "x" is at 8, begin is 3 and end is 9, which gives "code
            // x".
            if (end != std::string::npos) return text.substr(begin, end - begin);
        }
        if (steadyClock::now() >= deadline) {
            ADD_FAILURE() << "plix's standard error never showed a line with \"" << needle << "\"; it holds:\n" << text;
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string plixProcess::stdoutText() const { return readFile(outPath_); }
std::string plixProcess::stderrText() const { return readFile(errPath_); }

}  // namespace plix::test
