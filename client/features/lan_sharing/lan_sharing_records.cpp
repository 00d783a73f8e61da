/*
 * Converts between the native side's loosely typed maps and the checked records of LAN sharing,
 * and makes the random password and secret for a session. An interface is parsed by fromMap and
 * then validated in its constructor by building a proxy configuration, so parsing and direct
 * construction obey the same rules. A status is read more leniently: several missing or unknown
 * values fall back to defaults instead of failing. The random generators draw bytes first and pass
 * them to pure encoding functions, which give the same text for the same bytes.
 */
#include "client/features/lan_sharing/lan_sharing_records.h"

#include <openssl/rand.h>

#include "platform/json/json_error.h"
#include "platform/json/json_read.h"
#include "platform/net/ipv4_mapped.h"

namespace zorv::lan {

namespace {

// lanPasswordFrom takes each byte modulo 32, so this must keep exactly 32 characters; a change of
// length needs a new modulus and breaks the even spread unless it divides 256.
constexpr char kPasswordAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// The position of a character is its 6-bit value, so the order matters: 0 is "A", 62 is "-" and 63
// is "_".
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

template <std::size_t N>
std::array<std::uint8_t, N> secureBytes() {
    std::array<std::uint8_t, N> bytes{};
    // RAND_bytes reports success with 1. Any other result throws, so an unfilled array never
    // becomes a password or secret.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw CodedError("random_unavailable");
    }
    return bytes;
}

bool isKnownState(const std::string& state) {
    for (const char* word :
         {kLanStateOff, kLanStateStarting, kLanStateListening, kLanStateSuspended, kLanStateError}) {
        if (state == word) return true;
    }
    return false;
}

// True only for the boolean true; any other value (the text "true" included) is false.
bool strictTrue(const channels::Value& map, std::string_view key) {
    const channels::Value* value = json::member(map, key);
    // The kind is tested before get<bool>(), which is not meant for other kinds of value.
    return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

LanInterface::LanInterface(std::string id, std::string name, std::string address,
                           int prefixLength, std::string networkId,
                           std::vector<std::string> hostAddresses)
    : id_(std::move(id)),
      name_(std::move(name)),
      address_(std::move(address)),
      prefixLength_(prefixLength),
      networkId_(std::move(networkId)),
      hostAddresses_(std::move(hostAddresses)) {
    // The members are tested because the parameters have already been moved from. The toConfig()
    // call below also reads the members, so it has to come after all of them are set.
    if (id_.empty() || name_.empty() || networkId_.empty()) {
        throw LanSharingFormatError(kInvalidLanInterface);
    }
    // An interface that the LAN-only configuration refuses must never be offered. One it
    // accepts is kept with the address its listener binds: a host that reports the address in
    // IPv4-mapped IPv6 form means the plain IPv4 address, and the session map, the key and the
    // comparison with the native status all use that one form.
    address_ = toConfig().hostAddress();
}

LanInterface LanInterface::fromMap(const channels::Value& map) {
    std::string id = json::requiredString(map, "id");
    std::string name = json::requiredString(map, "name");
    std::string address = json::requiredString(map, "address");
    // The prefix is read as 64 bits and narrowed to int only after the range check below, so a
    // huge number cannot wrap into a valid prefix.
    const std::int64_t prefix = json::requiredInt(map, "prefixLength");
    std::string networkId = json::requiredString(map, "networkId");
    const channels::Value* list = json::find(map, "hostAddresses");
    if (!list) throw json::JsonError(json::kMissingKey);
    std::vector<std::string> hostAddresses;
    // A single element that is not text fails the whole interface, not just that address.
    for (const auto& element : json::asArray(*list)) hostAddresses.push_back(json::asString(element));
    // Anything beyond an IPv4 prefix is refused by the configuration check; this only keeps
    // the narrowing exact.
    if (prefix < 0 || prefix > 128) throw json::JsonError(json::kOutOfRange);
    return LanInterface(std::move(id), std::move(name), std::move(address),
                        static_cast<int>(prefix), std::move(networkId), std::move(hostAddresses));
}

std::string LanInterface::key() const {
    // For id "en0", network "n1" and prefix 24 this gives "en0|n1|", the address, then "/24". The
    // name and host addresses are left out, so a renamed interface keeps its key although
    // operator== sees a difference.
    return id_ + "|" + networkId_ + "|" + address_ + "/" + std::to_string(prefixLength_);
}

channels::Value LanInterface::toSessionMap(const std::string& sessionId) const {
    channels::Value map = channels::Value::object();
    // In this map "id" is the session's id; the interface's own id goes under "interfaceId".
    map["id"] = sessionId;
    map["interfaceId"] = id_;
    map["address"] = address_;
    map["prefixLength"] = prefixLength_;
    map["networkId"] = networkId_;
    map["port"] = vpn::kLanProxyPort;
    return map;
}

vpn::LanProxyConfig LanInterface::toConfig(
    std::optional<vpn::LanProxyCredentials> credentials) const {
    // Each call builds a new configuration and so repeats its checks. The constructor calls this
    // without credentials, purely to validate and to get the normalised address.
    return vpn::LanProxyConfig(address_, hostAddresses_, std::move(credentials), id_, name_,
                               prefixLength_);
}

LanNativeStatus LanNativeStatus::fromMap(const channels::Value& map) {
    LanNativeStatus status;
    status.supported = strictTrue(map, "supported");
    status.revoked = strictTrue(map, "revoked");
    const std::optional<std::string> state = json::optionalString(map, "state");
    // The match is exact: "listening" is kept, while "Listening" or no state at all becomes
    // "error".
    status.state = state && isKnownState(*state) ? *state : std::string(kLanStateError);
    // Unlike the state, a firewall word is not compared with a known list; whatever text arrives
    // is kept.
    status.firewall =
        json::optionalString(map, "firewall").value_or(std::string(kLanFirewallNotApplicable));
    status.sessionId = json::optionalString(map, "sessionId");
    status.reason = json::optionalString(map, "reason");
    status.capabilityReason = json::optionalString(map, "capabilityReason");
    status.address = json::optionalString(map, "address");
    // This brings the address to the same form as LanInterface::address(), so the two can be
    // compared as text.
    if (status.address) status.address = net::withoutIpv4Mapping(*status.address);
    status.port = json::optionalInt(map, "port");
    return status;
}

LanNativeStatus LanNativeStatus::noReply() {
    // Everything but the reason keeps its default: not supported, not revoked, state "off".
    LanNativeStatus status;
    status.capabilityReason = "unavailable";
    return status;
}

LanNativeStatus LanNativeStatus::noHandler() {
    LanNativeStatus status;
    status.capabilityReason = "unsupportedPlatform";
    return status;
}

std::string lanPasswordFrom(const std::array<std::uint8_t, kLanPasswordLength>& bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Byte 35 gives 35 % 32 = 3, which is "D"; byte 255 gives 31, the last character, "9".
    for (const std::uint8_t b : bytes) out.push_back(kPasswordAlphabet[b % 32]);
    return out;
}

std::string lanSecretFrom(const std::array<std::uint8_t, kLanSecretBytes>& bytes) {
    std::string out;
    out.reserve(32);
    // Each round turns three bytes into four characters, so 24 bytes make 8 rounds and 32
    // characters. Reading i + 2 stays inside the array only because the size is a multiple of 3.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes 1, 2, 3 form the group 0x010203, whose 6-bit parts are 0, 16, 8 and 3, giving
        // "AQID".
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                    (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kBase64Url[(group >> 18) & 63]);
        out.push_back(kBase64Url[(group >> 12) & 63]);
        out.push_back(kBase64Url[(group >> 6) & 63]);
        out.push_back(kBase64Url[group & 63]);
    }
    return out;
}

std::string generateLanPassword() { return lanPasswordFrom(secureBytes<kLanPasswordLength>()); }

std::string generateLanSecret() { return lanSecretFrom(secureBytes<kLanSecretBytes>()); }

}  // namespace zorv::lan
