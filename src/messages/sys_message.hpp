// The C library's messages for errors, as the system's texts show them.
#pragma once

#include <string>

namespace plix {

// The system's message for err with its first letter in lower case:
// "address already in use".
std::string sysMessage(int err);

// text with its first letter in lower case, for messages of the C library.
std::string lowerFirst(std::string text);

}  // namespace plix
