#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/lan_sharing/lan_sharing_bridge.h"
#include "client/features/lan_sharing/lan_sharing_control.h"
#include "client/features/lan_sharing/lan_sharing_records.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "platform/async/broadcast_stream.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/providers/notifier_provider.h"

namespace zorv::lan {

// Error codes the controller publishes (the page turns each into a text).
namespace lan_code {
inline constexpr const char* kUnavailable = "unavailable";
inline constexpr const char* kStopFailed = "stopFailed";
inline constexpr const char* kSelectNetwork = "selectNetwork";
inline constexpr const char* kNetworkChanged = "networkChanged";
inline constexpr const char* kCredentialStorageFailed = "credentialStorageFailed";
inline constexpr const char* kConfigurationFailed = "configurationFailed";
inline constexpr const char* kHostOwnerUnavailable = "hostOwnerUnavailable";
inline constexpr const char* kAccountChanged = "accountChanged";
inline constexpr const char* kSessionRevoked = "sessionRevoked";
inline constexpr const char* kLocalNetworkPermission = "androidLocalNetworkPermissionRequired";
inline constexpr const char* kTunHostValidationPending = "tunHostValidationPending";
inline constexpr const char* kOwnerDisconnected = "ownerDisconnected";
inline constexpr const char* kSessionRevokedByNative = "sessionRevoked";
inline constexpr const char* kAuthorizationExpired = "authorizationExpired";
}  // namespace lan_code

// Preference holding the authentication choice; absent means off.
inline constexpr char kLanAuthEnabledPreference[] = "lan_auth_enabled";

// Limit of every native call of LAN sharing.
inline constexpr async::Duration kLanCallLimit = std::chrono::seconds(12);
// Period of the refresh while the page is open and the application in front.
inline constexpr async::Duration kLanRefreshPeriod = std::chrono::seconds(2);
// A native start that failed is tried again by the periodic refresh after 2 s, 4 s, 8 s ...,
// never waiting longer than this between two tries.
inline constexpr async::Duration kLanStartRetryFirst = std::chrono::seconds(2);
inline constexpr async::Duration kLanStartRetryCap = std::chrono::seconds(60);

// What LAN sharing reads of the session controller: the LAN host of the verified connection,
// its generation and its change events.
class LanHostSource {
public:
    virtual ~LanHostSource() = default;
    virtual std::optional<vpn::VpnLanHost> lanHost() const = 0;
    virtual std::optional<std::uint64_t> lanHostGeneration() const = 0;
    [[nodiscard]] virtual async::Subscription subscribeLanHostChanges(
        std::function<void()> onChange) = 0;
};

// The container's session controller (vpnNotifierProvider); tests put a scripted source here.
extern const providers::Provider<std::shared_ptr<LanHostSource>> lanHostSourceProvider;
// The clock of LAN sharing (call limits, the refresh timer, start-up, retry backoff).
extern const providers::Provider<std::shared_ptr<async::Clock>> lanSharingClockProvider;

// The state of LAN sharing (immutable).
struct AllowLanState {
    bool ready = false;  // the native side was reconciled once, or a refresh completed
    bool busy = false;   // a configuration or authentication change runs
    bool authEnabled = false;
    bool stopUnconfirmed = false;  // a session id still waits for native revocation
    std::vector<LanInterface> networks;
    std::optional<LanSession> session;
    LanNativeStatus native;
    std::optional<std::string> error;

    // The native side confirms the listener of this session on its address and port.
    bool listening() const;
};

// The state holder of LAN sharing: keeps the user's choice, runs a native listener whenever
// the session controller has a verified connection of the same account, restarts it when the
// connection changes and revokes it when the account, the network or the native side says so.
//
// Every step after a wait checks the disposed flag and the generation (raised by configure,
// revoke and a restart); a step of an older generation drops its result. Refreshes coalesce
// (requests during a pass cause exactly one more pass) and native revocations drain one at a
// time, oldest first.
class AllowLanNotifier final : public providers::Notifier<AllowLanState>,
                               public LanSharingControl {
public:
    AllowLanNotifier();

    // The page is shown: waits for start-up, then runs the timer and one refresh.
    QCoro::Task<void> openPage();
    void closePage();
    // An explicit refresh (a retry: restarts a listener that is not confirmed).
    QCoro::Task<void> refresh();
    // Turns sharing on for `network` (authentication with a stored or new password) or off.
    QCoro::Task<void> configure(bool authentication, bool enabled,
                                std::optional<LanInterface> network,
                                bool regeneratePassword = false);
    // Stores the authentication choice while no session exists.
    QCoro::Task<void> setAuthenticationPreference(bool value);

    // LanSharingControl: drops the session and revokes every pending id natively; true when
    // none is left pending. False at once once disposed.
    bool exists() const override { return !disposed_; }
    QCoro::Task<bool> revoke(QString reason = QStringLiteral("sessionRevoked")) override;

protected:
    AllowLanState build(providers::Ref& ref) override;

private:
    std::shared_ptr<AllowLanNotifier> self();
    void publish(const std::function<void(AllowLanState&)>& change);
    bool stale(std::uint64_t generation) const { return disposed_ || generation != generation_; }
    std::shared_ptr<LanSharingBridge> bridge() const;
    std::optional<vpn::VpnLanHost> currentHost() const;
    bool signedInAccountMatches(const QString& sid) const;
    std::optional<auth::UserModel> signedInAccount() const;
    void addPending(const std::string& id);
    void dropStartedHost(bool keepStartRetry = false);

    QCoro::Task<void> startUp();
    QCoro::Task<void> reconcileStartup();
    async::Future<void> queueRefresh(bool retry = false);
    QCoro::Task<void> runRefreshLoop(async::Completer<void> done);
    QCoro::Task<void> refreshOnce(bool retry);
    QCoro::Task<void> refreshSteps(bool retry, std::shared_ptr<std::uint64_t> generation,
                                   std::shared_ptr<bool> startFailed);
    QCoro::Task<void> reattachHost(QString accountId, std::uint64_t generation, bool retry);
    async::Future<bool> drainRevocations();
    QCoro::Task<void> runDrain(async::Completer<bool> done);
    QCoro::Task<bool> revokePending();
    QCoro::Task<void> requireDrained();
    QCoro::Task<std::optional<std::string>> preparePassword(QString sid, bool regenerate,
                                                            std::uint64_t generation,
                                                            std::shared_ptr<bool> wrote);
    QCoro::Task<void> configureSteps(bool authentication, std::optional<LanInterface> network,
                                     bool regeneratePassword,
                                     std::optional<auth::UserModel> account,
                                     std::uint64_t generation, std::shared_ptr<bool> wrote);
    void onAccountChanged(const std::optional<auth::UserModel>& account);
    void observeHost();
    void updateTimer();

    std::shared_ptr<async::Clock> clock_;
    bool offered_ = true;
    bool built_ = false;
    bool disposed_ = false;
    bool pageOpen_ = false;
    bool reconciled_ = false;
    std::uint64_t generation_ = 0;
    async::Completer<void> readyDone_;
    async::Timer startTimer_;
    std::optional<QString> pendingAccountId_;
    std::shared_ptr<LanHostSource> hostSource_;
    async::Subscription hostSubscription_;
    std::optional<std::uint64_t> observedHostGeneration_;
    std::optional<std::uint64_t> reattachGeneration_;
    std::optional<vpn::VpnLanHost> reattachedHost_;
    std::optional<vpn::VpnLanHost> startedHost_;
    // A native start that failed: how often in a row, and when the periodic refresh may retry.
    int startFailures_ = 0;
    std::optional<async::MonoTime> startRetryAt_;
    std::optional<async::Future<void>> refreshInFlight_;
    bool refreshRequested_ = false;
    bool retryRequested_ = false;
    std::vector<std::string> pending_;  // insertion order, each id once
    std::optional<async::Future<bool>> drainInFlight_;
    async::Timer timer_;
    bool timerRunning_ = false;
};

extern const providers::NotifierProvider<AllowLanNotifier> allowLanProvider;

}  // namespace zorv::lan
