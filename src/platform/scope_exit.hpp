#pragma once

#include <utility>

namespace plix {

// Runs f when it goes out of scope, on every way out.
template <class F>
class scopeExit {
public:
    explicit scopeExit(F f) : f_(std::move(f)) {}
    ~scopeExit() { f_(); }
    scopeExit(const scopeExit&) = delete;
    scopeExit& operator=(const scopeExit&) = delete;

private:
    F f_;
};

}  // namespace plix
