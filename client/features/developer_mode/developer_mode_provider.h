#pragma once

#include <qcoro/qcorotask.h>

#include "platform/providers/notifier_provider.h"

namespace zorv::developer {

// Preference holding the developer-mode switch; absent means off.
inline constexpr char kDeveloperModePreference[] = "developer_mode_enabled";

// Developer mode: the stored switch (false when nothing is stored). The build fails with the
// store's error when the preferences store cannot be opened.
class DeveloperModeNotifier : public providers::AsyncNotifier<bool> {
public:
    // Stores `value` and, once stored, publishes it. A value equal to the published one does
    // nothing; a state that is still loading or failed counts as different. Fails with
    // CodedError("preferences_write_failed") when the preference cannot be written (the
    // published value stays), or with the store's error when it cannot be opened.
    QCoro::Task<void> set(bool value);

protected:
    QCoro::Task<bool> build(providers::Ref ref) override;
};

extern const providers::AsyncNotifierProvider<DeveloperModeNotifier> developerModeProvider;

}  // namespace zorv::developer
