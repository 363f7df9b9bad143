// Writing a stream on a thread of its own, so that the next bytes are read,
// sealed or opened while the last ones are written.
//
// The bytes wait in one of slotCount slots of a given size: put() copies them
// into the slot being filled, or the caller fills room() itself and hands it
// over; a full slot, or one that push() hands over, goes to the writer,
// which writes the slots in the order they came. At most slotCount slots of
// bytes wait between the two sides: once every slot waits, the caller waits
// too, which holds back whatever feeds it. A write that fails ends the
// writing: what waits is dropped, and everything returns false from then on,
// with errno the write's error, until reset().
//
// On a single core the writer would only take turns with its caller: the
// slot handed over is then written at once, as a plain loop would write it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace plix::client {

class writeBehind {
public:
    // Writes bytes, which take the stream up to offset end, and which it may
    // change in place first (as a sender seals them); false on failure, with
    // errno set.
    using sink = std::function<bool(std::span<char> bytes, std::uint64_t end)>;

    static constexpr std::size_t slotCount = 4;

    // threaded: whether to write on a thread of its own; by default when the
    // process may run on more than one core.
    writeBehind(sink write, std::size_t slotSize, bool threaded = severalCores());
    writeBehind(const writeBehind&) = delete;
    writeBehind& operator=(const writeBehind&) = delete;
    // Stops the writer once its write in progress ends: what still waits is
    // not written.
    ~writeBehind();

    // Takes bytes, which take the stream up to offset end, to be written. On
    // one core the sink is given bytes themselves: one that changes what it
    // is given is fed through room() alone.
    bool put(std::string_view bytes, std::uint64_t end);
    // The slot being filled, slotSize bytes, when nothing has been put() in it.
    char* room() { return slots_[filling_].bytes.get(); }
    // The first n bytes of room(), which take the stream up to offset end,
    // are to be written: hands them over.
    bool handOver(std::size_t n, std::uint64_t end);
    // Hands what put() has gathered to the writer now, without waiting for it.
    bool push();
    // Waits until all that was handed over is written (or dropped, once a
    // write failed): the writer touches nothing of the caller's until more is.
    bool drain();
    // Drops what was gathered, once drained, and forgets a failed write.
    void reset();

    static bool severalCores();

private:
    struct slot {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        std::uint64_t end = 0;
    };

    bool threaded() const { return writer_.joinable(); }
    bool failed();  // errno set when it has; the lock held when threaded
    bool writeNow(std::span<char> bytes, std::uint64_t end);  // not threaded
    void writeSlots();

    sink write_;
    std::size_t slotSize_;
    std::vector<slot> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t filling_ = 0;  // the slot being filled: its caller's alone
    std::size_t first_ = 0;  // the slot the writer writes next
    std::size_t waiting_ = 0;  // slots handed over, from first_ on, up to filling_
    bool stopping_ = false;
    int error_ = 0;  // of the write that failed
    std::thread writer_;  // none when not threaded
};

}  // namespace plix::client
