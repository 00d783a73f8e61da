/*
 * Decides when the Control Center guide prompt is shown and drives the guide's notification card.
 * The prompt side combines a persisted version number, read by an async notifier, with an
 * in-memory dismissal flag that the mark-seen function sets as well. The card model runs its
 * bridge calls as detached coroutines that hold a shared state block, so they may outlive the
 * model. Each coroutine takes a fresh counter value and applies its answer only if the model still
 * exists and nothing newer has started. Nothing here locks, so the model and its coroutines must
 * run on one thread.
 */
#include "client/features/shortcuts/zorv_control_center_guide.h"

#include <variant>

#include "client/shared/storage/preferences_provider.h"
#include "platform/async/spawn.h"

namespace zorv::vpn {

namespace {

constexpr const char* kTag = "ControlCenterGuide";

}  // namespace

// Equality, not "at least", decides: with version 2 current, a stored 1 or 3 both give false, so
// raising the constant brings the prompt back for everyone.
QCoro::Task<bool> ZorvControlCenterGuideSeenNotifier::build(providers::Ref ref) {
    try {
        const auto store = ref.read(shared::preferencesProvider);
        const auto stored = store->value(QString::fromLatin1(kControlCenterGuideSeenVersionKey));
        // The alternative is tested before std::get, which would throw on a value stored under
        // another type.
        co_return stored && std::holds_alternative<qint64>(*stored) &&
            std::get<qint64>(*stored) == kControlCenterGuideVersion;
    } catch (...) {
        co_return false;
    }
}

const providers::AsyncNotifierProvider<ZorvControlCenterGuideSeenNotifier>
    zorvControlCenterGuideSeenProvider{"zorvControlCenterGuideSeen"};

const providers::StateProvider<bool> zorvControlCenterGuideDismissedForSessionProvider{
    "zorvControlCenterGuideDismissedForSession", [](providers::Ref&) { return false; }};

void markZorvControlCenterGuideSeen(providers::ProviderContainer& container) {
    // The flag goes first because the seen check may run again before the write below lands and
    // still answer false; the flag keeps the prompt hidden meanwhile.
    container.notifier(zorvControlCenterGuideDismissedForSessionProvider)->setState(true);
    container.invalidate(zorvControlCenterGuideSeenProvider);
    try {
        const auto store = container.read(shared::preferencesProvider);
        // Written as qint64 because build() accepts only that alternative. A false result and an
        // exception end in the same log line, and the caller learns of neither.
        if (!store->setValue(QString::fromLatin1(kControlCenterGuideSeenVersionKey),
                             qint64{kControlCenterGuideVersion})) {
            qInfo("[%s] seen_write_failed", kTag);
        }
    } catch (...) {
        qInfo("[%s] seen_write_failed", kTag);
    }
}

bool zorvControlCenterGuidePromptVisible(bool shortcutsSupported, bool signedIn, bool blocked,
                                         std::optional<bool> seen, bool dismissedForSession) {
    if (!shortcutsSupported || !signedIn || blocked) return false;
    // An unsettled check hides the prompt, so it cannot flash up for a user whose stored version
    // is still being read.
    if (!seen.has_value()) return false;
    return !*seen && !dismissedForSession;
}

ControlErrorNotificationGuideAction controlErrorNotificationGuideActionForAuthorization(
    ControlErrorNotificationAuthorization authorization) {
    // No default label, so a compiler can warn when an enumerator is added without a case here.
    switch (authorization) {
        case ControlErrorNotificationAuthorization::notDetermined:
            return ControlErrorNotificationGuideAction::enable;
        case ControlErrorNotificationAuthorization::ready:
            return ControlErrorNotificationGuideAction::enabled;
        case ControlErrorNotificationAuthorization::settingsRequired:
            return ControlErrorNotificationGuideAction::openSettings;
        case ControlErrorNotificationAuthorization::unsupported:
        case ControlErrorNotificationAuthorization::unavailable:
            break;
    }
    return ControlErrorNotificationGuideAction::unavailable;
}

// ---- notification card ----------------------------------------------------------------------

struct ControlErrorNotificationCardModel::Shared {
    std::shared_ptr<ControlErrorNotificationBridge> bridge;
    Changed changed;
    ControlErrorNotificationCardModel* owner = nullptr;  // null once the card is gone
    std::optional<ControlErrorNotificationAuthorization> authorization;
    // Set by resumed() while a request runs and taken by request() when its answer is applied.
    bool refreshAfterRequest = false;
    // Number of the newest refresh or request; an older holder drops its answer.
    std::uint64_t counter = 0;
};

ControlErrorNotificationCardModel::ControlErrorNotificationCardModel(
    std::shared_ptr<ControlErrorNotificationBridge> bridge, Changed changed)
    : shared_(std::make_shared<Shared>()) {
    shared_->bridge = std::move(bridge);
    shared_->changed = std::move(changed);
    // The model's own address is kept here, so the model has to stay where it was built.
    shared_->owner = this;
}

ControlErrorNotificationCardModel::~ControlErrorNotificationCardModel() {
    // A pending answer is dropped.
    ++shared_->counter;
    shared_->owner = nullptr;
}

std::optional<ControlErrorNotificationGuideAction> ControlErrorNotificationCardModel::action()
    const {
    if (!shared_->authorization) return std::nullopt;
    return controlErrorNotificationGuideActionForAuthorization(*shared_->authorization);
}

void ControlErrorNotificationCardModel::start() {
    async::spawn(kTag, refresh(shared_));
}

void ControlErrorNotificationCardModel::resumed() {
    // A refresh started now would take a newer token, so the running request would drop its answer
    // and never clear inFlight_. The refresh is therefore noted and run afterwards.
    if (inFlight_) {
        shared_->refreshAfterRequest = true;
        return;
    }
    async::spawn(kTag, refresh(shared_));
}

void ControlErrorNotificationCardModel::press() {
    const auto current = action();
    if (inFlight_ || !current) return;
    if (*current != ControlErrorNotificationGuideAction::enable &&
        *current != ControlErrorNotificationGuideAction::openSettings) {
        return;
    }
    // Set before the callback, so that a redraw made from it already sees the request in flight.
    inFlight_ = true;
    if (shared_->changed) shared_->changed();
    async::spawn(kTag,
                 request(shared_, *current == ControlErrorNotificationGuideAction::openSettings));
}

QCoro::Task<void> ControlErrorNotificationCardModel::refresh(std::shared_ptr<Shared> shared) {
    // With two refreshes under tokens 1 and 2, the answer to 1 finds the counter at 2 and is
    // discarded, whichever arrives first.
    const std::uint64_t token = ++shared->counter;
    auto reading = shared->bridge->getAuthorization();
    const ControlErrorNotificationAuthorization answer = co_await std::move(reading);
    if (shared->owner == nullptr || shared->counter != token) co_return;
    shared->authorization = answer;
    if (shared->changed) shared->changed();
}

QCoro::Task<void> ControlErrorNotificationCardModel::request(std::shared_ptr<Shared> shared,
                                                             bool openSettings) {
    // Taking a token also outdates a refresh still pending, whose reading predates the user's
    // choice.
    const std::uint64_t token = ++shared->counter;
    auto asking = openSettings ? shared->bridge->openSettings()
                               : shared->bridge->requestAuthorization();
    const ControlErrorNotificationAuthorization answer = co_await std::move(asking);
    if (shared->owner == nullptr || shared->counter != token) co_return;
    const bool again = std::exchange(shared->refreshAfterRequest, false);
    // Answer and flag are both settled before changed() runs, so the callback sees a consistent
    // card and a usable button.
    shared->authorization = answer;
    shared->owner->inFlight_ = false;
    if (shared->changed) shared->changed();
    if (!again) co_return;
    // The callback may have destroyed the model, so from here only the shared block is used;
    // refresh() checks the owner again before applying anything.
    auto refreshing = refresh(shared);
    co_await std::move(refreshing);
}

}  // namespace zorv::vpn

#include "client/features/vpn/providers/vpn_platform_providers.h"

namespace zorv::vpn {

const providers::Provider<ControlErrorNotificationBridgeFactory>
    controlCenterGuideNotificationBridgeProvider{
        "controlCenterGuideNotificationBridge",
        [](providers::Ref& ref) -> ControlErrorNotificationBridgeFactory {
            // Read once and captured by value, so the factory does not depend on ref later; each
            // call of the factory makes a new bridge.
            const bool isIOS = ref.read(vpnPlatformIsIOSProvider);
            return [isIOS]() {
                return std::make_shared<ControlErrorNotificationBridge>(
                    ControlErrorNotificationBridge::platformIdentityCheck(isIOS),
                    ControlErrorNotificationBridge::channelInvoker());
            };
        }};

}  // namespace zorv::vpn
