#include "messages/messages.hpp"
#include "messages/utf8.hpp"

namespace plix {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendEscaped(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80) {
            const utf8::rune r = utf8::decode(s, i);
            if (r.cp == utf8::invalid)
                out += "\\ufffd";
            else if (r.cp == 0x2028)
                out += "\\u2028";
            else if (r.cp == 0x2029)
                out += "\\u2029";
            else
                out.append(s, i, r.size);
            i += r.size;
            continue;
        }
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (b < 0x20 || b == '<' || b == '>' || b == '&') {
                out += "\\u00";
                out.push_back(hexDigits[b >> 4]);
                out.push_back(hexDigits[b & 0xF]);
            } else {
                out.push_back(static_cast<char>(b));
            }
        }
        ++i;
    }
    out.push_back('"');
}

void appendMember(std::string& out, std::string_view key, std::string_view value) {
    if (out.size() > 1)
        out.push_back(',');
    out.push_back('"');
    out += key;
    out += "\":";
    appendEscaped(out, value);
}

std::string encode(const pairedMsg& m) {
    std::string out;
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

}  // namespace

std::string encodeReply(const replyMsg& msg) {
    return std::visit([](const auto& m) { return encode(m); }, msg);
}

}  // namespace plix
