/*
 * Narrows a Windows failure to an allow-listed code, whether it comes as a wire value, an
 * exception or a whole status; the latter two also pass through safeWindowsConnectionErrorCode.
 */
#include "client/features/vpn/bridge/windows_connection_error.h"

#include <algorithm>

#include "platform/channels/platform_exception.h"

namespace zorv::vpn {

std::string safeWindowsConnectionErrorCode(const json::Value& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (std::find(kWindowsConnectionErrorCodes.begin(), kWindowsConnectionErrorCodes.end(),
                      text) != kWindowsConnectionErrorCodes.end())
            return text;
    }
    return std::string(kWindowsConnectionFailed);
}

std::string safeWindowsExceptionCode(std::exception_ptr error) {
    try {
        // Rethrowing is how the type behind the pointer is found out; a null pointer throws
        // nothing and drops through to the general code.
        if (error) std::rethrow_exception(error);
    } catch (const channels::PlatformException& platform) {
        return safeWindowsConnectionErrorCode(json::Value(platform.code()));
    } catch (...) {
    }
    return std::string(kWindowsConnectionFailed);
}

VpnStatusPtr safeWindowsVpnStatus(const VpnStatus& status) {
    json::Value map = status.toMap();
    // An error state without a message still gets a code: toMap wrote null, which is not a text,
    // so the general code is stored.
    if (status.errorMessage || status.state == VpnState::error) {
        map["errorMessage"] = safeWindowsConnectionErrorCode(map["errorMessage"]);
    } else {
        map["errorMessage"] = nullptr;
    }
    return VpnStatus::fromMap(map, status.timestamp)->copyWith({.timestamp = status.timestamp});
}

}  // namespace zorv::vpn
