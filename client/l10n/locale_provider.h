#pragma once

#include <QString>

#include "client/l10n/app_locale.h"
#include "platform/providers/provider.h"
#include "platform/providers/state_provider.h"

namespace zorv::l10n {

// The platform's current locale name (the first of the system's interface languages); tests
// override it.
extern const providers::Provider<QString> platformLocaleNameProvider;

// The interface language. Starts from the platform locale (kept whole when its language is one
// the app speaks, else English); start-up overrides it with the saved language, the language page
// and sign-in set it, and the root view saves every change as the preference "locale".
extern const providers::StateProvider<AppLocale> localeProvider;

}  // namespace zorv::l10n
