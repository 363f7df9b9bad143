// Where the code of a session comes from, so that it need not stand in the
// process list: the argument CODE, else the environment variable PLIX_CODE,
// else, for receive, a question on the terminal (send draws a code instead).
// The first source that holds a code is the one taken: a code there that is
// not whole is an error, never a reason to look further.
//
// Errors name the source but never repeat what it held, which may be the
// secret but for one digit.
#pragma once

#include "session/pairing_code.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace plix::client {

// A code, or the usage error that says why there is none.
using codeOrError = std::variant<pairingCode, std::string>;

// Whether a lone argument is meant as CODE rather than FILE: it has nothing
// but a code's characters (digits, hyphens and spaces) and at least one
// digit. A file of such a name is given as a path, ./123456.
bool meantAsCode(std::string_view argument);

// The code typed as text into origin, which the error names (texts::codeArgument, ...).
codeOrError codeFrom(std::string_view text, const char* origin);

// PLIX_CODE's code; nothing when it is unset or empty. Its value is wiped
// from this process's environment once read.
std::optional<codeOrError> codeFromEnvironment();

// Asks on the terminal open as fd, echo left on (the code is read aloud or
// copied from another screen, and seeing it typed catches a slip before it
// costs the transfer its one try of the key exchange); a malformed answer is
// told and asked again once. The typed lines are wiped once parsed.
codeOrError askForCode(int fd);

// askForCode on the controlling terminal; with none, or with questions
// forbidden (--no-input), the error that says where else a code can come from.
codeOrError askTerminalForCode();

}  // namespace plix::client
