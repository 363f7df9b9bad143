// The permission bits and times of the folders an archive holds, given to
// them once everything is in them, deepest first. Each folder is kept by its
// identity and its last name only, beside its parent's: what they take does
// not grow with the length of their paths.
#pragma once

#include "store/staging_folder.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace plix::client {

class folderAttributes {
public:
    // Notes the folder name, a path from the working folder that exists and
    // whose folders were all made by this run, to be given mode and times
    // (atime, mtime; UTIME_OMIT for one not to set). The folders on its way
    // are noted too, with nothing to give them. False, with errno, when name
    // is no folder.
    bool note(std::string_view name, mode_t mode, const timespec (&times)[2]);

    // Gives every folder noted what it is to have, reaching each by its names
    // from root, the working folder's descriptor, and the deepest first.
    // False, with errno, at the first that fails or is no longer what it was.
    bool apply(int root) const;

private:
    struct folder {
        fileId id;
        std::uint32_t parent;  // none for a top-level folder
        std::uint32_t nameAt;  // in names_
        std::uint16_t nameSize;
        std::uint16_t depth;  // 0 at the top
        bool given = false;
        mode_t mode = 0;
        timespec times[2] = {};
    };
    struct idHash {
        std::size_t operator()(const fileId& id) const { return std::hash<ino_t>()(id.ino) ^ id.dev; }
    };
    static constexpr std::uint32_t none = UINT32_MAX;

    // The folder at name, noted with nothing to give it if it was not yet.
    std::uint32_t indexOf(std::string_view name);
    int open(int root, std::uint32_t index) const;

    std::vector<folder> folders_;
    std::string names_;
    std::unordered_map<fileId, std::uint32_t, idHash> byId_;
};

}  // namespace plix::client
