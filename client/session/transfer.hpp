// Moving the sealed stream (sealed_frames.hpp) once the key exchange has
// given both sides their keys.
//
// The relay passes no half-close on, so a side learns that its peer has gone
// only when a write towards the peer fails and the relay closes both
// connections. A side that has waited probeIntervalMs for its peer therefore
// sends a sealed probe, which the peer skips: the receiver while the stream is
// idle, the sender while it waits for the verdict.
#pragma once

#include "report/exit_status.hpp"
#include "report/progress.hpp"
#include "secure/key_schedule.hpp"
#include "secure/sealed_frames.hpp"
#include "session/relay_link.hpp"
#include "store/write_behind.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plix::client {

inline constexpr int probeIntervalMs = 1000;

// How long a side waits for its peer once paired: nothing at all from the
// peer (probes included) for idleMs, while waiting to read or to write,
// ends the transfer (the link's idle limit, relayLink::setIdleLimit); once
// the end is sent, the sender waits for the verdict until verdictMs have
// passed with nothing from the receiver, which may be storing what came.
struct timeLimits {
    int idleMs = 30000;
    int verdictMs = 300000;
    int noticeMs = 330000;  // before pairing: the relay's notice, from the hello
};

// What one side seals and opens under the keys of a session: its own frames
// and its peer's, each numbered from 0.
struct sealedChannel {
    sealedChannel(const sessionKeys& keys, side s) : sealedChannel(keys, s, keys.transfer, 0) {}
    // A later attempt's keys, for transfer, whose stream goes on from offset.
    sealedChannel(const sessionKeys& keys, side s, const transferId& transfer, std::uint64_t offset)
        : out(keys.sendKey, transfer, s == side::sender ? offset : 0),
          in(keys.receiveKey, s == side::sender ? direction::receiverToSender : direction::senderToReceiver, transfer) {
    }

    sealedEncoder out;
    sealedDecoder in;
};

struct transferOutcome {
    exitStatus status = exitStatus::ok;
    std::string message;  // what to tell the user when status is not ok
    std::uint64_t bytes = 0;
    bool linkLost = false;  // the connection broke: a later attempt may go on
};

class reconnector;

// The sender's side of a stream: the header, the stream bytes sealed into
// frames and written a batch at a time, the end, and the receiver's verdict.
// The batches are sealed and written on a thread of their own
// (write_behind.hpp) while the next ones are read: the link, the sealing and
// what the receiver sends are that thread's until a call here that needs
// them waits for it.
class streamSender {
public:
    // It waits up to verdictLimitMs for the verdict once the end is sent.
    streamSender(relayLink& link, sealedChannel& channel, int verdictLimitMs = timeLimits{}.verdictMs);

    // What the stream goes over now, once every batch is written: a
    // reconnection replaces both.
    relayLink& link();
    sealedChannel& channel();

    // false when a write fails (errno set): the caller then returns writeFailed().
    bool begin(const streamHeader& header);
    // Puts bytes into data frames, handed over to be sealed and written once
    // a batch is full.
    bool put(std::string_view bytes);
    // With nothing held: reads up to a batch of stream bytes from fd straight
    // into the frames they are to be sealed in, for flush() to hand over. The bytes
    // read, 0 at the input's end, -1 when the read fails (errno set), or the
    // receiver gave up or a write failed while fd had nothing to read.
    ssize_t readFrom(int fd);
    // Hands what the batch holds to be written; false once a write has failed,
    // or the receiver has refused the stream, which a receiver does as soon
    // as it knows it will store nothing (a name that exists, say):
    // writeFailed() then says so.
    bool flush();
    // The stream offset sent so far, once every batch is written.
    std::uint64_t offset() {
        settle();
        return channel_->out.offset();
    }
    // Writes what the batch holds and the end, then waits for the verdict on
    // the stream, of bytes in all.
    transferOutcome finish(std::uint64_t bytes);
    // A write failed with err: a receiver that gave up may have said so first.
    transferOutcome writeFailed(int err, std::uint64_t bytes);
    // Whether the receiver has refused the stream or cancelled it, once every
    // batch is written.
    bool peerGaveUp();
    // Waits until every batch handed over is written: false if a write failed.
    bool allWritten() { return settle(); }

    // With resume: after an outcome whose link was lost, a later attempt
    // may go on (reconnect.hpp).
    void resumeWith(reconnector& resume) { resume_ = &resume; }
    bool resumable(const transferOutcome& failed) const;
    // Reconnects, and drops what the batch held: the offset the receiver
    // wants the stream from, or nothing once the limit has passed.
    std::optional<std::uint64_t> resume();
    // Runs pass, which sends the stream from an offset to the verdict, from
    // the offset sealed so far, and again from the offset the receiver wants
    // after each broken connection that a later attempt mends; ends the
    // meter with the outcome.
    transferOutcome goingOn(progressMeter& meter, const std::function<transferOutcome(std::uint64_t)>& pass);
    // Right after resume(): the stream starts over under header, its input
    // having changed since the receiver's bytes were sent.
    bool startOver(const streamHeader& header);
    // Right after resume(): an archive's stream goes on from offset, before
    // the one the receiver asked for, an entry having changed since.
    bool goBack(std::uint64_t offset);

private:
    // Waits until every batch handed over is written: false if a write failed.
    bool settle() { return batches_.drain(); }
    // The writer's: a batch sealed and written to the link, then what the
    // receiver sent meanwhile.
    bool sendBatch(std::span<char> batch);
    // Takes what the receiver has sent so far, without waiting.
    void takeWhatArrived();
    bool gaveUp() const { return channel_->in.stored() == false || channel_->in.cancelled(); }

    relayLink& link_;
    sealedChannel* channel_;
    std::unique_ptr<sealedChannel> resumed_;  // a later attempt's
    reconnector* resume_ = nullptr;
    std::size_t frame_ = 0;  // frames of the batch sealed
    std::size_t fill_ = 0;  // stream bytes in the frame being filled
    int verdictLimitMs_;
    writeBehind batches_;  // last: its writer stops before the rest goes
};

// Sends everything read from in (named inputName in messages) under header,
// and waits for the receiver's verdict. A regular file goes on, read again
// from where the receiver wants it, after a connection that broke.
transferOutcome sendStream(streamSender& sender, int in, const std::string& inputName, const streamHeader& header,
                           progressMeter& meter);
// The same once the header is sent, from the sender's offset on, in with
// the stream's first byte at start (-1: not a regular file, which a broken
// connection ends).
transferOutcome sendGoingOn(streamSender& sender, int in, off_t start, const std::string& inputName,
                            const streamHeader& header, progressMeter& meter);
// One pass of it, to the verdict or the first failure.
transferOutcome sendRest(streamSender& sender, int in, const std::string& inputName, const streamHeader& header,
                         progressMeter& meter);

// The receiver's side: the stream's bytes as they are authenticated, then
// the verdict it sends back. Sends nothing else but probes.
class streamReceiver {
public:
    streamReceiver(relayLink& link, sealedChannel& channel);

    // What the stream comes over now: a reconnection replaces both.
    relayLink& link() { return link_; }
    sealedChannel& channel() { return *channel_; }

    // Waits for the stream's header; false when the stream fails first.
    bool awaitHeader();
    const streamHeader& header() const { return channel_->in.header(); }
    // The next stream bytes, valid until the next call; empty once the
    // stream is complete or has failed.
    std::string_view next();
    // Whether the stream has started over since the last call: what came
    // before it is to be dropped.
    bool startedOver() { return std::exchange(startsSeen_, channel_->in.startedOver()) != channel_->in.startedOver(); }
    // Where the sender's goBack took an archive back to (stream offset),
    // once: what next() returns since is from there.
    std::optional<std::uint64_t> wentBack() {
        const auto to = channel_->in.wentBackTo();
        if (to == backSeen_) return std::nullopt;
        backSeen_ = to;
        return to;
    }
    // Gives back what the last next() returned, for the next call to return again.
    void putBack(std::string_view data) { data_ = data; }
    // The next n stream bytes into out; false when the stream ends or fails first.
    bool take(std::size_t n, std::string& out);
    bool complete() const { return channel_->in.complete(); }
    bool failed() const {
        return lostErr_ != 0 || interrupted_ || channel_->in.current() == sealedDecoder::state::corrupt;
    }
    std::uint64_t received() const { return channel_->in.received(); }
    // With resume: a connection that breaks while a file or an archive
    // streams is resumed within next() (reconnect.hpp).
    void resumeWith(reconnector& resume) { resume_ = &resume; }
    // Runs before each read from the link, which may wait (nothing: none):
    // what gathers the bytes next() returned hands them on there.
    void beforeReading(std::function<void()> run) { beforeReading_ = std::move(run); }
    // ok once the stream is complete, else why it failed.
    transferOutcome outcome() const;

    // Tells the sender whether the stream arrived and was stored, then waits
    // a little for the relay to end.
    void sendVerdict(bool stored);
    // Tells the sender this side is still there while it reads nothing, as
    // while a question waits for the user's answer.
    void probe() { link_.writeAll(channel_->out.probe()); }

private:
    bool fill();
    // The link broke while the stream flowed: whether a later attempt goes on.
    bool resumed();

    relayLink& link_;
    sealedChannel* channel_;
    std::unique_ptr<sealedChannel> resumed_;  // a later attempt's
    reconnector* resume_ = nullptr;
    std::function<void()> beforeReading_;
    bool interrupted_ = false;  // the limit passed without a later attempt
    unsigned startsSeen_ = 0;
    std::optional<std::uint64_t> backSeen_;
    std::vector<char> buf_;
    std::string_view pending_;  // read from the link, not yet decoded
    std::string_view data_;  // stream bytes decoded, not yet taken
    int lostErr_ = 0;  // the link failed with it
};

// The transfer could not be resumed within resume's limit: its state is kept.
transferOutcome notResumed(const reconnector& resume, std::uint64_t bytes);

// Sends the peer the cancel, once this side is interrupted, unless a write
// was left half done; then waits a little for the relay to pass it on.
void sendCancel(relayLink& link, sealedChannel& channel);

// Writes all of bytes to fd; false on failure, with errno set
// (interruptedErr on a signal).
bool writeAllTo(int fd, std::string_view bytes);

// The stream's bytes, as receiver gives them, written on a thread of their
// own (write_behind.hpp) while the next ones arrive, each piece with the
// stream offset of its end; what is gathered is handed on whenever the
// receiver is to read from the link.
class streamWriter {
public:
    streamWriter(streamReceiver& receiver, writeBehind::sink write);
    streamWriter(const streamWriter&) = delete;
    streamWriter& operator=(const streamWriter&) = delete;
    ~streamWriter();

    // false once a write has failed, with errno its error.
    bool put(std::string_view data) { return output_.put(data, receiver_.received()); }
    // Waits until all that put() took is written.
    bool drain() { return output_.drain(); }

private:
    streamReceiver& receiver_;
    writeBehind output_;  // of slots of 1 MiB
};

// Receives a stream's bytes into out (named outputName in messages). The
// caller stores the output, then answers with sendVerdict.
transferOutcome receiveStream(streamReceiver& receiver, int out, const std::string& outputName, progressMeter& meter);

}  // namespace plix::client
