// What a test's child process does between fork and exec.
#pragma once

#include <sys/types.h>

namespace plix::test {

struct childStdio {
    int in;
    int out;
    int err;
};

// In the child, right after fork, with only async-signal-safe calls: dies with
// the thread that forked it (and at once if parent has already gone), takes
// io as its descriptors 0, 1 and 2 (each at least 3 in the caller) and closes
// every other, caps its open files when openFilesLimit > 0, restores default
// signal dispositions and an empty mask, then execs path. Returns never: a
// failed exec says so on the child's standard error and exits with 127.
[[noreturn]] void execChild(pid_t parent, childStdio io, long openFilesLimit, const char* path, char* const argv[],
                            char* const envp[]);

}  // namespace plix::test
