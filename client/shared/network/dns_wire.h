#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::vpn {

// Question types the resolver asks.
inline constexpr int kDnsTypeA = 1;      // IPv4 address
inline constexpr int kDnsTypeAaaa = 28;  // IPv6 address

// Name bounds of the DNS wire format: a label holds at most 63 bytes, and a whole name, with
// its length bytes and the closing zero byte, at most 255.
inline constexpr std::size_t kMaxDnsLabelBytes = 63;
inline constexpr std::size_t kMaxDnsNameWireBytes = 255;
// Fixed header of every DNS message.
inline constexpr std::size_t kDnsHeaderBytes = 12;

// Codes of refused names and of failed replies.
inline constexpr const char* kDnsInvalidName = "dns_invalid_name";
inline constexpr const char* kDnsInvalidType = "dns_invalid_type";
inline constexpr const char* kDnsReplyTooShort = "dns_reply_too_short";
inline constexpr const char* kDnsServerFailure = "dns_server_failure";    // rcode other than 0, 3
inline constexpr const char* kDnsReplyTruncated = "dns_reply_truncated";  // an answer cut short

// The outcome of one resolver step: an address (resolved); no address but a definite answer
// that the name has no such record (authoritative empty, which ends a resolution); or a failed
// step, with the code of what went wrong, after which the next resolver is asked.
struct DnsStepResult {
    bool authoritative = false;
    std::optional<std::string> ip;
    std::string failure;  // empty unless the step failed

    static DnsStepResult resolved(std::string address);
    static DnsStepResult authoritativeEmpty();
    static DnsStepResult failed(std::string code);

    bool isResolved() const { return ip.has_value(); }
    bool isAuthoritativeEmpty() const { return !ip && authoritative; }
    bool isFailed() const { return !ip && !authoritative; }
};

// Whether `host` can be asked for as it stands: 1 to 63 bytes per label of ASCII letters,
// digits, '-' and '_', labels separated by single dots, an optional final dot, and at most
// 255 bytes in wire form. A name outside these rules would corrupt a wire query's length bytes
// or smuggle text into a URL, so every network step refuses it.
bool isValidDnsName(std::string_view host);

// The query message for `host` and `type`: identifier 0x0001, flags 0x0100 (recursion
// desired), one question of class IN. Throws CodedError kDnsInvalidName for a name that
// isValidDnsName refuses and kDnsInvalidType for a type outside 1..65535.
QByteArray buildDnsQuery(std::string_view host, int type);

// `message` prefixed with its length in two bytes, most significant first (DNS over TCP).
// `message` must be shorter than 65,536 bytes.
QByteArray frameDnsMessage(const QByteArray& message);

// Reads a reply to a query of `type` (1 or 28). Response code 3 and replies without a usable
// answer of that type are authoritative empty; other non-zero codes, replies shorter than the
// header and answers whose fixed fields are cut off are failures. An A record must carry 4
// bytes and an AAAA record 16 to count; records of other sizes are skipped. Never throws.
DnsStepResult parseDnsReply(QByteArrayView message, int type);

}  // namespace zorv::vpn
