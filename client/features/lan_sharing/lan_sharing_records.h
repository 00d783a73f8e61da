#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/features/vpn/config/lan_proxy_config.h"
#include "platform/async/coded_error.h"
#include "platform/channels/value.h"

namespace zorv::lan {

// A record or document of LAN sharing that is not well formed; code() is the message the
// controller reads ("invalidLanInterface", or the configuration builder's code).
class LanSharingFormatError : public CodedError {
public:
    using CodedError::CodedError;
};

// A step of LAN sharing that ends with one of the controller's own codes ("stopFailed",
// "selectNetwork", ...); code() is that code.
class LanSharingStateError : public CodedError {
public:
    using CodedError::CodedError;
};

inline constexpr const char* kInvalidLanInterface = "invalidLanInterface";

// The native side's state words.
inline constexpr const char* kLanStateOff = "off";
inline constexpr const char* kLanStateStarting = "starting";
inline constexpr const char* kLanStateListening = "listening";
inline constexpr const char* kLanStateSuspended = "suspended";
inline constexpr const char* kLanStateError = "error";
inline constexpr const char* kLanFirewallNotApplicable = "notApplicable";

// One local network interface the native host offers for sharing (immutable). Only an
// interface that the LAN-only configuration accepts can exist.
class LanInterface {
public:
    // Throws LanSharingFormatError(kInvalidLanInterface) when id, name or networkId is empty,
    // then whatever LanProxyConfig's checks throw (vpn::LanProxyArgumentError). The address is
    // kept in dotted IPv4 form: an IPv4-mapped IPv6 literal becomes its IPv4 address.
    LanInterface(std::string id, std::string name, std::string address, int prefixLength,
                 std::string networkId, std::vector<std::string> hostAddresses);

    // Reads "id", "name", "address", "prefixLength", "networkId" and "hostAddresses" (all
    // required; hostAddresses a list of texts) and constructs the interface. A value of another
    // kind throws json::JsonError.
    static LanInterface fromMap(const channels::Value& map);

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::string& address() const { return address_; }
    int prefixLength() const { return prefixLength_; }
    const std::string& networkId() const { return networkId_; }
    const std::vector<std::string>& hostAddresses() const { return hostAddresses_; }

    // "id|networkId|address/prefixLength": two interfaces are the same choice exactly when
    // their keys are equal.
    std::string key() const;
    // The session map the native start takes, keys in the order the native side reads them.
    channels::Value toSessionMap(const std::string& sessionId) const;
    vpn::LanProxyConfig toConfig(
        std::optional<vpn::LanProxyCredentials> credentials = std::nullopt) const;

    bool operator==(const LanInterface&) const = default;

private:
    std::string id_;
    std::string name_;
    std::string address_;
    int prefixLength_ = 0;
    std::string networkId_;
    std::vector<std::string> hostAddresses_;
};

// The native side's report on LAN sharing (immutable).
struct LanNativeStatus {
    bool supported = false;
    bool revoked = false;
    std::string state = kLanStateOff;
    std::string firewall = kLanFirewallNotApplicable;
    std::optional<std::string> sessionId;
    std::optional<std::string> reason;
    std::optional<std::string> capabilityReason;
    std::optional<std::string> address;  // an IPv4-mapped literal reads as its IPv4 address
    std::optional<std::int64_t> port;

    // Booleans count only when they are the boolean true; an unknown or missing state reads
    // as "error" and a missing firewall as "notApplicable". A text or integer field of another
    // kind throws json::JsonError (json_wrong_type).
    static LanNativeStatus fromMap(const channels::Value& map);

    // The status of a "getLanStatus" that answered null.
    static LanNativeStatus noReply();
    // The status when the native side has no handler for "getLanStatus".
    static LanNativeStatus noHandler();

    bool operator==(const LanNativeStatus&) const = default;
};

// One sharing session as the client started it (immutable).
struct LanSession {
    std::string id;  // 32 characters, base64url of 24 secure random bytes
    QString accountScope;
    LanInterface network;
    std::optional<vpn::LanProxyCredentials> credentials;
};

inline constexpr std::size_t kLanSecretBytes = 24;
inline constexpr std::size_t kLanPasswordLength = 8;

// The LAN proxy password for `bytes` of a secure random source: each byte picks one of 32
// characters (no I, O, 0 or 1), uniformly because 256 is a multiple of 32.
std::string lanPasswordFrom(const std::array<std::uint8_t, kLanPasswordLength>& bytes);
// The base64url form of `bytes` (24 bytes give 32 characters without fill).
std::string lanSecretFrom(const std::array<std::uint8_t, kLanSecretBytes>& bytes);
// The same from the secure random source; throw CodedError("random_unavailable") without one.
std::string generateLanPassword();
std::string generateLanSecret();

}  // namespace zorv::lan
