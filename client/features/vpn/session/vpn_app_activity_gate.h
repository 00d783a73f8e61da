#pragma once

#include <cstdint>

namespace zorv::vpn {

// Whether the app is in the foreground, and a generation that moves with every change of that
// answer: work that began in one foreground period can tell that the app left (or left and
// came back) while it waited. Only the Android identity feeds it.
struct VpnAppActivityGate {
    bool active = true;
    std::uint64_t generation = 0;

    // Stores a changed answer (raising the generation); returns the generation.
    std::uint64_t update(bool nowActive) {
        if (nowActive != active) {
            active = nowActive;
            ++generation;
        }
        return generation;
    }
};

}  // namespace zorv::vpn
