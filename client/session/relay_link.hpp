// The connection to the relay: its address, the code, and blocking reads and
// writes for the hello, the relay's reply and the stream that follows.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plix::client {

// The errno of a link's own time limits: no socket call sets it, so it never
// stands for the kernel's ETIMEDOUT of a connection that died.
inline constexpr int linkTimedOut = ETIME;

struct relayAddress {
    std::string host;  // without brackets
    std::string port;
};

// "HOST:PORT" or "[IPv6]:PORT"; nothing for anything else.
std::optional<relayAddress> parseRelayAddress(std::string_view text);

// text made safe for a terminal: control characters (C0, DEL, C1), the
// invisible format characters that reorder or hide text (bidi controls,
// zero-width characters: utf8::isInvisibleFormat) and bytes that are not
// UTF-8 become \xNN, each byte of them.
std::string printable(std::string_view text);

class relayLink {
public:
    enum class lineResult { line, closed, failed, tooLong };

    relayLink() = default;
    explicit relayLink(int fd) : fd_(fd) {}
    ~relayLink();
    relayLink(relayLink&& other) noexcept;
    relayLink& operator=(relayLink&& other) noexcept;

    // Tries each address of the relay in turn. On failure the link is not
    // open and error holds the message to show.
    static relayLink connectTo(const relayAddress& address, std::string& error);

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // From now on a read that waits ms without data fails with EAGAIN.
    void setReadTimeout(int ms);
    // From now on a write gives up with linkTimedOut once nothing has moved
    // either way for ms (0: never): the bytes it writes, or bytes from the
    // peer, which it keeps for the reads that follow (up to a bound).
    void setIdleLimit(int ms);
    int idleLimit() const { return idleLimitMs_; }
    // false on failure, with errno set. A signal (interruption.hpp) stops a
    // write that has written nothing yet with interruptedErr; one that has
    // begun goes on for a short grace to write its frames whole, and fails
    // with interruptedErr once they are written or the grace has passed.
    bool writeAll(std::string_view bytes);
    enum class writing {
        interruptible,
        afterInterruption,  // the cancel: deaf to signals, within the grace
    };
    bool writeAll(std::string_view bytes, writing how);
    // Whether every write so far ended on a frame's end: false once a grace
    // passed with a write half done.
    bool wholeFrames() const { return wholeFrames_; }
    // Bytes read (those left over from readLine first), 0 at end of stream, -1
    // on failure with errno set: EAGAIN when none came within the read
    // timeout, or at once without wait; interruptedErr on a signal.
    ssize_t readSome(char* buf, std::size_t size, bool wait = true);
    // Whether bytes, or the stream's end, arrive within ms.
    bool readable(int ms);
    // One line of at most max bytes, LF removed, within ms (0: no limit, else
    // failed with linkTimedOut); bytes that follow it are kept for readSome.
    // On failure errno is set.
    lineResult readLine(std::string& line, std::size_t max, int ms = 0);

private:
    // Takes what the peer has sent, without waiting, for the reads that
    // follow (up to a bound): whether anything came.
    bool keepWhatArrived();

    int fd_ = -1;
    int idleLimitMs_ = 0;
    int readTimeoutMs_ = 0;  // 0: none
    bool wholeFrames_ = true;
    std::string pending_;
};

}  // namespace plix::client
