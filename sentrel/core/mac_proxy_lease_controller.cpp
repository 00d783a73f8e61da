#include "core/mac_proxy_lease_controller.h"
