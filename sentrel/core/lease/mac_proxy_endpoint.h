#pragma once
// One proxy setting (enable flag, host, port) of one protocol of one network service, and the
// loopback endpoint that the lease owns.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sentrel {

// Stored enable and port values that are not exact integers in range are carried as this
// value, so that the well-formedness test refuses them where a caller asks.
inline constexpr std::int64_t kMalformedValue = std::numeric_limits<std::int64_t>::min();

inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
inline constexpr std::int64_t kOwnedSocksPort = 2080;
inline constexpr std::int64_t kOwnedHttpPort = 2081;

struct MacProxyEndpoint {
    std::optional<std::int64_t> enabled;
    std::optional<std::string> host;
    std::optional<std::int64_t> port;

    // The owned endpoint of a protocol: enabled 1, 127.0.0.1, 2080 for exactly "SOCKS", 2081
    // for every other name.
    static MacProxyEndpoint zorv(std::string_view protocolName);
    static std::int64_t ownedPort(std::string_view protocolName);

    bool isZorv(std::string_view protocolName) const;
    // Host and port of the owned endpoint, whatever the enable flag holds.
    bool pointsAtZorv(std::string_view protocolName) const;
    bool hasWellFormedValues() const;
    bool isEmpty() const { return !enabled && !host && !port; }

    static bool isValidProxyHost(std::string_view host);

    bool operator==(const MacProxyEndpoint&) const = default;
};

// service identifier -> protocol name -> endpoint
using MacProxySettingsMap = std::map<std::string, std::map<std::string, MacProxyEndpoint>>;

// JSON form: optional "enabled" (integer), "host" (string), "port" (integer); absent fields are
// left out; absent or null keys read as absent. Throws MacProxyDecodeError.
nlohmann::ordered_json toJson(const MacProxyEndpoint& endpoint);
MacProxyEndpoint endpointFromJson(const nlohmann::ordered_json& json);

}  // namespace sentrel
