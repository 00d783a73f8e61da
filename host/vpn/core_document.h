#pragma once

#include <string>
#include <string_view>

#include "platform/json/json_error.h"

namespace zorv::host {

// The inbound tag of the statistics listener the host adds to every document it runs.
inline constexpr char kStatsApiTag[] = "zorv-stats-api";

// The document the core runs, made from the one the app built.
struct PreparedCoreDocument {
    std::string json;  // compact JSON, the app's key order kept
};

// Makes the app's document runnable by Debian's core 4.34 and readable for traffic counters:
//   - drops the sniffing detectors that core refuses ("quic", "fakedns") and nothing else;
//   - tags every untagged inbound, so that each one has counters;
//   - adds the statistics service on a loopback listener at `statsPort` (its own inbound,
//     routed to the service by the first rule) with inbound up- and downlink counting.
// Refuses, with a CodedError and before anything runs, what that core cannot do:
//   "core_config_invalid"    not a JSON object, or inbounds/outbounds are not lists of objects
//   "tun_mode_unsupported"   an inbound of protocol "tun"
//   "core_unsupported_node"  an outbound with REALITY or XTLS security, a VLESS flow, a
//                            transport the core lacks (grpc, httpupgrade, splithttp, xhttp)
//                            or a protocol it does not know
PreparedCoreDocument prepareCoreDocument(std::string_view appDocument, int statsPort);

// The outbound check of prepareCoreDocument on its own: refuses, with the CodedError
// "core_unsupported_node", an outbound that Debian's core 4.34 cannot run.
void checkRunnableOutbound(const json::Value& outbound);

}  // namespace zorv::host
