// A party's role, once its hello has been checked: the texts "sender" and
// "receiver", compared exactly.
#pragma once

#include <optional>
#include <string_view>

namespace plix {

enum class partyRole { sender, receiver };

// The role that text names exactly; none for any other text.
inline std::optional<partyRole> roleNamed(std::string_view text) {
    if (text == "sender") return partyRole::sender;
    if (text == "receiver") return partyRole::receiver;
    return std::nullopt;
}

}  // namespace plix
