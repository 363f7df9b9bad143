// plix-relay: start-up and the threads that run the server.
#include "cmdline.hpp"
#include "conn/server_context.hpp"
#include "listener/accept_loop.hpp"
#include "listener/listener.hpp"
#include "metrics/endpoint.hpp"
#include "messages/texts.hpp"
#include "platform/io_context_pool.hpp"
#include "platform/log.hpp"

#include <asio/co_spawn.hpp>

#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

namespace plix {
namespace {

void raiseOpenFilesLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The proxies named by the environment, whose connections begin with a
// PROXY header; false when an entry is malformed, which has been logged.
bool readTrustedProxies(serverContext& server) {
    const char* text = std::getenv(texts::trustedProxiesVariable);
    if (!text) return true;
    auto parsed = trustedProxies::parse(text);
    if (auto* bad = std::get_if<std::string>(&parsed)) {
        logf(texts::badTrustedProxy, texts::trustedProxiesVariable, *bad);
        return false;
    }
    server.proxies = std::get<trustedProxies>(std::move(parsed));
    return true;
}

}  // namespace
}  // namespace plix

int main(int argc, char** argv) {
    using namespace plix;
    serverContext server;  // the registry is created, empty, before anything else runs
    raiseOpenFilesLimit();
    std::signal(SIGPIPE, SIG_IGN);  // a write to a vanished peer fails with an error instead
    initLogZone();

    auto cl = parseCommandLine(std::vector<std::string>(argv, argv + argc));
    if (!cl.run) {
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, cl.output.data(), cl.output.size());
        return cl.exitCode;
    }

    if (!readTrustedProxies(server)) {
        logFlush();
        return 1;
    }
    auto listener = openListener(cl.listen);
    if (listener.fd < 0) {
        logf(texts::listenFailed, cl.listen, listener.error);
        logFlush();
        return 1;
    }
    // Metrics are served only when the environment names an address.
    metrics::endpoint metricsEndpoint;
    const char* metricsAddr = std::getenv(texts::metricsVariable);
    const bool withMetrics = metricsAddr && *metricsAddr;
    if (withMetrics) {
        if (auto err = metricsEndpoint.open(metricsAddr); !err.empty()) {
            logf(texts::metricsListenFailed, metricsAddr, err);
            logFlush();
            return 1;
        }
    }
    logf(texts::listening, cl.listen);
    if (withMetrics) logf(texts::metricsListening, metricsAddr);

    // One event loop per core, each run by one thread; the sweep and the
    // accept loop run on the first.
    ioContextPool loops(std::max(1u, std::thread::hardware_concurrency()));
    asio::co_spawn(loops.context(0), server.globalReg.reaper(), reportEscape("reaper", true));
    asio::co_spawn(loops.context(0), acceptLoop(loops, listener.fd, server), reportEscape("accept loop", true));
    loops.start();
    loops.join();
}
