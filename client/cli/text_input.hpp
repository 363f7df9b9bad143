// --text -: the text from standard input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace plix::client {

// What fd holds up to its end, less the one LF that ends its last line; a
// text longer than max is read only as far as tells that it is. Nothing,
// errno set, when reading fails.
std::optional<std::string> textFromInput(int fd, std::size_t max);

}  // namespace plix::client
