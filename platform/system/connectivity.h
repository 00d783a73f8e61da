#pragma once

#include <QString>
#include <memory>
#include <vector>

namespace zorv::sys {

// Kinds of network connection the device has right now.
enum class ConnectionKind { Wifi, Cellular, Ethernet, Vpn, Other, None };

// "wifi", "cellular", "ethernet", "vpn", "other", "none".
const char* connectionKindName(ConnectionKind kind);

// The device's current connection kinds. Synchronous, main thread.
// - currentKinds: each kind at most once, in the order of ConnectionKind; exactly {None} when
//   no link is up. A link that is up is no proof that the internet can be reached.
class Connectivity {
public:
    virtual ~Connectivity() = default;

    virtual std::vector<ConnectionKind> currentKinds() const = 0;
};

// The platform's connectivity facts.
std::unique_ptr<Connectivity> createConnectivity();

}  // namespace zorv::sys
