// One direction of the relay, from src to dst, as a state machine.
//
// resume() runs the direction from the wait it asked for last up to the next
// one; its steps never block, they move what the sockets take at once. A
// direction holds a pipe or a buffer only between src turning readable and dst
// having taken everything: at most relayBufferSize bytes are in flight, and an
// idle direction holds nothing.
#pragma once

#include "metrics/counters.hpp"
#include "platform/conn.hpp"
#include "relay/pipe_pool.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace plix {

// What a direction waits for before its next step.
enum class relayWait { sourceReadable, destinationWritable, none };

class direction {
public:
    enum class state {
        starting,  // has not run: the early bytes go out first
        awaitingSource,  // holds nothing; waits for src to be readable
        throughPipe,  // moves what src has ready through a pipe into dst
        bufferedRound,  // moves one chunk from src through a buffer into dst
        awaitingDestination,  // bytes wait in the pipe or the buffer for dst to take more
        ended,  // src ended or failed, or dst failed; holds nothing
    };

    // early: bytes already read from src's client, which dst gets before
    // anything else. Every byte dst takes is counted in `relayed`.
    direction(Conn::rawSocket dst, Conn::rawSocket src, const std::string& early, metrics::slot relayed);

    // Runs on from the start, or from the wait asked for last, whose outcome
    // is ec (an error ends the direction), up to the next wait: none once the
    // direction has ended. Pipes come from and go back to `pipes`.
    relayWait resume(pipePool& pipes, const std::error_code& ec);
    // Ends the direction where it stands and lets go of what it holds; false
    // when it had ended already.
    bool end(pipePool& pipes);

    asio::ip::tcp::socket& socketFor(relayWait w) { return w == relayWait::sourceReadable ? src_.socket : dst_.socket; }

private:
    state step(pipePool& pipes);  // one step from state_: the state it leads to
    state takeCarrier(pipePool& pipes);
    state takeBuffer();
    state pipeRound(pipePool& pipes);
    state bufferRound(pipePool& pipes);
    state drain(pipePool& pipes);
    state unloadPipe(pipePool& pipes, int err);
    std::uint32_t roundSize();  // the most this round takes from src

    static constexpr std::uint16_t roundsBetweenAsks = 16;

    Conn::rawSocket dst_;
    Conn::rawSocket src_;
    std::optional<kernelPipe> pipe_;  // held only while bytes sit in it or src has more
    std::unique_ptr<char[]> buf_;  // held only while its bytes are on their way
    std::uint32_t offset_ = 0;  // where the bytes still for dst start in buf_
    std::uint32_t pending_ = 0;  // bytes in the pipe or in buf_ that dst has not had yet
    std::uint32_t roundSize_ = 0;  // as dst's segment size was when last asked
    std::uint16_t roundsUntilAsked_ = 0;  // rounds before it is asked again
    state state_ = state::starting;
    metrics::slot relayed_;
    bool spliceWorks_ = true;
    bool freshWake_ = false;  // the pipe's first round since src turned readable is to come
};

}  // namespace plix
