#pragma once

#include <QLocale>

#include "platform/providers/state_provider.h"

namespace zorv::l10n {

// The interface language. Starts in English; sign-in sets it from the account's language and
// the root view saves every change as the preference "locale".
extern const providers::StateProvider<QLocale> localeProvider;

}  // namespace zorv::l10n
