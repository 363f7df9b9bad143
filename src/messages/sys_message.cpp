#include "messages/sys_message.hpp"

#include "messages/ascii.hpp"

#include <cstring>

namespace plix {

namespace {

// The message of strerror_r, whichever of its two forms the C library has.
[[maybe_unused]] const char* errorMessage(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* errorMessage(const char* msg, const char*) { return msg; }

}  // namespace

std::string sysMessage(int err) {
    char buf[256] = "";
    const char* msg = errorMessage(strerror_r(err, buf, sizeof buf), buf);
    return lowerFirst(msg && *msg ? msg : "error " + std::to_string(err));
}

std::string lowerFirst(std::string text) {
    if (!text.empty()) text[0] = ascii::lower(text[0]);
    return text;
}

}  // namespace plix
