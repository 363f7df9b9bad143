// The real plix-relay binary as a child process, for black-box tests.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plix::test {

// A running plix-relay, its standard output and standard error captured by a
// reader thread; its standard input is /dev/null. The child is killed if the
// thread that started it ends first (PR_SET_PDEATHSIG), so start servers from
// the test's own thread. The output calls may be made from any thread;
// waitExit and running from the thread that owns the object.
class serverProcess {
public:
    // Starts PLIX_RELAY_BIN with args (argv[0] not included). extraEnv entries
    // are "NAME=value", added to or overriding the environment; unsetEnv names
    // are removed. argv0 replaces argv[0] when non-empty. openFilesLimit, when
    // non-zero, is the soft and hard limit on open files the server starts with.
    explicit serverProcess(std::vector<std::string> args, std::vector<std::string> extraEnv = {},
                           std::vector<std::string> unsetEnv = {}, std::string argv0 = "", int openFilesLimit = 0);
    // SIGKILLs the child if it still runs and reaps it; a sanitizer report on
    // its standard error fails the current test.
    ~serverProcess();

    serverProcess(const serverProcess&) = delete;
    serverProcess& operator=(const serverProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until some line of standard error contains needle (lines already
    // seen count) and returns that line; "" on timeout or once standard error
    // has ended without such a line.
    std::string waitForLine(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The same for the first line that satisfies match.
    std::string waitForLineWhere(const std::function<bool(std::string_view)>& match,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The number of standard error lines so far that contain needle.
    int countLines(std::string_view needle);
    // Every standard error line so far, raw (time stamp included, LF removed).
    // Once the stream has ended, an unterminated last piece counts as a line.
    std::vector<std::string> lines();
    std::string stderrText();  // every byte of standard error so far
    std::string stdoutText();  // every byte of standard output so far

    // Waits for the child to exit by itself: its exit status, 128 + the signal
    // if a signal ended it, or -1 on timeout. Once it returns a status, all
    // the child's output has been taken in.
    int waitExit(std::chrono::milliseconds timeout);
    bool running();

    // Stops or resumes reading the child's standard error, which then fills
    // up as a pipe that nobody reads does.
    void pauseStderr(bool paused);

private:
    void readOutput(int outFd, int errFd, int wakeFd);
    void appendStderr(std::string_view bytes);
    bool reap(bool block);  // true once the child has been reaped
    void stopReader();

    pid_t pid_ = -1;
    int pidFd_ = -1;  // for waiting on exit with a time-out; -1 where the kernel has none
    int wakeFd_ = -1;  // the pipe that tells the reader to finish: write end
    int wakeReadFd_ = -1;  // and read end
    std::atomic<bool> stderrPaused_{false};

    std::mutex mu_;  // guards everything below
    std::condition_variable changed_;
    std::string stdout_;
    std::string stderr_;
    std::vector<std::string> lines_;
    std::size_t lineStart_ = 0;  // offset in stderr_ of the line not yet complete
    bool streamsEnded_ = false;

    bool reaped_ = false;
    int exitStatus_ = -1;

    std::thread reader_;
};

// A loopback TCP port that is free right now (bound on 127.0.0.1:0, read, closed).
std::uint16_t freePort();

// Starts a server on 127.0.0.1:<free port>, trying another port when the
// chosen one turns out to be taken, and waits for its start line. On success
// port holds the port; otherwise the test has failed and the result is null.
std::unique_ptr<serverProcess> startServer(std::uint16_t& port, std::vector<std::string> extraEnv = {});

// The same with the arguments that makeArgs builds from the listen address
// ("127.0.0.1:<port>"); the start line must show that address.
std::unique_ptr<serverProcess> startServerWith(
    std::uint16_t& port, const std::function<std::vector<std::string>(const std::string& addr)>& makeArgs,
    std::vector<std::string> extraEnv = {});

}  // namespace plix::test
