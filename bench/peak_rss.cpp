// plix-peak-rss: the peak resident set size of one command, for bench/client.
//     plix-peak-rss FILE -- CMD [ARG...]
// Runs CMD, waits for it and writes its peak resident set size (ru_maxrss of
// wait4, in KiB) to FILE, a number and a newline; exits with CMD's status, or
// 128 plus the signal that ended it. A CMD that cannot be run exits 127 with
// a message; a usage error or a FILE that cannot be written, 125.
//
// It sits between script(1) and plix so that the figure is plix's own, not
// that of script or of a shell. The kernel counts a process's peak from its
// fork, so the figure is at least this program's own resident set (well
// under 2 MiB: it uses nothing beyond the C library).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr int ownFailure = 125;
constexpr int notRun = 127;

volatile pid_t child = 0;

// What failed and why, then the status to exit with.
int fail(const char* what, int status) {
    std::fprintf(stderr, "plix-peak-rss: %s: %s\n", what, std::strerror(errno));
    return status;
}

// A SIGTERM sent to this program is meant for the command.
void forwardTerm(int) { ::kill(child, SIGTERM); }

// While the command runs: SIGINT and SIGQUIT from its terminal reach it too,
// so this program outlives them to report how it ended.
void waitQuietly() {
    struct sigaction forward {};
    forward.sa_handler = forwardTerm;
    ::sigaction(SIGTERM, &forward, nullptr);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
}

[[noreturn]] void runCommand(char** argv) {
    ::execvp(argv[0], argv);
    ::_exit(fail(argv[0], notRun));
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

bool writePeak(int fd, long kib) {
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%ld\n", kib);
    return ::write(fd, line, static_cast<std::size_t>(n)) == n && ::close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fputs("usage: plix-peak-rss FILE -- CMD [ARG...]\n", stderr);
        return ownFailure;
    }
    const char* file = argv[1];
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(file, ownFailure);
    const pid_t pid = ::fork();
    if (pid < 0) return fail("fork", notRun);
    if (pid == 0) runCommand(argv + 3);
    child = pid;
    waitQuietly();

    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return fail("wait4", ownFailure);
    if (!writePeak(fd, usage.ru_maxrss)) return fail(file, ownFailure);
    return exitCode(status);
}
