#pragma once

#include <qcoro/qcorotask.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "platform/providers/notifier_provider.h"
#include "platform/providers/provider_container.h"
#include "platform/providers/state_provider.h"

namespace zorv::vpn {

// Preference holding the version of the Control Center guide the user has seen.
inline constexpr const char* kControlCenterGuideSeenVersionKey =
    "zorv_control_center_guide_seen_version";
inline constexpr std::int64_t kControlCenterGuideVersion = 2;

// Whether the guide counts as seen: the stored version is the integer 2. A missing value, any
// other value or a failing read count as not seen.
class ZorvControlCenterGuideSeenNotifier : public providers::AsyncNotifier<bool> {
protected:
    QCoro::Task<bool> build(providers::Ref ref) override;
};
extern const providers::AsyncNotifierProvider<ZorvControlCenterGuideSeenNotifier>
    zorvControlCenterGuideSeenProvider;
// Set once the guide is marked seen in this run; hides the prompt even when the preference
// write failed. False at start.
extern const providers::StateProvider<bool> zorvControlCenterGuideDismissedForSessionProvider;

// Sets the dismissal flag, invalidates the seen check and writes version 2 without waiting and
// ignoring a failure.
void markZorvControlCenterGuideSeen(providers::ProviderContainer& container);

// The dashboard prompt shows only for supported shortcuts, a signed-in account that is not
// blocked, a settled seen check that answered false, and no dismissal in this run.
bool zorvControlCenterGuidePromptVisible(bool shortcutsSupported, bool signedIn, bool blocked,
                                         std::optional<bool> seen, bool dismissedForSession);

// What the guide's notification card offers for an authorisation read.
ControlErrorNotificationGuideAction controlErrorNotificationGuideActionForAuthorization(
    ControlErrorNotificationAuthorization authorization);

// The notification card's state machine, without its widgets. `shown` tells whether the card
// is still on screen; answers are applied only while it is and the request counter is
// unchanged.
class ControlErrorNotificationCardModel {
public:
    using Changed = std::function<void()>;

    ControlErrorNotificationCardModel(std::shared_ptr<ControlErrorNotificationBridge> bridge,
                                      Changed changed);
    ~ControlErrorNotificationCardModel();

    // On creation of the card.
    void start();
    // When the application returns to the foreground.
    void resumed();
    // The card's button (enable or open settings; other actions and presses during a request
    // are ignored).
    void press();

    // None until the first read.
    std::optional<ControlErrorNotificationGuideAction> action() const;
    bool requestInFlight() const { return inFlight_; }

private:
    struct Shared;
    static QCoro::Task<void> refresh(std::shared_ptr<Shared> shared);
    static QCoro::Task<void> request(std::shared_ptr<Shared> shared, bool openSettings);

    std::shared_ptr<Shared> shared_;
    bool inFlight_ = false;
};

}  // namespace zorv::vpn

namespace zorv::vpn {

// Makes the notification bridge of one guide sheet (the platform's iOS check and the VPN bridge
// channel). Tests override it.
using ControlErrorNotificationBridgeFactory =
    std::function<std::shared_ptr<ControlErrorNotificationBridge>()>;
extern const providers::Provider<ControlErrorNotificationBridgeFactory>
    controlCenterGuideNotificationBridgeProvider;

}  // namespace zorv::vpn
