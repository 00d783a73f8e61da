#pragma once
// A private network namespace for the calling process: its own loopback interface, so that the
// fixed loopback proxy ports are this process's (and its children's) alone and no lock on them
// is needed. Call it before the process starts any thread.

#include <string>

namespace sentrel::test {

// Moves the process into a new network namespace and brings its loopback interface up; false
// (with the reason in `why`) when the system does not allow it.
bool enterPrivateNetworkNamespace(std::string* why = nullptr);

}  // namespace sentrel::test
