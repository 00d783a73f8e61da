#pragma once

#include <cstdint>

namespace zorv::async {

// A counter that makes earlier work stale: take a token before a wait, compare it after.
class Generation {
public:
    using Token = std::uint64_t;

    Token current() const { return value_; }
    // Starts a new generation; every earlier token becomes stale.
    Token next() { return ++value_; }
    bool isCurrent(Token token) const { return token == value_; }

private:
    Token value_ = 0;
};

}  // namespace zorv::async
