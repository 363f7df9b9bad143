// Formats of the system's texts: every "%s" is replaced by the next argument
// in turn. A "%s" with no argument left stays as it is; extra arguments are
// ignored. Arguments are never read as formats.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace plix {

inline std::string fmtArgs(std::string_view format, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next != args.end()) {
            out += *next++;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

template <class... Args>
std::string fmt(std::string_view format, const Args&... args) {
    return fmtArgs(format, {std::string_view(args)...});
}

}  // namespace plix
