#pragma once

// The provider container and every kind of provider (see provider_container.h for the API).
#include "platform/providers/async_value.h"
#include "platform/providers/future_provider.h"
#include "platform/providers/notifier_provider.h"
#include "platform/providers/provider.h"
#include "platform/providers/provider_container.h"
#include "platform/providers/provider_family.h"
#include "platform/providers/state_notifier.h"
#include "platform/providers/state_provider.h"
#include "platform/providers/subscription.h"
