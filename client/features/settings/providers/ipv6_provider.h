#pragma once

#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/async/completer.h"
#include "platform/providers/notifier_provider.h"

namespace zorv::settings {

// Preference that holds the user's choice of listing IPv6 servers; stored only when the user
// changes the setting.
inline constexpr char kEnableIpv6Preference[] = "enable_ipv6";

// Whether the node catalog lists the IPv6 variants of its servers. The value is the stored
// preference when there is one; otherwise it is derived (not stored): false unless the region
// is china (the cached region decision, else a detection), and then whether the machine has a
// global IPv6 address.
class Ipv6EnabledNotifier : public providers::AsyncNotifier<bool> {
public:
    // Lets a running build finish, then stores `value` and publishes it when it differs from
    // the current value; an equal value writes nothing. Fails with
    // CodedError("preferences_write_failed") when the preference cannot be stored (the state
    // stays as it was).
    QCoro::Task<void> set(bool value);

protected:
    QCoro::Task<bool> build(providers::Ref ref) override;
    void stateDidChange(const std::optional<providers::AsyncValue<bool>>& previous,
                        const providers::AsyncValue<bool>& next) override;

private:
    std::vector<async::Completer<void>> settledWaiters_;
};

extern const providers::AsyncNotifierProvider<Ipv6EnabledNotifier> ipv6EnabledProvider;

}  // namespace zorv::settings
