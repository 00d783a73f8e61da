/*
 * Turns a host name into a DNS query message and a reply message into a DnsStepResult, working on
 * byte buffers alone with no I/O and no state kept between calls. buildDnsQuery relies on
 * isValidDnsName, because each label length must fit its single length byte. parseDnsReply walks
 * the answers by offset with skipName and stops at the first address of the asked type. Bad input
 * to the builder throws, while a bad reply comes back as a failed result.
 */
#include "client/shared/network/dns_wire.h"

#include <array>
#include <cstdint>

#include "platform/async/coded_error.h"
#include "platform/net/ip_address.h"

namespace zorv::vpn {

namespace {

// The fixed header of every query: identifier 1, recursion desired, one question.
constexpr std::array<std::uint8_t, kDnsHeaderBytes> kQueryHeader = {
    0x00, 0x01,                          // identifier
    0x01, 0x00,                          // flags: recursion desired
    0x00, 0x01,                          // one question
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // no answer, authority or additional records
};
constexpr int kClassIn = 1;
constexpr int kMaxType = 0xFFFF;
// A length byte of 192 or more starts a two-byte compression pointer.
constexpr std::uint8_t kPointerMark = 0xC0;
// Type, class, TTL and data length of a resource record.
constexpr std::size_t kRecordFixedBytes = 10;
// Type and class, two bytes each, which follow the name in the question.
constexpr std::size_t kQuestionFixedBytes = 4;
constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kIpv6Bytes = 16;
constexpr int kRcodeNameError = 3;

bool isLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// The name without its optional closing dot.
std::string_view withoutRootDot(std::string_view host) {
    // Only one dot goes: "a.." becomes "a.", whose empty last label isValidDnsName then refuses.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return host;
}

// Most significant byte first, as the wire format wants: 28 becomes 00 1C. Bits above the lowest
// sixteen are dropped.
void appendUint16(QByteArray& out, int value) {
    out.append(static_cast<char>((value >> 8) & 0xFF));
    out.append(static_cast<char>(value & 0xFF));
}

// Steps over a name that starts at `offset`: labels up to and including the zero byte, or up
// to and including a compression pointer. May point past the end of a cut-off message.
std::size_t skipName(QByteArrayView message, std::size_t offset) {
    const auto size = static_cast<std::size_t>(message.size());
    while (offset < size) {
        const auto length = static_cast<std::uint8_t>(message[offset]);
        if (length == 0) return offset + 1;
        // A pointer ends the name, and its target is not followed because only the position after
        // the name matters here.
        if (length >= kPointerMark) return offset + 2;
        // A label of length 3 moves the offset by 4. Every pass moves forward, so the loop ends on
        // any input.
        offset += 1 + length;
    }
    return offset;
}

}  // namespace

DnsStepResult DnsStepResult::resolved(std::string address) {
    DnsStepResult result;
    result.authoritative = true;
    result.ip = std::move(address);
    return result;
}

DnsStepResult DnsStepResult::authoritativeEmpty() {
    DnsStepResult result;
    result.authoritative = true;
    return result;
}

// Leaves `authoritative` false and `ip` empty, which is what isFailed tests; the code text alone
// does not mark a failure.
DnsStepResult DnsStepResult::failed(std::string code) {
    DnsStepResult result;
    result.failure = std::move(code);
    return result;
}

bool isValidDnsName(std::string_view host) {
    const std::string_view name = withoutRootDot(host);
    if (name.empty()) return false;
    std::size_t wireBytes = 1;  // the closing zero byte
    std::size_t labelBytes = 0;
    // Runs one step past the last character so that the end of the name closes the last label just
    // as a dot would. For "a.bc" the wire size is 1 + (1 + 1) + (1 + 2) = 6. An empty label, as in
    // "a..b", is refused.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (labelBytes == 0 || labelBytes > kMaxDnsLabelBytes) return false;
            wireBytes += 1 + labelBytes;
            labelBytes = 0;
            continue;
        }
        if (!isLabelCharacter(name[i])) return false;
        ++labelBytes;
    }
    return wireBytes <= kMaxDnsNameWireBytes;
}

QByteArray buildDnsQuery(std::string_view host, int type) {
    // Checked before any byte is written: the loop below casts each label size to one byte and
    // relies on it being 1 to 63.
    if (!isValidDnsName(host)) throw CodedError(kDnsInvalidName);
    if (type < 1 || type > kMaxType) throw CodedError(kDnsInvalidType);
    QByteArray out(reinterpret_cast<const char*>(kQueryHeader.data()),
                   static_cast<qsizetype>(kQueryHeader.size()));
    const std::string_view name = withoutRootDot(host);
    std::size_t start = 0;
    // "a.bc" appends 01 'a' 02 'b' 'c'. After the last label `start` is one past the size, which
    // ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view label = name.substr(start, end - start);
        out.append(static_cast<char>(label.size()));
        out.append(label.data(), static_cast<qsizetype>(label.size()));
        start = end + 1;
    }
    out.append('\0');
    appendUint16(out, type);
    appendUint16(out, kClassIn);
    return out;
}

QByteArray frameDnsMessage(const QByteArray& message) {
    QByteArray out;
    out.reserve(message.size() + 2);
    appendUint16(out, static_cast<int>(message.size()));
    out.append(message);
    return out;
}

DnsStepResult parseDnsReply(QByteArrayView message, int type) {
    const auto size = static_cast<std::size_t>(message.size());
    if (size < kDnsHeaderBytes) return DnsStepResult::failed(kDnsReplyTooShort);
    const auto byteAt = [&message](std::size_t i) {
        return static_cast<std::size_t>(static_cast<std::uint8_t>(message[i]));
    };
    const auto uint16At = [&byteAt](std::size_t i) { return (byteAt(i) << 8) | byteAt(i + 1); };

    // The response code is the low four bits of the fourth header byte.
    const std::size_t rcode = byteAt(3) & 0x0F;
    if (rcode == kRcodeNameError) return DnsStepResult::authoritativeEmpty();
    if (rcode != 0) return DnsStepResult::failed(kDnsServerFailure);

    const std::size_t answers = uint16At(6);
    if (answers == 0) return DnsStepResult::authoritativeEmpty();

    // Skips the one question, which a reply repeats: its name, then type and class. The answers
    // start right after it.
    std::size_t offset = skipName(message, kDnsHeaderBytes) + kQuestionFixedBytes;
    for (std::size_t i = 0; i < answers && offset < size; ++i) {
        offset = skipName(message, offset);
        // The first test must come first: the sizes are unsigned, so `size - offset` would wrap to
        // a huge number once skipName has run past the end.
        if (offset > size || size - offset < kRecordFixedBytes) {
            return DnsStepResult::failed(kDnsReplyTruncated);
        }
        const std::size_t recordType = uint16At(offset);
        // Type, class and TTL take 2 + 2 + 4 bytes, so the data length sits at offset 8 of the
        // fixed fields.
        const std::size_t dataBytes = uint16At(offset + 8);
        offset += kRecordFixedBytes;
        if (recordType == static_cast<std::size_t>(type) && dataBytes <= size - offset) {
            if (type == kDnsTypeA && dataBytes == kIpv4Bytes) {
                return DnsStepResult::resolved(std::to_string(byteAt(offset)) + "." +
                                               std::to_string(byteAt(offset + 1)) + "." +
                                               std::to_string(byteAt(offset + 2)) + "." +
                                               std::to_string(byteAt(offset + 3)));
            }
            if (type == kDnsTypeAaaa && dataBytes == kIpv6Bytes) {
                std::array<std::uint8_t, kIpv6Bytes> bytes{};
                for (std::size_t b = 0; b < kIpv6Bytes; ++b) {
                    bytes[b] = static_cast<std::uint8_t>(byteAt(offset + b));
                }
                return DnsStepResult::resolved(net::IpAddress::v6(bytes).toString());
            }
        }
        // Records of another type, such as an alias ahead of the address, are stepped over here. A
        // data length reaching past the end moves the offset beyond `size`, which ends the loop.
        offset += dataBytes;
    }
    return DnsStepResult::authoritativeEmpty();
}

}  // namespace zorv::vpn
