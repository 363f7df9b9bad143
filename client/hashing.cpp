/*
 * Computes SHA-256 through OpenSSL, either on the caller's thread or on a worker that drains a
 * queue of ranges. Three counters tie the two threads together, with hashed_ <= published_ <=
 * given_: after three updates publish returns 3, and waitFor(3) returns once the worker has
 * counted the third range. An OpenSSL failure on the worker is kept and thrown again from finish.
 */
#include "hashing.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace plix::client {

sha256::sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

void sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

digest sha256::finish() {
    digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size())
        throw std::runtime_error("SHA-256 final failed");
    return out;
}

backgroundSha256::backgroundSha256() : worker_(&backgroundSha256::run, this) {}

backgroundSha256::~backgroundSha256() {
    {
        std::lock_guard lock(mu_);
        closing_ = true;
        // An empty queue makes run return even when published ranges are still unhashed.
        queue_.clear();  // what is left is dropped
    }
    changed_.notify_all();
    // After finish the thread is already joined, and joining it again would throw.
    if (worker_.joinable()) worker_.join();
}

void backgroundSha256::update(std::string_view bytes) {
    std::lock_guard lock(mu_);
    queue_.push_back(bytes);
    ++given_;
}

std::uint64_t backgroundSha256::publish() {
    std::uint64_t ticket;
    {
        std::lock_guard lock(mu_);
        ticket = given_;
        published_ = given_;
    }
    changed_.notify_all();
    return ticket;
}

void backgroundSha256::waitFor(std::uint64_t ticket) {
    std::unique_lock lock(mu_);
    // A failure must end the wait too, because hashed_ no longer advances once the worker has
    // stopped.
    changed_.wait(lock, [&] { return hashed_ >= ticket || failure_; });
}

digest backgroundSha256::finish() {
    {
        std::lock_guard lock(mu_);
        published_ = given_;
        closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
    // Needs no lock, since the worker has ended.
    if (failure_) std::rethrow_exception(failure_);
    return hash_.finish();
}

void backgroundSha256::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        changed_.wait(lock, [&] { return hashed_ < published_ || closing_; });
        if (hashed_ == published_ || queue_.empty()) return;
        std::string_view bytes = queue_.front();
        queue_.pop_front();
        // Hashing runs unlocked so that update and publish need not wait for it.
        lock.unlock();
        try {
            hash_.update(bytes);
        } catch (...) {
            lock.lock();
            failure_ = std::current_exception();
            changed_.notify_all();
            return;
        }
        lock.lock();
        // Counted after the hashing, because a waiting caller may reuse the range's memory from
        // then on.
        ++hashed_;
        changed_.notify_all();
    }
}

}  // namespace plix::client
