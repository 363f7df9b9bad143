/*
 * Turns a forked child into the program at path, keeping the parent's descriptors and signal
 * settings out of it. The standard streams are put in place before the other descriptors are
 * closed, since their sources are among those.
 */
#include "support/child_process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

namespace plix::test {

void execChild(pid_t parent, childStdio io, long openFilesLimit, const char* path, char* const argv[],
               char* const envp[]) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Checked after prctl: a parent that died earlier sends no death signal, but the parent pid
    // has changed.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(io.in, STDIN_FILENO);
    ::dup2(io.out, STDOUT_FILENO);
    ::dup2(io.err, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    if (openFilesLimit > 0) {
        rlimit lim{static_cast<rlim_t>(openFilesLimit), static_cast<rlim_t>(openFilesLimit)};
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    const char* parts[] = {"exec ", path, " failed\n"};
    for (const char* part : parts) [[maybe_unused]] auto n = ::write(STDERR_FILENO, part, std::strlen(part));
    ::_exit(127);
}

}  // namespace plix::test
