// What every connection's handler shares: the one registry, the relay's pipe
// pool and the time limits of a connection's stages. The server's main owns
// the one instance and hands it to the accept loop and every handler; tests
// make their own, with limits in milliseconds.
#pragma once

#include "pairing/registry.hpp"
#include "platform/limits.hpp"
#include "proxy/trusted_proxies.hpp"
#include "relay/pipe_pool.hpp"

namespace plix {

struct connLimits {
    steadyClock::duration hello = helloTimeout;  // the whole hello line must arrive within this
    steadyClock::duration reply = replyTimeout;  // write deadline of a control message
};

struct serverContext {
    explicit serverContext(steadyClock::duration codeTTL = pairCodeTTL, connLimits limits = {})
        : globalReg(codeTTL), limits(limits) {}
    serverContext(const serverContext&) = delete;
    serverContext& operator=(const serverContext&) = delete;

    registry globalReg;  // created empty before anything else runs
    pipePool pipes;
    const connLimits limits;
    trustedProxies proxies;  // set at start-up, before the first connection
};

}  // namespace plix
