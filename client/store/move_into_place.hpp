// Moving names from one folder into another as one step: all of them or none.
#pragma once

#include <string>
#include <vector>

namespace plix::client {

// Moves each of names from the folder open as from into the folder open as
// to, both on one file system. A name that exists in to is replaced only when
// it is one of replaceable, and what it replaces goes into from, for the
// caller to remove; every other name goes only where none exists, also when
// one appears meanwhile. When any name cannot be moved, those already moved
// go back, error says why, and clashed whether it was for a name that exists.
bool moveIntoPlace(int from, int to, const std::vector<std::string>& names, const std::vector<std::string>& replaceable,
                   std::string& error, bool& clashed);

// As moveIntoPlace(), replacing nothing: a name that exists in to goes under
// the first free name of its numbered forms ("report (1).pdf"), renamed so in
// from first. A name that appears meanwhile fails the move, which is undone
// and tried again around it, up to freeNameAttempts times.
inline constexpr int freeNameAttempts = 5;
bool moveUnderFreeNames(int from, int to, const std::vector<std::string>& names, std::string& error, bool& clashed);

// Renames from, in the folder fromDir, to to, in toDir, unless to exists
// (false, with errno EEXIST). On a file system without RENAME_NOREPLACE,
// what is no folder is linked to to, then unlinked from from; a folder, or
// a file where no hard link can be made, is checked first, then renamed.
bool renameNoReplace(int fromDir, const char* from, int toDir, const char* to);

}  // namespace plix::client
