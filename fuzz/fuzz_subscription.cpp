// The subscription body reader (base64 or plain lists of ss, vmess, vless and trojan links), the
// share-link text readers under it and the node record's cache form. None of them may fail on
// any body: a bad line only drops that line, and a damaged cache reads as an empty list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/features/subscription/models/node_list_cache.h"
#include "client/features/subscription/models/proxy_node.h"
#include "client/features/subscription/repositories/subscription_parser.h"
#include "client/features/subscription/repositories/subscription_repository.h"
#include "fuzz/support/fuzz_check.h"
#include "platform/json/utf8.h"

namespace {

namespace sub = zorv::subscription;
namespace sl = zorv::subscription::share_link;

bool hasControlByte(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

bool sameFields(const sub::ProxyNode& x, const sub::ProxyNode& y) {
    const auto& a = x.fields();
    const auto& b = y.fields();
    return a.protocol == b.protocol && a.label == b.label && a.address == b.address &&
           a.port == b.port && a.password == b.password && a.method == b.method &&
           a.uuid == b.uuid && a.alterId == b.alterId && a.network == b.network &&
           a.path == b.path && a.host == b.host && a.tls == b.tls && a.flow == b.flow &&
           a.sni == b.sni && a.fingerprint == b.fingerprint && a.alpn == b.alpn &&
           a.reality == b.reality && a.realityPublicKey == b.realityPublicKey &&
           a.realityShortId == b.realityShortId && a.v6Ip == b.v6Ip &&
           a.overageOnly == b.overageOnly;
}

// A list written to its cache text reads back as the same nodes, field for field.
void checkCacheRoundTrip(const sub::NodeList& nodes) {
    const std::string cache = sub::writeNodeListCache(*nodes);
    const sub::NodeList again = sub::readNodeListCache(cache);
    FUZZ_CHECK(again->size() == nodes->size());
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        FUZZ_CHECK(sameFields(*(*again)[i], *(*nodes)[i]));
    }
}

void checkParsedNodes(const sub::NodeList& nodes) {
    for (const auto& node : *nodes) {
        FUZZ_CHECK(node->protocol() != sub::ProxyProtocol::unknown);
        FUZZ_CHECK(!node->isIpv6Variant() && !node->isSecureDnsPseudoNode());
        // The address is a DNS question and part of the node's key: no control bytes.
        FUZZ_CHECK(!hasControlByte(node->address()));
        FUZZ_CHECK(zorv::json::isValidUtf8(node->label()));
        FUZZ_CHECK(zorv::json::isValidUtf8(node->address()));
        const sub::ProxyNode v6 = node->toIpv6Variant("2001:db8::1");
        FUZZ_CHECK(v6.isIpv6Variant() && !v6.v6Ip());
        FUZZ_CHECK(sub::nodeKey(v6).ends_with("#v6"));
        (void)sub::textForm(*node);
        (void)sub::isLiteralIp(node->address());
    }
    checkCacheRoundTrip(nodes);
}

void checkTextReaders(std::string_view text) {
    const std::string_view trimmed = sl::trimSpace(text);
    FUZZ_CHECK(trimmed.size() <= text.size());
    FUZZ_CHECK(sl::trimSpace(trimmed) == trimmed);

    const std::string padded = sl::padBase64(text);
    FUZZ_CHECK(padded.size() % 4 == 0 && padded.size() - text.size() < 4);
    if (const auto bytes = sl::decodeBase64(text)) {
        FUZZ_CHECK(text.size() % 4 == 0);
        FUZZ_CHECK(bytes->size() <= text.size() / 4 * 3);
    }

    for (bool plusIsBlank : {false, true}) {
        if (const auto decoded = sl::percentDecode(text, plusIsBlank)) {
            FUZZ_CHECK(zorv::json::isValidUtf8(*decoded));
            FUZZ_CHECK(decoded->size() <= text.size());
        }
    }

    if (const auto value = sl::parseInteger(text)) {
        FUZZ_CHECK(sl::parseInteger(std::to_string(*value)) == value);
    }

    if (const auto uri = sl::parseShareUri(text)) {
        for (const auto& [name, value] : uri->query) {
            FUZZ_CHECK(zorv::json::isValidUtf8(name) && zorv::json::isValidUtf8(value));
        }
        FUZZ_CHECK(zorv::json::isValidUtf8(uri->fragment));
        // Host names come in their normal form: letters in lower case outside the escapes.
        for (std::size_t i = 0; i < uri->host.size(); ++i) {
            if (uri->host[i] == '%') {
                i += 2;
                continue;
            }
            FUZZ_CHECK(!(uri->host[i] >= 'A' && uri->host[i] <= 'Z'));
        }
        FUZZ_CHECK(uri->host.find('\0') == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    checkParsedNodes(sub::SubscriptionRepository::parse(body));

    // The same bytes as a cached node list: any node that reads back keeps its fields through
    // another write and read.
    const sub::NodeList cached = sub::readNodeListCache(body);
    for (const auto& node : *cached) {
        FUZZ_CHECK(node->protocol() != sub::ProxyProtocol::unknown);
        FUZZ_CHECK(sameFields(sub::ProxyNode::fromJson(node->toJson()), *node));
    }
    checkCacheRoundTrip(cached);

    checkTextReaders(body);
    return 0;
}
