// The relay's replies: their writer, for the server, and their reader, for
// the client.
#include "messages/messages.hpp"

#include "messages/json_string.hpp"

#include <array>

namespace plix {

namespace {

// The key is written without escaping, so it must contain nothing that JSON would escape.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
    // A size of 1 means that out holds just the opening brace, so the first member gets no comma.
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out += key;
    out += "\":";
    json::appendString(out, value, json::style::reply);
}

std::string encode(const pairedMsg& m) {
    std::string out;
    // Braces, keys, quotes, colons and commas take 41 bytes here, so 48 leaves some room; values
    // that need escapes may still make the string grow.
    out.reserve(48 + m.Type.size() + m.Code.size() + m.PeerDevice.size());
    out.push_back('{');
    appendMember(out, "type", m.Type);
    appendMember(out, "code", m.Code);
    appendMember(out, "peer_device_id", m.PeerDevice);
    out.push_back('}');
    return out;
}

std::string encode(const relayError& m) {
    std::string out;
    out.reserve(32 + m.Type.size() + m.Message.size());
    out.push_back('{');
    appendMember(out, "type", m.Type);
    appendMember(out, "message", m.Message);
    out.push_back('}');
    return out;
}

// The enumerators index both memberKeys and the scanned values, so their order must match the
// order of the keys below.
enum member : unsigned char { type, code, peerDevice, message, memberCount };

constexpr std::array<std::string_view, memberCount> memberKeys = {"type", "code", "peer_device_id", "message"};

// An object whose members are strings or null and nothing else. Keys match
// exactly; the last string given to a member wins, null leaves it as it was,
// other keys are skipped. Raw bytes that are not UTF-8 are kept as they are.
class replyScanner {
public:
    explicit replyScanner(std::string_view text) : s_(text) {}

    // On failure, values may already hold members read before the error, so a caller must discard
    // them.
    bool scan(std::array<std::string, memberCount>& values) {
        if (!take('{')) return false;
        if (take('}')) return atEnd();
        do {
            std::string key, value;
            if (!string(key) || !take(':')) return false;
            // In a do-while loop, continue jumps to the condition, so the comma after a null is
            // still consumed.
            if (takeNull()) continue;
            if (!string(value)) return false;
            // A key that matches nothing drops its value, but that value has already had to be a
            // valid string.
            for (std::size_t m = 0; m < memberCount; ++m) {
                if (key == memberKeys[m]) {
                    values[m] = std::move(value);
                    break;
                }
            }
        } while (take(','));
        // A trailing comma never reaches this line: the loop then demands another key and fails on
        // the brace.
        return take('}') && atEnd();
    }

private:
    void skipSpace() {
        while (pos_ < s_.size() && json::isSpace(s_[pos_])) ++pos_;
    }
    bool take(char c) {
        skipSpace();
        if (pos_ == s_.size() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    bool takeNull() {
        skipSpace();
        // Only four characters are compared; "nullx" passes here and fails when the caller next
        // looks for a comma or brace.
        if (s_.substr(pos_, 4) != "null") return false;
        pos_ += 4;
        return true;
    }
    bool atEnd() {
        skipSpace();
        return pos_ == s_.size();
    }
    bool string(std::string& out) {
        skipSpace();
        if (pos_ == s_.size() || s_[pos_] != '"') return false;
        const std::size_t end = json::stringEnd(s_, pos_);
        if (end == std::string_view::npos) return false;
        // end is just past the closing quote, so both quotes are left out: for "ab" at position 0,
        // end is 4 and the contents are substr(1, 2).
        json::unescape(s_.substr(pos_ + 1, end - pos_ - 2), out, json::badBytes::keep);
        pos_ = end;
        return true;
    }

    std::string_view s_;
    // Never exceeds s_.size(), which the substr calls above depend on.
    std::size_t pos_ = 0;
};

}  // namespace

std::string encodeReply(const replyMsg& msg) {
    return std::visit([](const auto& m) { return encode(m); }, msg);
}

std::optional<replyMsg> decodeReply(std::string_view text) {
    // The strings start empty, so a missing or null code, device or message decodes as empty text,
    // while a missing or null type matches neither reply.
    std::array<std::string, memberCount> values;
    if (!replyScanner(text).scan(values)) return std::nullopt;
    if (values[type] == "paired")
        return pairedMsg{.Code = std::move(values[code]), .PeerDevice = std::move(values[peerDevice])};
    if (values[type] == "error") return relayError{.Message = std::move(values[message])};
    return std::nullopt;
}

}  // namespace plix
