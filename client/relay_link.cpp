/*
 * Opens a TCP connection to a relay, builds the JSON hello line for it and parses the JSON line it
 * answers with. connectTo() tries the resolved addresses in turn and returns a link that owns the
 * socket. readLine() may receive more than one line, and keeps the surplus in pending_; readSome()
 * hands that out before it receives anything new, so a byte stream that follows the reply loses
 * nothing. Text from outside can be passed through printable() before it is shown.
 */
#include "relay_link.hpp"

#include "client_texts.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace plix::client {
namespace {

constexpr int connectTimeoutMs = 10000;

bool allDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // Without this test an empty string would pass, as the loop finds no wrong character in it.
    return !s.empty();
}

void appendHex(std::string& out, unsigned char c) {
    constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
}

// The length of the valid UTF-8 sequence that begins s[i] and its code
// point, or 0 when none begins there.
std::size_t utf8At(std::string_view s, std::size_t i, char32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    // The lead byte's high bits give the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. A
    // continuation byte such as 0xA9 starts nothing and gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    // The mask keeps the lead byte's payload bits. For 0xC3 0xA9 it leaves 3, and the loop then
    // makes 3 << 6 | 0x29, which is 0xE9.
    cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    // The smallest code point that needs each length, indexed by the length. A smaller one is an
    // overlong form, such as 0xC0 0xAF for a slash, and is refused like surrogates and values past
    // Unicode's end.
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A reader of the relay's replies: an object whose members are strings or null.
class noticeReader {
public:
    explicit noticeReader(std::string_view text) : s_(text) {}

    // Members may come in any order; unknown names are skipped, a repeated one keeps its last
    // string, and null leaves the output as it was. On false the outputs may be partly filled.
    bool object(std::string& type, std::string& code, std::string& peer, std::string& message) {
        if (!take('{')) return false;
        if (take('}')) return atEnd();
        do {
            std::string key, value;
            if (!string(key) || !take(':')) return false;
            if (!takeWord("null")) {
                if (!string(value)) return false;
                if (key == "type") type = value;
                else if (key == "code") code = value;
                else if (key == "peer_device_id") peer = value;
                else if (key == "message") message = value;
            }
        } while (take(','));
        return take('}') && atEnd();
    }

private:
    void skipSpace() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    }
    bool take(char c) {
        skipSpace();
        if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
        return false;
    }
    bool takeWord(std::string_view word) {
        skipSpace();
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    bool atEnd() {
        skipSpace();
        return i_ == s_.size();
    }
    bool hex4(char32_t& out) {
        if (i_ + 4 > s_.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (v < 0) return false;
            out = out << 4 | static_cast<char32_t>(v);
        }
        return true;
    }
    bool escape(std::string& out) {
        if (i_ >= s_.size()) return false;
        char c = s_[i_++];
        // The two strings are matched by position: n is at index 5 of from, and index 5 of to is
        // the line feed.
        constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
        if (auto k = from.find(c); k != std::string_view::npos) {
            out += to[k];
            return true;
        }
        char32_t cp = 0;
        if (c != 'u' || !hex4(cp)) return false;
        // A code point above 0xFFFF comes as two escapes. D83D and DE00 give 0x10000 + (0x3D <<
        // 10) + 0x200, which is 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            std::size_t back = i_;
            i_ += 2;
            char32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else i_ = back;
        }
        // A surrogate without its partner has no UTF-8 form, so U+FFFD takes its place.
        appendUtf8(out, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
        return true;
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"') return true;
            // The cast matters where char is signed: bytes from 0x80 up would be negative and be
            // refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') out += c;
            else if (!escape(out)) return false;
        }
        return false;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

void appendJsonString(std::string& out, std::string_view text) {
    constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string displayName(const relayAddress& a) {
    return (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host) + ":" + a.port;
}

// Returns a connected, blocking socket, or -1 with the cause in errno. The connect itself is
// non-blocking so that poll() can limit the wait, which holds for one address, not for the whole
// list.
int connectWithin(const addrinfo& ai, int timeoutMs) {
    int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return -1;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        int err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int n;
            while ((n = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
            }
            // poll() tells only that the attempt has ended; SO_ERROR tells how, with 0 for
            // connected.
            socklen_t len = sizeof err;
            if (n == 0) err = ETIMEDOUT;
            else if (n < 0) err = errno;
            else ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        if (err != 0) {
            ::close(fd);
            // close() may change errno, so the cause is put back after it for connectTo() to read.
            errno = err;
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

std::optional<relayAddress> parseRelayAddress(std::string_view text) {
    relayAddress a;
    std::size_t colon;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
        a.host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.find(':');
        // A second colon without brackets is refused, since the end of an IPv6 host could not be
        // told from its port.
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;
        a.host = text.substr(0, colon);
    }
    a.port = text.substr(colon + 1);
    if (a.host.empty() || a.port.empty()) return std::nullopt;
    return a;
}

bool isPairingCode(std::string_view text) { return text.size() == 6 && allDigits(text); }

std::optional<std::string> randomCode() {
    constexpr std::uint32_t range = 1000000;
    // This comes to 4294000000, so each of the million codes has exactly 4294 draws that lead to
    // it.
    constexpr std::uint64_t limit = (std::uint64_t(1) << 32) / range * range;  // draws at or above it would bias
    for (;;) {
        std::uint32_t draw = 0;
        ssize_t n = ::getrandom(&draw, sizeof draw, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof draw)) return std::nullopt;
        if (draw >= limit) continue;
        std::string code = std::to_string(draw % range);
        // Leading zeros count as digits of the code: a remainder of 4021 gives 004021.
        return std::string(6 - code.size(), '0') + code;
    }
}

std::string encodeHello(std::string_view role, std::string_view code, std::string_view deviceId) {
    std::string out = "{\"role\":";
    appendJsonString(out, role);
    out += ",\"code\":";
    appendJsonString(out, code);
    out += ",\"device_id\":";
    appendJsonString(out, deviceId);
    out += "}\n";
    return out;
}

// The notice holds the peer's id when paired and the relay's message on an error. Another type, or
// none, is treated like text that does not parse.
std::optional<notice> parseNotice(std::string_view line) {
    std::string type, code, peer, message;
    if (!noticeReader(line).object(type, code, peer, message)) return std::nullopt;
    if (type == "paired") return notice{true, peer};
    if (type == "error") return notice{false, message};
    return std::nullopt;
}

std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = utf8At(text, i, cp);
        // Invalid bytes and control characters come out as hex, so an escape byte shows as \x1b
        // instead of reaching the terminal. An invalid byte is skipped alone, and reading resumes
        // at the next one.
        if (len == 0 || cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            for (std::size_t k = 0; k < (len ? len : 1); ++k) appendHex(out, static_cast<unsigned char>(text[i + k]));
            i += len ? len : 1;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string errorText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

relayLink::~relayLink() {
    if (fd_ >= 0) ::close(fd_);
}

relayLink::relayLink(relayLink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

relayLink& relayLink::operator=(relayLink&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

relayLink relayLink::connectTo(const relayAddress& address, std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found); rc != 0) {
        // EAI_SYSTEM means that the real cause is in errno; the other codes have their text from
        // gai_strerror().
        error = texts::fill(texts::resolveFailed, displayName(address),
                            rc == EAI_SYSTEM ? errorText(errno) : std::string(::gai_strerror(rc)));
        return relayLink();
    }
    // The initial error is reported only if the list holds no address; otherwise the last failed
    // attempt sets it.
    int fd = -1, err = ECONNREFUSED;
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = connectWithin(*ai, connectTimeoutMs);
        if (fd < 0) err = errno;
    }
    ::freeaddrinfo(found);
    if (fd < 0) error = texts::fill(texts::connectFailed, displayName(address), errorText(err));
    return relayLink(fd);
}

void relayLink::setReadTimeout(int ms) {
    // 1500 ms become 1 s and 500000 microseconds. Zero means no timeout. Once the time is up,
    // recv() fails and readLine() returns failed.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool relayLink::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a connection closed by the peer an error here; without it SIGPIPE
        // would by default end the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Returns 0 once the peer has closed and -1 with errno on failure, which without wait includes
// having no data yet.
ssize_t relayLink::readSome(char* buf, std::size_t size, bool wait) {
    if (!pending_.empty()) {
        std::size_t n = pending_.copy(buf, size);
        pending_.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    for (;;) {
        ssize_t n = ::recv(fd_, buf, size, wait ? 0 : MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

relayLink::lineResult relayLink::readLine(std::string& line, std::size_t max) {
    char buf[4096];
    for (;;) {
        if (std::size_t lf = pending_.find('\n'); lf != std::string::npos) {
            line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            // The line is already taken out of pending_ here, even when it is too long.
            return line.size() > max ? lineResult::tooLong : lineResult::line;
        }
        // Stops a peer that sends no line feed from growing the buffer without end; what has been
        // read stays in pending_.
        if (pending_.size() > max) return lineResult::tooLong;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) return lineResult::closed;
        if (n < 0) {
            if (errno == EINTR) continue;
            return lineResult::failed;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace plix::client
