// Removing a received tree that is not to be kept, also when a signal ends
// plix before it could be committed.
#pragma once

#include <string>

namespace plix::client {

// Removes path and, when it is a folder, everything in it, making its
// folders writable to do so; follows no symbolic link. Async-signal-safe.
// Whether nothing is left.
bool removeTree(const char* path) noexcept;

// While guarded, SIGINT, SIGTERM and SIGHUP remove path before they end plix
// as they would have. One path at a time: a new guard replaces the last.
void guardStaging(const std::string& path);
// Ends the guard and puts the signals' earlier actions back.
void unguardStaging();

}  // namespace plix::client
