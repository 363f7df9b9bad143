// The control messages: the client's hello and the server's two replies, each
// one JSON object on one line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plix {

struct helloMsg {
    std::string Role;  // "role"
    std::string Code;  // "code"
    std::string DeviceID;  // "device_id"
};

struct pairedMsg {
    std::string Type = "paired";  // "type"
    std::string Code;  // "code"
    std::string PeerDevice;  // "peer_device_id"
};

struct relayError {
    std::string Type = "error";  // "type"
    std::string Message;  // "message"
};

using replyMsg = std::variant<pairedMsg, relayError>;

// The hello as one JSON object, without the framing LF: every control
// character escaped as \u00XX, all other bytes as they are.
std::string encodeHello(const helloMsg& msg);

// Decodes a trimmed hello line by the strict reading rules; nothing on failure.
std::optional<helloMsg> decodeHello(std::string_view text);

// The reply as one JSON object, without the framing LF.
std::string encodeReply(const replyMsg& msg);

// Decodes a reply line (LF removed): an object whose members are strings or
// null, keys matched exactly, unknown ones ignored; raw bytes that are not
// UTF-8 are kept. Nothing for anything else, or for a "type" other than
// "paired" and "error".
std::optional<replyMsg> decodeReply(std::string_view text);

// Trims Unicode white space from both ends.
std::string_view trimSpace(std::string_view s);

// Exactly six ASCII digits.
bool isValidCode(std::string_view code);

}  // namespace plix
