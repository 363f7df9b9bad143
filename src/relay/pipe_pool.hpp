// The kernel pipes that the relay moves bytes through with splice(2).
//
// A pipe costs two descriptors, so pipes are shared: a direction takes one
// only while bytes sit in it and gives it back once drained, and an idle pair
// holds none. The pool never grows past maxPipes, nor to a point where fewer
// than descriptorReserve descriptors would stay free for new connections.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

namespace plix {

struct kernelPipe {
    int readEnd = -1;
    int writeEnd = -1;
};

class pipePool {
public:
    static constexpr int maxPipes = 256;
    static constexpr int descriptorReserve = 1000;

    pipePool() = default;
    pipePool(const pipePool&) = delete;
    pipePool& operator=(const pipePool&) = delete;
    ~pipePool() { trim(); }  // pipes still taken are their holders' to discard

    // An empty pipe of relayBufferSize bytes, or none when the pool is at its limit.
    std::optional<kernelPipe> take();
    // Gives back a pipe that has been drained.
    void give(kernelPipe p);
    // Closes a pipe that may still hold bytes.
    void discard(kernelPipe p);
    // Closes every idle pipe, so that their descriptors can serve connections.
    void trim();

    int idleCount();
    int totalCount();

private:
    std::mutex mu_;
    std::vector<kernelPipe> idle_;
    int total_ = 0;
};

}  // namespace plix
