#pragma once

// The fixed codes the development host's VPN side answers with (as a channel error, or in a
// status's errorMessage, reasonCode and stopReasonCode). Codes of the proxy-lease helper
// ("mac_proxy_...") pass through unchanged and are not repeated here.

namespace zorv::host::vpn_codes {

// A method's argument is missing or of the wrong kind.
inline constexpr char kInvalidArguments[] = "vpn_invalid_arguments";
// "setMode" with a mode other than "tun" and "proxy".
inline constexpr char kInvalidMode[] = "vpn_invalid_mode";
// Tun mode needs a core with a tun inbound, which Debian's core does not have.
inline constexpr char kTunModeUnsupported[] = "tun_mode_unsupported";
// The node needs what the core cannot do (REALITY, a flow, a transport it lacks).
inline constexpr char kUnsupportedNode[] = "core_unsupported_node";
// The document is not a JSON object of the core's shape.
inline constexpr char kConfigInvalid[] = "core_config_invalid";
// geosite.dat or geoip.dat is missing from the asset directory the app named.
inline constexpr char kAssetsMissing[] = "core_assets_missing";
// The run directory, the document or the rule files could not be written.
inline constexpr char kWriteFailed[] = "core_write_failed";
// The core's program is not there or cannot be run.
inline constexpr char kCoreMissing[] = "core_missing";
// Someone else already listens on 127.0.0.1:2080 or 2081.
inline constexpr char kPortsBusy[] = "core_ports_busy";
// The core ended before both listeners accepted.
inline constexpr char kStartFailed[] = "core_start_failed";
// The listeners did not accept within the start limit.
inline constexpr char kStartTimeout[] = "core_start_timeout";
// The core ended on its own while it served.
inline constexpr char kCoreExited[] = "core_exited";
// The core's statistics could not be read.
inline constexpr char kStatsUnavailable[] = "core_stats_unavailable";
// The host is going away; the call was not served.
inline constexpr char kHostStopped[] = "vpn_host_stopped";

// The helper's code for a helper the host cannot reach (also: no helper configured).
inline constexpr char kHelperUnavailable[] = "mac_proxy_helper_unavailable";

}  // namespace zorv::host::vpn_codes
