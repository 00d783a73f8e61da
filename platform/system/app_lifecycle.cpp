/*
 * Maps lifecycle states to fixed lower-case names and picks the Qt-backed AppLifecycle, which the
 * caller owns alone.
 */
#include "platform/system/app_lifecycle.h"

#include "platform/system/qt_app_lifecycle.h"

namespace zorv::sys {

const char* lifecycleStateName(LifecycleState state) {
    switch (state) {
        case LifecycleState::Resumed:
            return "resumed";
        case LifecycleState::Inactive:
            return "inactive";
        case LifecycleState::Hidden:
            return "hidden";
        case LifecycleState::Paused:
            return "paused";
        case LifecycleState::Detached:
            return "detached";
    }
    // Reached only by a value outside the enum; without a default label, compilers can warn about
    // a missing case.
    return "detached";
}

std::unique_ptr<AppLifecycle> createAppLifecycle() {
    return std::make_unique<QtAppLifecycle>();
}

}  // namespace zorv::sys
