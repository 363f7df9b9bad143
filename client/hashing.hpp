// SHA-256 of the stream, computed in line or on a thread of its own.
#pragma once

#include <openssl/types.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace plix::client {

inline constexpr std::size_t digestSize = 32;
using digest = std::array<unsigned char, digestSize>;

class hashSink {
public:
    virtual ~hashSink() = default;
    virtual void update(std::string_view bytes) = 0;
    virtual digest finish() = 0;  // once
};

class sha256 final : public hashSink {
public:
    sha256();
    void update(std::string_view bytes) override;
    digest finish() override;

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Hashes the ranges it is given, in order, on a thread of its own, so that
// hashing runs beside the transfer. Ranges given to update() wait until
// publish() (or finish()) hands them over, so that the thread wakes once per
// batch. A range must stay valid and unchanged until waitFor(its ticket or a
// later one) or finish() returns.
class backgroundSha256 final : public hashSink {
public:
    backgroundSha256();
    ~backgroundSha256() override;
    backgroundSha256(const backgroundSha256&) = delete;
    backgroundSha256& operator=(const backgroundSha256&) = delete;

    void update(std::string_view bytes) override;
    digest finish() override;

    // Hands over the ranges given so far: the ticket of the last one.
    std::uint64_t publish();
    // Waits until every range up to the one with this ticket has been hashed.
    void waitFor(std::uint64_t ticket);

private:
    void run();

    sha256 hash_;
    std::mutex mu_;  // guards everything below
    std::condition_variable changed_;
    std::deque<std::string_view> queue_;
    std::uint64_t given_ = 0;  // ranges queued
    std::uint64_t published_ = 0;  // of which handed over
    std::uint64_t hashed_ = 0;
    bool closing_ = false;
    std::exception_ptr failure_;
    std::thread worker_;  // last: starts once the rest is set up
};

}  // namespace plix::client
