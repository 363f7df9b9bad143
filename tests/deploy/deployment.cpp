/*
 * Runs child programs for tests and builds a small relay cluster out of them. Every program
 * started here directly goes through spawn, which sends its output to a file, and results are read
 * back by polling the child with waitpid and rereading that file. A deployment starts its relays
 * first, because the rendered HAProxy configuration must name their ports, then renders, edits the
 * configuration and starts HAProxy on it. The log, socket and configuration share one temporary
 * folder, which has to outlive the processes using it. Failures are reported to GoogleTest where
 * they occur, and callers see a -1, an empty string or a null haproxy_.
 */
#include "deploy/deployment.hpp"

#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace plix::test {
using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args, const std::string& outPath) {
    // exec takes pointers to writable characters, so argv points into this copy. The copy must not
    // change after the loop, or the pointers would dangle.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // O_APPEND makes each write land at the end of the file, so standard output and error cannot
    // overwrite each other. O_CLOEXEC keeps the descriptor out of programs that other threads
    // start meanwhile.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        ADD_FAILURE() << "cannot open " << outPath << " or /dev/null: " << std::strerror(errno);
        if (out >= 0) ::close(out);
        if (in >= 0) ::close(in);
        return -1;
    }
    // Must be read before the fork: in the child, getpid would give the child's own id.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) execChild(parent, {in, out, out}, 0, argv[0], argv.data(), environ);
    if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(out);
    ::close(in);
    return pid;
}

int waitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = steadyClock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        // waitpid with WNOHANG gives 0 while the child runs and its pid once it has ended. A plain
        // exit 2 yields 2; an end by SIGKILL, signal 9, yields 128 + 9 = 137.
        if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // An interrupted call is tried again; another error, such as pid not being a child of this
        // process, ends the wait.
        if (got < 0 && errno != EINTR) return -1;
        // Tested after waitpid, so a child that has already ended still gives its status with a
        // timeout of zero. The blocking wait after the kill reaps the child, which would otherwise
        // stay a zombie.
        if (steadyClock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string makeTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so pattern
    // itself becomes the path returned.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/plix-deploy-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return "";
    }
    return pattern;
}

const std::string trustTheProxy = std::string("PLIX_RELAY_TRUSTED_PROXIES=") + proxyAddress;

// The configuration as render wrote it, with HAProxy dialing the relays from proxyAddress.
bool dialFromProxyAddress(const std::string& config) {
    std::string text = readFile(config);
    // The LF at each end makes this match a whole line and not a longer section name. The
    // insertion then falls directly under the section's header.
    const std::string backend = "\nbackend relays\n";
    const auto at = text.find(backend);
    if (at == std::string::npos) return false;
    text.insert(at + backend.size(), std::string("    source ") + proxyAddress + "\n");
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before HAProxy opens it.
    std::ofstream(config, std::ios::binary | std::ios::trunc) << text;
    return true;
}

// Takes the checks out of a rendered configuration.
void withoutHealthChecks(const std::string& config) {
    std::string text = readFile(config);
    const std::string checked = "default-server check ";
    const std::size_t at = text.find(checked);
    ASSERT_NE(at, std::string::npos) << "no health checks in\n" << text;
    // Drops the one word and keeps whatever settings follow it on the line.
    text.replace(at, checked.size(), "default-server ");
    std::ofstream(config, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

commandResult runCommand(const std::vector<std::string>& args) {
    const std::string dir = makeTempDir();
    if (dir.empty()) return {};
    const std::string out = dir + "/output";
    commandResult result;
    // If spawn fails, status keeps its default of -1, the same value a command gets when it is
    // killed after 20 seconds.
    if (pid_t pid = spawn(args, out); pid > 0) result.status = waitFor(pid, 20s);
    result.output = readFile(out);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return result;
}

std::string toolPath(const std::string& name) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Appended after PATH, so a program found there wins. The sbin folders are often absent from
    // an ordinary user's PATH.
    dirs += ":/usr/sbin:/usr/local/sbin:/sbin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string haproxyPath() { return toolPath("haproxy"); }

loggedProcess::loggedProcess(const std::vector<std::string>& args, const std::string& logPath)
    : pid_(spawn(args, logPath)), logPath_(logPath) {}

loggedProcess::~loggedProcess() {
    // Once a child is reaped the system may give its pid to another process, so a kill then could
    // hit a stranger.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool loggedProcess::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    // This call can collect the status just once, so it is stored at once in exitStatus_ and later
    // calls return early.
    reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
    if (reaped_) exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return !reaped_;
}

std::string loggedProcess::logText() const { return readFile(logPath_); }

// With a namespace, "ip netns exec" replaces itself with the command it is given, so pid_ is still
// the pid of HAProxy.
haproxyProcess::haproxyProcess(const std::string& exe, const std::string& configPath, const std::string& logPath,
                               const std::string& netns)
    : loggedProcess(netns.empty() ? std::vector<std::string>{exe, "-db", "-f", configPath}
                                  : std::vector<std::string>{toolPath("ip"), "netns", "exec", netns, exe, "-db", "-f",
                                                             configPath},
                    logPath) {}

std::string haproxyProcess::waitForLine(std::string_view needle, std::chrono::milliseconds timeout) {
    return waitForLineWithAll({std::string(needle)}, timeout);
}

std::string haproxyProcess::waitForLineWithAll(const std::vector<std::string>& needles,
                                               std::chrono::milliseconds timeout) {
    const auto deadline = steadyClock::now() + timeout;
    auto hasAll = [&](const std::string& line) {
        return std::all_of(needles.begin(), needles.end(),
                           [&](const std::string& n) { return line.find(n) != std::string::npos; });
    };
    for (;;) {
        // The whole log is read again on each pass, so a line written before the call is found
        // too. The deadline is checked after the search: a timeout of 0 ms still gives one full
        // look.
        std::istringstream text(logText());
        for (std::string line; std::getline(text, line);)
            if (hasAll(line)) return line;
        if (steadyClock::now() >= deadline) return "";
        std::this_thread::sleep_for(20ms);
    }
}

deployment::deployment(deploymentOptions options) : dir_(makeTempDir()) {
    // This and the other early returns leave haproxy_ null, which is what ok() tests.
    if (dir_.empty()) return;
    socket_ = dir_ + "/plix.sock";
    std::vector<std::string> render = {"/bin/bash", PLIX_DEPLOY_DIR "/render", "--maxconn",
                                       "4000",      "--stats-socket",          socket_};
    render.insert(render.end(), options.renderArgs.begin(), options.renderArgs.end());
    for (int i = 0; i < options.relays; ++i) {
        std::uint16_t port = 0;
        std::vector<std::string> env = {trustTheProxy};
        if (options.relayEnv) {
            auto more = options.relayEnv(i);
            env.insert(env.end(), more.begin(), more.end());
        }
        auto relay = startServer(port, env);
        if (!relay) return;
        relays_.push_back(std::move(relay));
        // Kept so that restartRelay can start the relay with the same environment.
        relayEnvs_.push_back(std::move(env));
        relayPorts_.push_back(port);
        render.push_back("127.0.0.1:" + std::to_string(port));
    }
    const std::string config = dir_ + "/haproxy.cfg", log = dir_ + "/haproxy.log";
    // A port from freePort can be taken by another process before HAProxy binds it. Each attempt
    // therefore picks new ports and renders again, while the relays stay up.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort();
        metricsPort_ = freePort();
        // spawn appends, so an old configuration would stay in front of the new one. An old log
        // would still hold its bind error and make a different failure look like another taken
        // port.
        std::filesystem::remove(config);
        std::filesystem::remove(log);
        auto args = render;
        // Position 2 is just after /bin/bash and the script's path, giving bash, render, --bind
        // and so on, then --maxconn 4000. The relay addresses stay last.
        args.insert(args.begin() + 2, {"--bind", "127.0.0.1:" + std::to_string(port_), "--metrics-bind",
                                       "127.0.0.1:" + std::to_string(metricsPort_), "--peer",
                                       "front1=127.0.0.1:" + std::to_string(freePort())});
        pid_t renderer = spawn(args, config);
        // The file receives render's standard error as well, so after a failure it holds the
        // message shown below. The edit runs only once render has exited with 0.
        if (renderer < 0 || waitFor(renderer, 10s) != 0 || !dialFromProxyAddress(config)) {
            ADD_FAILURE() << "render failed:\n" << readFile(config);
            return;
        }
        if (!options.healthChecks) withoutHealthChecks(config);
        auto proxy = std::make_unique<haproxyProcess>(haproxyPath(), config, log);
        // Ends early if HAProxy exits, so a failed bind does not cost the full 10 seconds.
        for (auto deadline = steadyClock::now() + 10s; proxy->running() && steadyClock::now() < deadline;) {
            if (accepts(port_)) {
                haproxy_ = std::move(proxy);
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (proxy->logText().find("cannot bind socket") == std::string::npos) {  // a port taken meanwhile
            ADD_FAILURE() << "haproxy did not start; its output:\n" << proxy->logText();
            return;
        }
    }
    ADD_FAILURE() << "no free port for haproxy in 5 attempts";
}

deployment::~deployment() {
    // HAProxy stops before the relays it dials, and the folder goes last because its log and
    // socket are in there.
    haproxy_.reset();
    relays_.clear();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

void deployment::killRelay(int i) {
    ::kill(relays_[i]->pid(), SIGKILL);
    // Waiting for the end, 128 + 9 = 137, means the relay no longer holds its port when
    // restartRelay wants it.
    EXPECT_EQ(relays_[i]->waitExit(5s), 128 + SIGKILL);
}

bool deployment::restartRelay(int i) {
    const std::string addr = "127.0.0.1:" + std::to_string(relayPorts_[i]);
    // The new process is created before the assignment destroys the old one, so the old relay must
    // have ended already, as after killRelay. The port must be the same because HAProxy's
    // configuration names it.
    relays_[i] = std::make_unique<serverProcess>(std::vector<std::string>{"-listen", addr},
                                                 relayEnvs_[i]);
    if (relays_[i]->waitForLine("plix-relay listening on " + addr) != "") return true;
    ADD_FAILURE() << "relay " << i << " did not start again:\n" << relays_[i]->stderrText();
    return false;
}

commandResult deployment::relaysTool(const std::vector<std::string>& args) {
    std::vector<std::string> command = {"/bin/bash", PLIX_DEPLOY_DIR "/relays", "--socket", socket_};
    command.insert(command.end(), args.begin(), args.end());
    return runCommand(command);
}

std::vector<int> deployment::joins(const std::string& role, const std::string& code) {
    std::vector<int> counts;
    for (auto& relay : relays_) counts.push_back(relay->countLines(role + " joined pair " + code + " from "));
    return counts;
}

// Counts of {0, 2, 0} give 1, since repeated joins on one relay are fine. Both {0, 0, 0} and {1,
// 0, 1} give -1, so a caller polling for a result of 0 or more waits until exactly one relay has
// the sender.
int deployment::relayOf(const std::string& code) {
    auto counts = joins("sender", code);
    int found = -1;
    for (int i = 0; i < relays(); ++i) {
        if (counts[i] == 0) continue;
        if (found >= 0) return -1;
        found = i;
    }
    return found;
}

void Deployment::SetUp() {
    // A skip or a failed assertion in SetUp keeps GoogleTest from running the test body, so tests
    // can use d without checking it for null.
    if (haproxyPath().empty()) GTEST_SKIP() << "haproxy is not installed (Debian: apt-get install haproxy)";
    d = std::make_unique<deployment>();
    ASSERT_TRUE(d->ok());
}

}  // namespace plix::test
