/*
 * Hands out tokens that copy the counters and later tells whether such a copy still matches.
 * Nothing is cancelled here: an operation that waits finds out by itself, because another call
 * raised a counter in the meantime. The callback runs before the fields change, so code it reaches
 * still sees the old epochs and node, while a returned token already holds the new ones.
 */
#include "client/features/vpn/session/vpn_operation_epochs.h"

#include <utility>

namespace zorv::vpn {

VpnOperationEpochs::VpnOperationEpochs(std::function<void()> onInvalidate)
    : onInvalidate_(std::move(onInvalidate)) {}

void VpnOperationEpochs::invalidateObservers() {
    if (!onInvalidate_) return;
    try {
        onInvalidate_();
    } catch (...) {
        // Ending the observers of an old session must never stop the change of epochs.
    }
}

VpnOperationToken VpnOperationEpochs::beginIntent(subscription::ProxyNodePtr node) {
    invalidateObservers();
    ++intentEpoch_;
    ++sessionEpoch_;
    ++recoveryEpoch_;
    ++nodeEpoch_;
    targetNode_ = std::move(node);
    // A new intent also drops a running recovery, so a later endRecovery() returns early and
    // leaves the new token current.
    recovering_ = false;
    return snapshot();
}

VpnOperationToken VpnOperationEpochs::advanceSession() {
    invalidateObservers();
    ++sessionEpoch_;
    return snapshot();
}

VpnOperationToken VpnOperationEpochs::beginRecovery() {
    // With recoveryEpoch_ at 4, the first call moves it to 5; a second call during that recovery
    // gets 5 too, so neither caller makes the other stale.
    if (!disposed_ && !recovering_) {
        invalidateObservers();
        ++recoveryEpoch_;
        recovering_ = true;
    }
    return snapshot();
}

void VpnOperationEpochs::endRecovery() {
    if (!recovering_) return;
    invalidateObservers();
    ++recoveryEpoch_;
    recovering_ = false;
}

void VpnOperationEpochs::dispose() {
    invalidateObservers();
    disposed_ = true;
    // isIntentCurrent() does not look at disposed_, so this step is what makes earlier intents
    // fail there.
    ++intentEpoch_;
    ++sessionEpoch_;
    ++recoveryEpoch_;
    ++nodeEpoch_;
    targetNode_.reset();
    recovering_ = false;
}

VpnOperationToken VpnOperationEpochs::snapshot() const {
    return VpnOperationToken{intentEpoch_, sessionEpoch_, recoveryEpoch_,
                             nodeEpoch_,   targetNode_,   recovering_};
}

bool VpnOperationEpochs::isCurrent(const VpnOperationToken& token) const {
    return !disposed_ && token.intentEpoch == intentEpoch_ && token.sessionEpoch == sessionEpoch_ &&
           token.recoveryEpoch == recoveryEpoch_ && token.nodeEpoch == nodeEpoch_ &&
           token.targetNode == targetNode_;
}

bool VpnOperationEpochs::isCurrentForRecovery(const VpnOperationToken& token) const {
    return isCurrent(token) && (!token.recovering || recovering_);
}

bool VpnOperationEpochs::isIntentCurrent(const VpnOperationToken& token) const {
    return isIntentCurrent(token.intentEpoch);
}

bool VpnOperationEpochs::isIntentCurrent(std::uint64_t intentEpoch) const {
    return intentEpoch == intentEpoch_;
}

}  // namespace zorv::vpn
