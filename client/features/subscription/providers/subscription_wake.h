#pragma once

#include <qcoro/qcorotask.h>

#include "platform/providers/provider_container.h"

namespace zorv::subscription {

// Restores the signed-in account's saved node once the cleanup journal of that account has been
// replayed. Nothing happens when no catalog has been built in `container` (a wake never builds
// it); otherwise the catalog's pending load is awaited first. A catalog that went away
// meanwhile is left alone. Failures reach the caller, which swallows them.
QCoro::Task<void> wakeSavedAccountSelection(providers::ProviderContainer& container);

}  // namespace zorv::subscription
