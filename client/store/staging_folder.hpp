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

// While one lives, a guarded signal only waits, and the staging folder stays
// as it is; it comes once the step is over. For a step that must not be cut
// off halfway, such as moving the names into place. One at a time.
class stagingSignalsHeld {
public:
    stagingSignalsHeld();
    ~stagingSignalsHeld();
    stagingSignalsHeld(const stagingSignalsHeld&) = delete;
    stagingSignalsHeld& operator=(const stagingSignalsHeld&) = delete;
};

}  // namespace plix::client
