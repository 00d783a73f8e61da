/*
 * Turns a caught exception into a code by rethrowing it and catching by type; `error` must not be
 * null.
 */
#include "core/mac_proxy_errors.h"

namespace sentrel {

std::string leaseCodeOr(const std::exception_ptr& error, const std::string& fallback) {
    try {
        std::rethrow_exception(error);
    } catch (const MacProxyLeaseError& e) {
        return e.code();
    } catch (...) {
        return fallback;
    }
}

}  // namespace sentrel
