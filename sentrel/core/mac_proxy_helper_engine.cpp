#include "core/mac_proxy_helper_engine.h"
