#pragma once

#include <cstdint>
#include <optional>

#include "client/features/vpn/bridge/vpn_status.h"

namespace zorv::vpn {

// What the gate made of one native status.
enum class StartupVerificationEventAction {
    none,
    nativeProgress,
    ignoredPreProgressDisconnected,
    terminal
};

// The start-up verification window of the session controller. While a connect, a native stop or
// the check of a tunnel found connected at start-up owns the window, native status events are
// only observed here, never published: progress is noted, and a terminal status is kept so the
// owner's verification fails with it. Every begin and every end moves the epoch on, so a late
// step of an abandoned owner finds its epoch gone.
class StartupVerificationEventGate {
public:
    std::uint64_t begin(bool progressAlreadySeen) {
        ++epoch_;
        active_ = true;
        progressSeen_ = progressAlreadySeen;
        terminalStatus_.reset();
        return epoch_;
    }

    StartupVerificationEventAction observe(const VpnStatusPtr& status) {
        if (!active_ || !status) return StartupVerificationEventAction::none;
        switch (status->state) {
            case VpnState::connecting:
            case VpnState::connected:
                progressSeen_ = true;
                return StartupVerificationEventAction::nativeProgress;
            case VpnState::disconnected:
                if (!progressSeen_)
                    return StartupVerificationEventAction::ignoredPreProgressDisconnected;
                break;
            case VpnState::disconnecting:
            case VpnState::error:
                break;
        }
        terminalStatus_ = status;
        return StartupVerificationEventAction::terminal;
    }

    // With an expected epoch, ends only the window of that epoch (false otherwise); without one,
    // ends whatever is open.
    bool end(std::optional<std::uint64_t> expectedEpoch = std::nullopt) {
        if (expectedEpoch && (!active_ || epoch_ != *expectedEpoch)) return false;
        ++epoch_;
        active_ = false;
        progressSeen_ = false;
        terminalStatus_.reset();
        return true;
    }

    bool active() const { return active_; }
    bool activeAt(std::uint64_t epoch) const { return active_ && epoch_ == epoch; }
    bool progressSeen() const { return progressSeen_; }
    const VpnStatusPtr& terminalStatus() const { return terminalStatus_; }
    std::uint64_t epoch() const { return epoch_; }

private:
    bool active_ = false;
    bool progressSeen_ = false;
    VpnStatusPtr terminalStatus_;
    std::uint64_t epoch_ = 0;
};

}  // namespace zorv::vpn
