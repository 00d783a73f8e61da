#pragma once

#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/storage/preferences.h"

namespace zorv::auth {

// The version of the data-use disclosure text built into the app. A new text gets a new version,
// and every user must accept it again.
inline constexpr char kCurrentDisclosureVersion[] = "2026-08";

// Whether the stored accepted version ("vpnDisclosureAcceptedVersion") is the current one; a
// missing value, another version or an unreadable store is false.
QCoro::Task<bool> hasAcceptedDisclosure(std::shared_ptr<storage::Preferences> preferences);

// Stores the current version as accepted; the result of the write is not checked.
void acceptDisclosure(storage::Preferences& preferences);

}  // namespace zorv::auth
