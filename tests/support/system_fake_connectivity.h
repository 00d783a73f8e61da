#pragma once

#include "platform/system/connectivity.h"

namespace zorv::testing {

// Connectivity answering whatever the test sets, with a call counter.
class FakeConnectivity final : public sys::Connectivity {
public:
    std::vector<sys::ConnectionKind> currentKinds() const override {
        ++calls;
        return kinds;
    }

    std::vector<sys::ConnectionKind> kinds{sys::ConnectionKind::Wifi};
    mutable int calls = 0;
};

}  // namespace zorv::testing
