#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <qcoro/qcorotask.h>

#include "client/features/anti_phishing/anti_phishing_store.h"
#include "client/features/anti_phishing/blocklist_updater.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/providers/future_provider.h"
#include "platform/providers/notifier_provider.h"
#include "platform/providers/provider.h"
#include "platform/providers/subscription.h"

namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::anti_phishing {

// Preferences of the two switches.
inline constexpr char kAntiPhishingEnabledPreference[] = "anti_phishing_enabled";       // false
inline constexpr char kAntiPhishingIdnAlertsPreference[] = "anti_phishing_idn_alerts";  // true

// The native side's store directory on the VPN host's channel ("antiPhishingReload" is
// kAntiPhishingReloadMethod of blocklist_updater.h).
inline constexpr char kAntiPhishingDirectoryMethod[] = "antiPhishingDirectory";

// The iOS major version from which the feature exists.
inline constexpr int kAntiPhishingMinimumIosMajor = 17;

// How switching the alerts on ended.
enum class AntiPhishingEnableResult { declined, denied, enabled, settingsRequired, unavailable };

// "declined", "denied", "enabled", "settingsRequired", "unavailable"
const char* memberName(AntiPhishingEnableResult result);

// Switching on could open no store, or found no published allow list (none downloaded, none
// installed before). Carries nothing but its code.
class WhitelistDownloadException : public CodedError {
public:
    WhitelistDownloadException() : CodedError("anti_phishing_whitelist_download_failed") {}
};

// The three questions the page asks while switching on, in this order: the request prompt
// (whether to go on and ask for the permission), the settings prompt (whether to open the
// notification settings), the unavailable prompt (its answer is not used).
struct AntiPhishingPermissionPrompts {
    std::function<QCoro::Task<bool>()> request;
    std::function<QCoro::Task<bool>()> settings;
    std::function<QCoro::Task<bool>()> unavailable;
};

// The notification permission, in this order: read the authorisation, request it, open the
// notification settings. None of them fails: a failed call answers unavailable.
struct AntiPhishingNotificationPermission {
    using Operation = std::function<QCoro::Task<vpn::ControlErrorNotificationAuthorization>()>;
    Operation read;
    Operation request;
    Operation openSettings;
};

// The user's switch ("anti_phishing_enabled", absent: false).
//
// set(value) does nothing for the value shown. Otherwise it writes the preference and publishes
// the value. A failed write fails with CodedError("preferences_write_failed"); switching on then
// publishes nothing (the switch never shows on without being saved), switching off still
// publishes false (the alerts stop now) before it fails.
class AntiPhishingSwitchNotifier : public providers::AsyncNotifier<bool> {
public:
    QCoro::Task<void> set(bool value);

protected:
    QCoro::Task<bool> build(providers::Ref ref) override;
};

// The IDN alert switch ("anti_phishing_idn_alerts", absent: true); set() as above, with the
// same rule for a failed write (on is never shown unsaved).
class AntiPhishingIdnAlertsNotifier : public providers::AsyncNotifier<bool> {
public:
    QCoro::Task<void> set(bool value);

protected:
    QCoro::Task<bool> build(providers::Ref ref) override;
};

extern const providers::AsyncNotifierProvider<AntiPhishingSwitchNotifier>
    antiPhishingSwitchProvider;
extern const providers::AsyncNotifierProvider<AntiPhishingIdnAlertsNotifier>
    antiPhishingIdnAlertsProvider;

// The experimental feature "anti_phishing_alerts" is enabled and the iOS major version is
// known and at least 17.
extern const providers::Provider<bool> antiPhishingAvailableProvider;
// Available, and the user's switch is on (false while it loads).
extern const providers::Provider<bool> antiPhishingEffectiveProvider;
// None while developer mode, the user's switch or the iOS version has no value yet; otherwise
// the effective value.
extern const providers::Provider<std::optional<bool>> antiPhishingSettledProvider;

// The app's own host names, for the native check: the current catalog's node addresses (not
// the Secure DNS pseudo-node), the account client's current host and the hosts of the two
// compiled-in account endpoints; trimmed, lower case, no IP literals, sorted, no repeats.
extern const providers::Provider<QStringList> antiPhishingOwnHostsProvider;

// The application's data directory, inside which alone a store may be opened (the app's
// support directory; empty when it cannot be made, which refuses every store).
extern const providers::Provider<QString> antiPhishingDataRootProvider;

// Opens the store in the directory the native side names ("antiPhishingDirectory" with
// {"create": create}). None for a null reply, any failure, or a directory the store may not use
// (not absolute, outside the data directory, through a symbolic link).
QCoro::Task<std::optional<AntiPhishingStore>> openAntiPhishingStore(
    AntiPhishingNativeInvoker native, QString allowedRoot, std::shared_ptr<async::Clock> clock,
    bool create);

using AntiPhishingStoreOpener =
    std::function<QCoro::Task<std::optional<AntiPhishingStore>>(bool create)>;

// openAntiPhishingStore over the providers' invoker, data directory and clock under the iOS
// identity; none under every other one (this build), so no store is ever opened here.
extern const providers::Provider<std::optional<AntiPhishingStoreOpener>>
    antiPhishingStoreOpenerProvider;
// The opener called with create false; none without an opener.
extern const providers::FutureProvider<std::optional<AntiPhishingStore>> antiPhishingStoreProvider;

// The three authorisation calls on the VPN bridge channel, each read with
// parseControlErrorNotificationAuthorization; a failure answers unavailable. Under every
// identity but iOS (this build) each answers unsupported without a channel call.
extern const providers::Provider<AntiPhishingNotificationPermission>
    antiPhishingNotificationPermissionProvider;

// One queue for every piece of work that changes the store's state (synchronisation runs,
// switching on after the prompts, switching off): first in, first out, so a quick series of
// toggles ends in the state the switch shows. A step must not wait for another step of the
// queue.
class AntiPhishingWorkQueue {
public:
    using Step = std::function<QCoro::Task<void>()>;
    // Runs `step` after every step queued before it; its failure reaches only this caller.
    QCoro::Task<void> run(Step step);
    // Completes once every step queued so far has ended.
    QCoro::Task<void> drain();
    std::size_t pending() const { return *pending_; }

private:
    async::Future<void> tail_;
    std::shared_ptr<std::size_t> pending_ = std::make_shared<std::size_t>(0);
};

extern const providers::Provider<std::shared_ptr<AntiPhishingWorkQueue>>
    antiPhishingWorkQueueProvider;

// The synchronisation: every time the settled value, the own hosts, the IDN switch, the
// opener or the fetch function changes, queues one run on the work queue that opens the store
// (create = settled) and either clears it when it is switched off but its config says enabled,
// or writes the config, asks the native side to reload and runs the daily list check. Every
// failure of a run is swallowed. Kept alive (and so re-run) by whoever listens to it: the
// open-request listener, through keepAntiPhishingSyncAlive.
extern const providers::Provider<std::monostate> antiPhishingSyncProvider;
[[nodiscard]] providers::Subscription keepAntiPhishingSyncAlive(
    providers::ProviderContainer& container);

// Switches the alerts on (the flow of the page's switch): reads the authorisation and asks
// through `prompts` where needed; then, on the work queue, opens the store (create true),
// updates the published allow list, sets the switch, waits for the reload request, reopens
// antiPhishingStoreProvider and runs both list updates, storing the check time unless they
// failed. Fails with WhitelistDownloadException when no store opens or no allow list can be
// had; other failures of the later steps (a failed switch write) pass on. The container must
// outlive the call.
QCoro::Task<AntiPhishingEnableResult> enableAntiPhishing(providers::ProviderContainer& container,
                                                         AntiPhishingPermissionPrompts prompts);

// Switches the alerts off (the page's switch): on the work queue, sets the switch to false,
// clears the store when one opens and asks the native side to reload without waiting (only
// where a store can exist: nothing reaches the channel under any identity but iOS). A failed
// switch write still publishes off, clears the store and then passes on.
QCoro::Task<void> disableAntiPhishing(providers::ProviderContainer& container);

}  // namespace zorv::anti_phishing
