// The DNS reply reader of the resolver (DNS over TCP and over HTTPS hand it the message), read
// as an answer to both question types it asks. It never throws; an address it answers is a
// literal of the asked family. The name check that guards every query is read on the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QByteArrayView>

#include "client/shared/network/dns_wire.h"
#include "fuzz/support/fuzz_check.h"
#include "platform/net/ip_address.h"

namespace {

namespace vpn = zorv::vpn;

void checkReply(QByteArrayView message, int type) {
    const vpn::DnsStepResult result = vpn::parseDnsReply(message, type);
    const int outcomes =
        int(result.isResolved()) + int(result.isAuthoritativeEmpty()) + int(result.isFailed());
    FUZZ_CHECK(outcomes == 1);
    if (result.isResolved()) {
        FUZZ_CHECK(result.failure.empty());
        const auto address = zorv::net::IpAddress::parse(*result.ip);
        FUZZ_CHECK(address.has_value());
        FUZZ_CHECK(type == vpn::kDnsTypeA ? address->isV4() : address->isV6());
        FUZZ_CHECK(address->toString() == *result.ip);
    } else if (result.isFailed()) {
        FUZZ_CHECK(result.failure == vpn::kDnsReplyTooShort ||
                   result.failure == vpn::kDnsServerFailure ||
                   result.failure == vpn::kDnsReplyTruncated);
    } else {
        FUZZ_CHECK(result.failure.empty());
    }
}

// A name the check lets through makes a query of exactly its wire size; any other is refused.
void checkName(std::string_view host) {
    if (!vpn::isValidDnsName(host)) return;
    const QByteArray query = vpn::buildDnsQuery(host, vpn::kDnsTypeAaaa);
    const std::size_t nameBytes = static_cast<std::size_t>(query.size()) - vpn::kDnsHeaderBytes - 4;
    FUZZ_CHECK(nameBytes <= vpn::kMaxDnsNameWireBytes);
    const std::size_t written = host.ends_with('.') ? host.size() : host.size() + 1;
    FUZZ_CHECK(nameBytes == written + 1);
    FUZZ_CHECK(vpn::parseDnsReply(query, vpn::kDnsTypeAaaa).isAuthoritativeEmpty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView message(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    checkReply(message, vpn::kDnsTypeA);
    checkReply(message, vpn::kDnsTypeAaaa);
    checkName(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
