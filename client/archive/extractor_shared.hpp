// What the extractor's two files share (archive_extractor.cpp, which
// extracts, and extractor_resume.cpp, which goes on with an extraction cut
// off): the checks of an archive's names, and the pieces the extraction
// takes from its source.
#pragma once

#include "archive/archive_extractor.hpp"
#include "report/client_texts.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

namespace plix::client {

// Why name cannot be a path in the archive, or nullptr when it can: it must
// be relative, with no empty, "." or ".." component (a folder's may end with
// one '/').
inline const char* pathFault(std::string_view name) {
    if (name.empty()) return texts::emptyName;
    if (name.front() == '/') return texts::absoluteName;
    if (name.back() == '/') name.remove_suffix(1);
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = std::min(name.find('/', start), name.size());
        std::string_view part = name.substr(start, end - start);
        if (part.empty()) return texts::emptyName;
        if (part == "." || part == "..") return texts::dotDotName;
        start = end + 1;
    }
    return nullptr;
}

// A name's top-level name: its first component.
inline std::string_view topLevelOf(std::string_view name) { return name.substr(0, name.find('/')); }

// The archive's pieces as the extraction takes them: first what is left of
// a piece taken before the reader began.
struct pullState {
    const archiveSource& source;
    std::string_view pending;

    std::string_view next() {
        if (pending.empty()) return source();
        return std::exchange(pending, {});
    }
};

}  // namespace plix::client
