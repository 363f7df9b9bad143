// A relay played by the test, for looking at and meddling with what plix
// sends: it pairs the first two clients that connect to it on loopback (each
// told of the other as "peer"), copies bytes both ways as the relay does,
// records them, and may alter each direction's sealed frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace plix::test {

class recordingRelay {
public:
    // Passes on the frame of index k in its direction (counted from 0 after
    // the key exchange): appends to out what to send in its place. Returning
    // false cuts both connections once out has gone.
    using frameHook = std::function<bool(std::size_t k, std::string_view frame, std::string& out)>;

    // Without hooks, every byte is passed on as it comes.
    explicit recordingRelay(frameHook toReceiver = {}, frameHook toSender = {});
    ~recordingRelay();  // waits for the session to end (at most its time limit)
    recordingRelay(const recordingRelay&) = delete;
    recordingRelay& operator=(const recordingRelay&) = delete;

    std::string address() const;  // "127.0.0.1:PORT"

    // Every byte each side sent, once the session has ended.
    const std::string& fromSender();
    const std::string& fromReceiver();

private:
    void serve();
    void finish();

    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    frameHook toReceiver_, toSender_;
    std::string fromSender_, fromReceiver_;
    std::thread thread_;
};

}  // namespace plix::test
