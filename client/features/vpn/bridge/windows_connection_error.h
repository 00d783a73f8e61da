#pragma once

#include <array>
#include <exception>
#include <string>
#include <string_view>

#include "client/features/vpn/bridge/vpn_status.h"
#include "platform/json/json_error.h"

namespace zorv::vpn {

// The only failure codes that the Windows platform identity lets into a status; every other
// failure reads as the last one. Unused under the macOS identity.
inline constexpr std::array<std::string_view, 7> kWindowsConnectionErrorCodes{
    "windows_elevation_cancelled", "windows_elevation_failed",  "windows_core_missing",
    "windows_config_write_failed", "windows_core_start_failed", "windows_core_exited",
    "windows_connection_failed"};
inline constexpr std::string_view kWindowsConnectionFailed = "windows_connection_failed";

// `value` itself when it is a text on the allow-list, else "windows_connection_failed".
std::string safeWindowsConnectionErrorCode(const json::Value& value);
// The code of a platform error passed through the allow-list; any other error gives
// "windows_connection_failed".
std::string safeWindowsExceptionCode(std::exception_ptr error);
// `status` with nothing but an allow-listed code in errorMessage: the message is replaced by
// its safe code when present or when the state is error, and dropped otherwise. Keeps the
// timestamp of `status`.
VpnStatusPtr safeWindowsVpnStatus(const VpnStatus& status);

}  // namespace zorv::vpn
