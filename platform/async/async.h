#pragma once

// The async kit: one implementation of every recurring asynchronous pattern.
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/async/sleep.h"
