#pragma once

#include <memory>

#include "platform/providers/provider.h"
#include "platform/storage/preferences.h"

namespace zorv::shared {

// The app's one preferences store (the INI file in the application-support directory), opened
// at first use and kept for the life of the process, so every component reads what the others
// wrote. Throws what storage::openPreferences throws when it cannot be opened; a later call
// tries again.
std::shared_ptr<storage::Preferences> appPreferences();

// The preferences store every component reads (its value is appPreferences()); tests override
// it with an in-memory store.
extern const providers::Provider<std::shared_ptr<storage::Preferences>> preferencesProvider;

}  // namespace zorv::shared
