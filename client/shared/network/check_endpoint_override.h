#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorv::vpn {

// A development set-up may point the connection's check endpoints (the connectivity probe,
// the proxy listeners' start-up and health rounds, the tun health checks and the HTTPS
// observation) at another HTTPS server, e.g. the demo servers on a machine without internet
// access. The values come from the environment, read once per process:
inline constexpr char kCheckPrimaryUrlEnv[] = "ZORV_CHECK_PRIMARY_URL";    // the 204 check
inline constexpr char kCheckFallbackUrlEnv[] = "ZORV_CHECK_FALLBACK_URL";  // the trace check
inline constexpr char kCheckDnsNameEnv[] = "ZORV_CHECK_DNS_NAME";  // the DNS steps' question
inline constexpr char kCheckCaFileEnv[] = "ZORV_CHECK_CA_FILE";    // PEM CA of that server
// The resolver the DNS steps ask ("<IPv4 address>:<port>"), reached over TCP as the public one
// is: through the proxy listener in proxy mode, through the tunnel otherwise.
inline constexpr char kCheckDnsServerEnv[] = "ZORV_CHECK_DNS_SERVER";

// The endpoints in place of the built-in ones. The checks verify that server's certificate
// against the CA file (verification stays on); without one, against the system's store.
struct CheckEndpointOverride {
    std::string primaryUrl;
    std::string fallbackUrl;
    std::string dnsName;  // the primary URL's host unless given
    std::string caFile;   // may be empty
    // The DNS steps' resolver; the built-in one while the address is empty.
    std::string dnsServerAddress;
    std::uint16_t dnsServerPort = 0;

    bool operator==(const CheckEndpointOverride&) const = default;
};

// Why a set of values is not taken (the built-in endpoints stay): a fixed code.
// "check_override_incomplete" (one of the two URLs is missing), "check_override_bad_url" (a URL
// that is not https with a host, or carries user information or a fragment),
// "check_override_bad_dns_name" (not a host name), "check_override_bad_ca_file" (not a
// readable file), "check_override_bad_dns_server" (not an IPv4 address and a port).
struct CheckEndpointOverrideRead {
    std::optional<CheckEndpointOverride> endpoints;
    std::string rejection;  // empty unless the values were set and rejected
};

// One place the checks connect to: the host as the check names it (a name, or a literal
// address without brackets) and the port.
struct CheckDestination {
    std::string host;
    bool isAddress = false;  // host is an IPv4 or IPv6 literal
    std::uint16_t port = 0;

    bool operator==(const CheckDestination&) const = default;
};

// Where the overridden checks connect: the primary URL's host and port (443 unless the URL
// gives one), the fallback's, and the resolver when one is given; each once, in that order.
std::vector<CheckDestination> checkDestinations(const CheckEndpointOverride& endpoints);

// Reads the five values through `lookup` (a name gives its value, empty when unset). Nothing
// set: no override and no rejection.
CheckEndpointOverrideRead readCheckEndpointOverride(
    const std::function<std::string(const char*)>& lookup);

// The process's override, read from the environment on the first call and kept; a rejected
// set prints one console line with its code. Never written anywhere.
const std::optional<CheckEndpointOverride>& checkEndpointOverride();

}  // namespace zorv::vpn
