/*
 * Keeps a time that moves by each finite, positive pause and records every pause asked for, so the
 * total leaves the others out.
 */
#include "support/manual_clock.h"

#include <cmath>

namespace sentrel::test {

void ManualClock::pause(double seconds) {
    pauses_.push_back(seconds);
    if (std::isfinite(seconds) && seconds > 0) now_ += seconds;
    if (onPause_) onPause_(now_);
}

double ManualClock::totalPaused() const {
    double total = 0;
    for (double pause : pauses_) {
        if (std::isfinite(pause) && pause > 0) total += pause;
    }
    return total;
}

}  // namespace sentrel::test
