#pragma once

#include <cstdint>
#include <functional>

#include "client/features/subscription/models/proxy_node.h"

namespace zorv::vpn {

// A snapshot of the session controller's generation counters, taken before an operation waits
// and compared after every wait. The node is compared by identity: a node with equal contents
// taken from a newer list is another intent.
struct VpnOperationToken {
    std::uint64_t intentEpoch = 0;
    std::uint64_t sessionEpoch = 0;
    std::uint64_t recoveryEpoch = 0;
    std::uint64_t nodeEpoch = 0;
    subscription::ProxyNodePtr targetNode;
    bool recovering = false;
};

// The controller's generation counters. Nothing here locks: every operation captures a token
// before it waits and tests it afterwards, on the one event loop.
//   - intentEpoch: advanced by every new intent (a connect, a stop, an intent the account no
//     longer authorises, an adopted active node) and at dispose;
//   - sessionEpoch: also advanced whenever the verified session is invalidated;
//   - recoveryEpoch: also advanced when an automatic recovery begins and ends;
//   - nodeEpoch: advanced only together with intentEpoch.
// Every change first runs the invalidation callback (failures swallowed), which the controller
// uses to end the diagnostic observers of the old session.
class VpnOperationEpochs {
public:
    explicit VpnOperationEpochs(std::function<void()> onInvalidate = {});

    VpnOperationToken beginIntent(subscription::ProxyNodePtr node);
    VpnOperationToken advanceSession();
    // Starts a recovery unless disposed or one runs already; a second call joins the running
    // recovery and gets its token.
    VpnOperationToken beginRecovery();
    // Ends a running recovery; does nothing (and invalidates nothing) otherwise.
    void endRecovery();
    void dispose();

    VpnOperationToken snapshot() const;

    // Not disposed, the four epochs unchanged and the very same target node.
    bool isCurrent(const VpnOperationToken& token) const;
    // Current, and a token taken during a recovery only while that recovery still runs.
    bool isCurrentForRecovery(const VpnOperationToken& token) const;
    // The intent has not changed since the token (or the captured intent epoch) was taken.
    bool isIntentCurrent(const VpnOperationToken& token) const;
    bool isIntentCurrent(std::uint64_t intentEpoch) const;

    bool recovering() const { return recovering_; }
    bool disposed() const { return disposed_; }
    const subscription::ProxyNodePtr& targetNode() const { return targetNode_; }

private:
    void invalidateObservers();

    std::function<void()> onInvalidate_;
    std::uint64_t intentEpoch_ = 0;
    std::uint64_t sessionEpoch_ = 0;
    std::uint64_t recoveryEpoch_ = 0;
    std::uint64_t nodeEpoch_ = 0;
    subscription::ProxyNodePtr targetNode_;
    bool recovering_ = false;
    bool disposed_ = false;
};

}  // namespace zorv::vpn
