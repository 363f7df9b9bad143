// The plix binary as a child process, with its standard output and standard
// error captured in files of a directory the test owns. It runs in a session
// of its own, so it has no controlling terminal unless it is given one, and
// it takes no PLIX_ variable from the test's environment and no config file
// of the user's: only those it is given. What it keeps to resume a transfer
// goes to the folder plix-state of the test's directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plix::test {

class plixProcess {
public:
    struct pipedInput {};
    struct launch {
        std::string stdinPath = "/dev/null";
        std::vector<std::string> env;  // "NAME=value", added to the environment
        std::string terminal;  // a terminal's path, to be the controlling terminal
        // A command that runs plix as its last arguments (unshare, setpriv),
        // found on PATH; none: plix itself.
        std::vector<std::string> wrapper;
    };

    // Standard input from the file stdinPath.
    plixProcess(const std::string& dir, std::vector<std::string> args, const std::string& stdinPath = "/dev/null");
    plixProcess(const std::string& dir, std::vector<std::string> args, const launch& how);
    // Standard input from a pipe fed with feed() and ended with endInput().
    plixProcess(const std::string& dir, std::vector<std::string> args, pipedInput);
    // SIGKILLs the child if it still runs, and reaps it.
    ~plixProcess();

    plixProcess(const plixProcess&) = delete;
    plixProcess& operator=(const plixProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool feed(std::string_view bytes);  // blocks while the pipe is full
    void endInput();

    // The exit status, 128 + the signal, or -1 when it has not ended within
    // timeout (the test then fails).
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for a whole line of standard error that contains needle and
    // returns it without its LF; "" on timeout (the test then fails).
    std::string waitForLine(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::string stdoutText() const;
    std::string stderrText() const;

private:
    void openOutputs(const std::string& dir);
    void start(std::vector<std::string> args, int stdinFd, const launch& how);

    std::string outPath_, errPath_, stateHome_;
    pid_t pid_ = -1;
    int inputFd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// The wrapper that runs plix as uid, its gid the same, with no groups.
inline std::vector<std::string> asUser(uid_t uid) {
    const std::string id = std::to_string(uid);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

// A socket listening on 127.0.0.1 at a port the system picks, which port
// receives; -1 (and the test has failed) if there is none.
int listenOnLoopback(std::uint16_t& port, int backlog);

// The whole content of a file, or "" when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);

}  // namespace plix::test
