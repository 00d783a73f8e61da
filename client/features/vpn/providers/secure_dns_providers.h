#pragma once

#include <qcoro/qcorotask.h>

#include "client/features/vpn/bridge/vpn_status.h"
#include "platform/providers/notifier_provider.h"
#include "platform/providers/provider.h"
#include "platform/storage/preferences.h"

namespace zorv::vpn {

// Preferences of the secure DNS choice and of its one-time introduction.
inline constexpr char kSecureDnsSelectedPreference[] = "secure_dns_selected";
inline constexpr char kSecureDnsIntroSeenPreference[] = "secure_dns_intro_seen";

// The server name a secure DNS session runs under.
inline constexpr char kSecureDnsServerName[] = "Secure DNS";

// Whether secure DNS can be offered: the experimental feature "dns_only_mode" is enabled and
// the running iOS is newer than 16. Never under the macOS identity.
extern const providers::Provider<bool> secureDnsAvailableProvider;

// Whether the user chose secure DNS: the saved "secure_dns_selected", false when none is saved.
class SecureDnsSelectionNotifier : public providers::AsyncNotifier<bool> {
public:
    // Publishes `value` when it differs from the current one (or there is none yet), then
    // saves it; the same value again does nothing. Fails with
    // CodedError("preferences_write_failed") when it cannot be saved; the new value stays
    // published.
    void set(bool value);

protected:
    QCoro::Task<bool> build(providers::Ref ref) override;
};

extern const providers::AsyncNotifierProvider<SecureDnsSelectionNotifier>
    secureDnsSelectionProvider;

// Secure DNS is available and chosen; false while the choice is not known yet.
extern const providers::Provider<bool> secureDnsActiveProvider;

// Whether `status` is a connected secure DNS session.
bool isSecureDnsSession(const VpnStatusPtr& status);

// Records that the secure DNS introduction was seen: true the first time on this installation
// (when "secure_dns_intro_seen" is not yet true; it is saved then), false from then on.
bool markSecureDnsIntroSeen(storage::Preferences& preferences);
// The same on the app's preferences store (shared::appPreferences()).
bool markSecureDnsIntroSeen();

}  // namespace zorv::vpn
