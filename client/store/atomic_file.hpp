// A small file written whole or not at all: the text into a temporary file
// beside it, of mode 0600, synced, renamed over the name, and the folder
// synced, so that a crash leaves the old text or the new one.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace plix::client {

// false on failure, with errno set; the temporary file is then removed.
bool writeAtomically(const std::string& path, std::string_view text);
// The same for the text that pieces make one after the other.
bool writeAtomically(const std::string& path, std::span<const std::string_view> pieces);

}  // namespace plix::client
