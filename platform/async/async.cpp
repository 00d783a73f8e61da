#include "platform/async/async.h"
