#pragma once

// The async kit: one implementation of every recurring asynchronous pattern.
#include "platform/async/broadcast_stream.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/completer.h"
#include "platform/async/generation.h"
#include "platform/async/race.h"
#include "platform/async/serial_queue.h"
#include "platform/async/single_flight.h"
#include "platform/async/sleep.h"
#include "platform/async/spawn.h"
#include "platform/async/with_timeout.h"
