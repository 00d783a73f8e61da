#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/coded_error.h"

namespace zorv::vpn {

// A construction argument of the LAN listener that cannot be used. code() is a fixed
// snake_case code; message() is the fixed sentence that LAN sharing maps to its own state.
class LanProxyArgumentError : public CodedError {
public:
    LanProxyArgumentError(std::string code, std::string message)
        : CodedError(std::move(code)), message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// A running configuration document that the LAN-only document cannot be derived from. Its
// code is one of kInvalidLanBaseConfig, kInvalidLanBaseInbounds, kInvalidLanBaseOutbound.
class LanProxyFormatError : public CodedError {
public:
    using CodedError::CodedError;
};

// Fixed codes and messages of the argument errors.
inline constexpr const char* kLanCredentialsInvalidCode = "lan_credentials_invalid";
inline constexpr const char* kLanCredentialsInvalidMessage = "Invalid LAN proxy credentials";
inline constexpr const char* kLanInterfaceIdentityRequiredCode = "lan_interface_identity_required";
inline constexpr const char* kLanInterfaceIdentityRequiredMessage =
    "LAN interface identity is required";
inline constexpr const char* kLanHostAddressInvalidCode = "lan_host_address_invalid";
inline constexpr const char* kLanHostAddressInvalidMessage = "Invalid LAN host address";
inline constexpr const char* kLanInterfaceNotIpv4Code = "lan_interface_not_ipv4";
inline constexpr const char* kLanInterfaceNotIpv4Message = "LAN sharing requires an IPv4 interface";
inline constexpr const char* kLanInterfaceNotPrivateCode = "lan_interface_not_private";
inline constexpr const char* kLanInterfaceNotPrivateMessage =
    "LAN sharing requires a private IPv4 interface";
inline constexpr const char* kLanInterfacePrefixInvalidCode = "lan_interface_prefix_invalid";
inline constexpr const char* kLanInterfacePrefixInvalidMessage = "Invalid LAN interface prefix";
inline constexpr const char* kLanHostAddressesRequiredCode = "lan_host_addresses_required";
inline constexpr const char* kLanHostAddressesRequiredMessage =
    "Host addresses are required for LAN isolation";

// Fixed codes of the format errors.
inline constexpr const char* kInvalidLanBaseConfig = "invalidLanBaseConfig";
inline constexpr const char* kInvalidLanBaseInbounds = "invalidLanBaseInbounds";
inline constexpr const char* kInvalidLanBaseOutbound = "invalidLanBaseOutbound";

// Port of the LAN SOCKS listener.
inline constexpr int kLanProxyPort = 12080;
// Largest running configuration text read (a full document is a few kilobytes).
inline constexpr std::size_t kMaxRunningConfigBytes = 1024 * 1024;

// User name and password of the LAN listener (immutable).
class LanProxyCredentials {
public:
    static constexpr const char* kUsername = "zorv";

    // Throws LanProxyArgumentError(kLanCredentialsInvalid...) unless the password passes
    // isValidField (the fixed user name always does and holds no ':').
    explicit LanProxyCredentials(std::string password);

    // True when `text` has 1 to 255 code units and each lies in 33..126 (printable ASCII
    // without the blank). LAN sharing also judges a stored password with it.
    static bool isValidField(std::string_view text);

    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }

private:
    std::string username_;
    std::string password_;
};

// The validated network parameters of one LAN interface (immutable).
class LanProxyConfig {
public:
    // Checks, in order, each failing with LanProxyArgumentError: the interface identity
    // (identifier and name non-empty after trimming white space), the host address (an IP
    // literal without a zone; an IPv4-mapped IPv6 literal counts as its IPv4 address), IPv4,
    // a private range (10/8, 172.16/12, 192.168/16, 100.64/10), a prefix from the range's own
    // length to 32, a non-empty list of host addresses, and each host address. The identity
    // is checked and not kept.
    LanProxyConfig(std::string_view hostAddress, const std::vector<std::string>& hostAddresses,
                   std::optional<LanProxyCredentials> credentials, std::string_view interfaceId,
                   std::string_view interfaceName, int prefix);

    // The listen address, dotted IPv4.
    const std::string& hostAddress() const { return hostAddress_; }
    // The interface's network: "a.b.c.d/prefix".
    const std::string& sourceSubnet() const { return sourceSubnet_; }
    // Every host address in canonical form, then the host address; each once, first seen first.
    const std::vector<std::string>& blockedHostAddresses() const { return blockedHostAddresses_; }
    const std::optional<LanProxyCredentials>& credentials() const { return credentials_; }

private:
    std::string hostAddress_;
    std::string sourceSubnet_;
    std::vector<std::string> blockedHostAddresses_;
    std::optional<LanProxyCredentials> credentials_;
};

// The LAN-only document (compact JSON text) for `config`, around the proxy outbound of the
// running session's configuration document, which is copied unchanged and never modified.
// Throws json::JsonError when `runningConfig` is not JSON (or longer than
// kMaxRunningConfigBytes), and LanProxyFormatError when it is not one of the builder's three
// shapes with exactly one proxy outbound of a tunnelling protocol.
std::string buildLanOnlyConfig(std::string_view runningConfig, const LanProxyConfig& config);

}  // namespace zorv::vpn
