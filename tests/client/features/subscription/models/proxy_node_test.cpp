/*
 * Pins the stored JSON form of a proxy node, the values derived from it, and the text cache that
 * holds a list of nodes. Most comparisons go through compact JSON text, which makes key order and
 * explicit nulls part of the contract. The node tests cover a strict reader that throws on a value
 * of the wrong kind, while the cache tests show the layer above turning such failures into an
 * empty list. IPv6 variants and the Secure DNS pseudo node carry flags that exist in memory but
 * not in the stored form.
 */
#include "client/features/subscription/models/proxy_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/features/subscription/models/node_list_cache.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_write.h"
#include "tests/support/coded_error_capture.h"

namespace zorv::subscription {
namespace {

using json::Value;

Value parse(const std::string& text) {
    return json::parse(text, 1 << 20);
}

// A node with every stored field set to a value of its own.
ProxyNode fullNode() {
    ProxyNode::Fields f;
    f.protocol = ProxyProtocol::vless;
    f.label = "東京 01";
    f.address = "srv.example";
    f.port = 443;
    f.password = "pw";
    f.method = "aes-128-gcm";
    f.uuid = "uuid-1";
    f.alterId = 4;
    f.network = "grpc";
    f.path = "svc";
    f.host = "cdn.example";
    f.tls = true;
    f.flow = "xtls-rprx-vision";
    f.sni = "sni.example";
    f.fingerprint = "chrome";
    f.alpn = "h2,http/1.1";
    f.reality = true;
    f.realityPublicKey = "pbk";
    f.realityShortId = "sid";
    f.v6Ip = "2001:db8::5";
    f.overageOnly = true;
    return ProxyNode(std::move(f));
}

TEST(ProxyNodeCacheForm, WritesExactlyTheStoredFieldsInOrderWithNullForAbsent) {
    EXPECT_EQ(json::writeCompact(fullNode().toJson()),
              R"({"protocol":"vless","label":"東京 01","address":"srv.example","port":443,)"
              R"("password":"pw","method":"aes-128-gcm","uuid":"uuid-1","alterId":4,)"
              R"("network":"grpc","path":"svc","host":"cdn.example","tls":true,)"
              R"("flow":"xtls-rprx-vision","sni":"sni.example","fingerprint":"chrome",)"
              R"("alpn":"h2,http/1.1","reality":true,"realityPublicKey":"pbk",)"
              R"("realityShortId":"sid","v6Ip":"2001:db8::5","overageOnly":true})");
    // Optional texts are written as null, but label and address default to "", port to 0 and the
    // flags to false, so no key is left out.
    EXPECT_EQ(json::writeCompact(ProxyNode(ProxyNode::Fields{}).toJson()),
              R"({"protocol":"unknown","label":"","address":"","port":0,"password":null,)"
              R"("method":null,"uuid":null,"alterId":null,"network":null,"path":null,)"
              R"("host":null,"tls":false,"flow":null,"sni":null,"fingerprint":null,)"
              R"("alpn":null,"reality":false,"realityPublicKey":null,"realityShortId":null,)"
              R"("v6Ip":null,"overageOnly":false})");
}

TEST(ProxyNodeCacheForm, ReadBackKeepsEveryStoredFieldAndClearsTheDerivedFlags) {
    const ProxyNode variant = fullNode().toIpv6Variant("2001:db8::5");
    ASSERT_TRUE(variant.isIpv6Variant());
    // These two nodes are used because each has one derived flag set. The stored text has no key
    // for either flag, so it survives the round trip unchanged while both flags read back as
    // false.
    for (const ProxyNode* written : {&variant, secureDnsPseudoNode().get()}) {
        const ProxyNode read = ProxyNode::fromJson(parse(json::writeCompact(written->toJson())));
        EXPECT_EQ(json::writeCompact(read.toJson()), json::writeCompact(written->toJson()));
        EXPECT_FALSE(read.isIpv6Variant());
        EXPECT_FALSE(read.isSecureDnsPseudoNode());
    }
}

TEST(ProxyNodeCacheForm, MissingAndNullKeysTakeDefaultsAndOnlyExactProtocolNamesCount) {
    // The default node's text is the expected result for every source below, so an unexpected
    // change in any stored field shows up.
    const std::string defaults = json::writeCompact(ProxyNode(ProxyNode::Fields{}).toJson());
    // The last three sources show that an unrecognised protocol name is not an error. "VMESS"
    // differs from "vmess" only in case and still reads as unknown.
    for (const char* source :
         {"{}",
          R"({"protocol":null,"label":null,"address":null,"port":null,"alterId":null,)"
          R"("tls":null,"reality":null,"overageOnly":null,"v6Ip":null})",
          R"({"protocol":"VMESS"})", R"({"protocol":"socks"})", R"({"protocol":""})"}) {
        SCOPED_TRACE(source);
        EXPECT_EQ(json::writeCompact(ProxyNode::fromJson(parse(source)).toJson()), defaults);
    }
    for (const auto& [name, protocol] : std::vector<std::pair<const char*, ProxyProtocol>>{
             {"shadowsocks", ProxyProtocol::shadowsocks},
             {"vmess", ProxyProtocol::vmess},
             {"vless", ProxyProtocol::vless},
             {"trojan", ProxyProtocol::trojan},
             {"unknown", ProxyProtocol::unknown}}) {
        Value source = Value::object();
        source["protocol"] = name;
        EXPECT_EQ(ProxyNode::fromJson(source).protocol(), protocol) << name;
        // The two text forms differ: JSON holds the bare name, such as "vmess", while textForm
        // gives "ProxyProtocol.vmess".
        EXPECT_EQ(textForm(protocol), std::string("ProxyProtocol.") + name);
    }
}

TEST(ProxyNodeCacheForm, AValueOfTheWrongKindFailsTheWholeRead) {
    // Values are not converted: "443" in quotes is no port, 443.0 is no integer, and 0 or 1 is no
    // boolean. The last two sources are valid JSON whose root is not an object. Unlike an unknown
    // protocol name, each of these throws.
    for (const char* source :
         {R"({"port":"443"})", R"({"port":443.0})", R"({"alterId":"0"})", R"({"label":5})",
          R"({"protocol":1})", R"({"sni":false})", R"({"tls":"true"})", R"({"reality":1})",
          R"({"overageOnly":0})", R"([])", R"("node")"}) {
        EXPECT_EQ(testing::codeOf([&] { ProxyNode::fromJson(parse(source)); }), json::kWrongType)
            << source;
    }
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. It is an
    // integer, so it reports a range error and not a wrong type.
    EXPECT_EQ(
        testing::codeOf([] { ProxyNode::fromJson(parse(R"({"port":9223372036854775808})")); }),
        json::kOutOfRange);
}

TEST(ProxyNodeVariant, DerivesAddressNamesAndKeyFromTheSourceNode) {
    ProxyNode::Fields plain;
    plain.protocol = ProxyProtocol::trojan;
    plain.label = "Node";
    plain.address = "srv.example";
    plain.port = 443;
    plain.password = "pw";
    plain.v6Ip = "2001:db8::5";
    const ProxyNode variant = ProxyNode(plain).toIpv6Variant("2001:db8::5");
    EXPECT_EQ(variant.label(), "Node [v6]");
    EXPECT_EQ(variant.address(), "2001:db8::5");
    // The source has neither host nor sni, so both take the original address "srv.example" with
    // "v6-" in front. The variant's own address is already the IPv6 one.
    EXPECT_EQ(variant.host(), "v6-srv.example");
    EXPECT_EQ(variant.sni(), "v6-srv.example");
    // The IPv6 address has moved into the address field, so the variant no longer carries one of
    // its own.
    EXPECT_FALSE(variant.v6Ip().has_value());
    EXPECT_EQ(variant.password(), "pw");
    EXPECT_TRUE(variant.isIpv6Variant());
    // The key joins address, port and mark: "2001:db8::5", ":443" and "#v6". The IPv6 address gets
    // no brackets, so splitting a key at its first colon would give the wrong address.
    EXPECT_EQ(nodeKey(variant), "2001:db8::5:443#v6");

    // Every other stored field is copied unchanged.
    const ProxyNode full = fullNode();
    // Starting from the source's own JSON and changing five keys means that an unintended change
    // to another stored field breaks the comparison.
    Value expected = full.toJson();
    expected["label"] = "東京 01 [v6]";
    // The source node stores 2001:db8::5 but the call passes 2001:db8::9, which shows that the
    // address comes from the argument.
    expected["address"] = "2001:db8::9";
    expected["host"] = "v6-cdn.example";
    expected["sni"] = "v6-sni.example";
    expected["v6Ip"] = nullptr;
    EXPECT_EQ(json::writeCompact(full.toIpv6Variant("2001:db8::9").toJson()),
              json::writeCompact(expected));

    ProxyNode::Fields cdn = plain;
    cdn.host = "cdn.example";
    const ProxyNode cdnVariant = ProxyNode(cdn).toIpv6Variant("2001:db8::6");
    EXPECT_EQ(cdnVariant.host(), "v6-cdn.example");
    // Host and sni fall back separately: with a host but no sni, the sni is still derived from the
    // address and not from the host.
    EXPECT_EQ(cdnVariant.sni(), "v6-srv.example");
}

TEST(ProxyNodeKey, IsAddressPortAndVariantMarkOnly) {
    ProxyNode::Fields f;
    f.address = "1.2.3.4";
    f.port = 8388;
    f.label = "a";
    const ProxyNode a(f);
    // The second node changes label and password but keeps address and port, so the two nodes
    // share one key. Code that looks nodes up by key can't tell them apart.
    f.label = "b";
    f.password = "other";
    const ProxyNode b(f);
    EXPECT_EQ(nodeKey(a), "1.2.3.4:8388");
    EXPECT_EQ(nodeKey(b), nodeKey(a));
    EXPECT_EQ(nodeKey(a.toIpv6Variant("2001:db8::1")), "2001:db8::1:8388#v6");
    // An empty address and port 0 leave just the separator and the zero.
    EXPECT_EQ(nodeKey(*secureDnsPseudoNode()), ":0");
    EXPECT_EQ(textForm(a), "ProxyProtocol.unknown a (1.2.3.4:8388)");
}

TEST(ProxyNodeSecureDns, IsOneConstantPseudoNode) {
    const ProxyNodePtr& node = secureDnsPseudoNode();
    // This compares shared pointers, so it proves that both calls return the same object and not
    // merely equal nodes.
    EXPECT_EQ(node, secureDnsPseudoNode());
    EXPECT_TRUE(node->isSecureDnsPseudoNode());
    EXPECT_FALSE(node->isIpv6Variant());
    EXPECT_EQ(node->protocol(), ProxyProtocol::unknown);
    EXPECT_EQ(node->label(), "Secure DNS");
    // In stored form the pseudo node differs from a default node by its label alone. Its flag is
    // checked through the accessor above because the JSON can't show it.
    Value expected = ProxyNode(ProxyNode::Fields{}).toJson();
    expected["label"] = "Secure DNS";
    EXPECT_EQ(json::writeCompact(node->toJson()), json::writeCompact(expected));
}

TEST(ProxyNodeLiteralIp, IsAFirstCharacterTest) {
    // In these rows a leading digit or a colon is enough, and the text is not validated as an
    // address. "1node.example" therefore counts as literal, and so does "a:b", while
    // "node.example" has neither and does not.
    for (const auto& [address, literal] :
         std::vector<std::pair<const char*, bool>>{{"", false},
                                                   {"::1", true},
                                                   {"10.0.0.1", true},
                                                   {"node.example", false},
                                                   {"1node.example", true},
                                                   {"fe80::1", true},
                                                   {"a:b", true}}) {
        EXPECT_EQ(isLiteralIp(address), literal) << address;
    }
}

// The cached list as the catalog stores and reads it.
TEST(NodeListCache, RoundTripsEveryNodeInOrder) {
    std::vector<ProxyNodePtr> nodes{std::make_shared<const ProxyNode>(fullNode())};
    ProxyNode::Fields ss;
    ss.protocol = ProxyProtocol::shadowsocks;
    ss.address = "2001:db8::1";
    ss.port = 8388;
    nodes.push_back(std::make_shared<const ProxyNode>(ProxyNode(ss)));
    const std::string text = writeNodeListCache(nodes);

    const NodeList read = readNodeListCache(text);
    ASSERT_EQ(read->size(), 2u);
    // The lists hold pointers to different objects, so writing the list again compares both
    // content and order.
    EXPECT_EQ(writeNodeListCache(*read), text);
    EXPECT_NE(readNodeListCache(text), read) << "every read is a new list";
    EXPECT_EQ(writeNodeListCache({}), "[]");
}

TEST(NodeListCache, NodesOfAnUnknownProtocolNeverComeBack) {
    const std::string vmess = R"({"protocol":"vmess","address":"v.example","port":443})";
    // Of the five entries the three in the middle are dropped: one names "unknown", "Trojan" has
    // the wrong case, and one has no protocol. The two identical vmess entries both stay, so
    // reading does not remove duplicates.
    const NodeList read = readNodeListCache(
        "[" + vmess + R"(,{"protocol":"unknown","address":"x.example","port":1},)" +
        R"({"protocol":"Trojan","address":"t.example","port":2},{"address":"n.example"},)" + vmess +
        "]");
    ASSERT_EQ(read->size(), 2u);
    for (const ProxyNodePtr& node : *read) {
        EXPECT_EQ(node->protocol(), ProxyProtocol::vmess);
        EXPECT_EQ(node->address(), "v.example");
    }
}

TEST(NodeListCache, AnythingElseThanAnArrayOfGoodNodesReadsAsEmpty) {
    const std::string good = R"({"protocol":"trojan","address":"t.example","port":443})";
    // The good entry shows that one malformed neighbour discards the whole list, whereas an entry
    // of unknown protocol is merely skipped. A null entry or a stray closing bracket has the same
    // effect.
    for (const std::string& text :
         {std::string(), std::string("not json"), std::string("{}"), std::string("[1]"),
          "[" + good + R"(,{"protocol":"trojan","port":"443"}])", "[" + good + ",null]",
          "[" + good + "]]"}) {
        const NodeList read = readNodeListCache(text);
        // Even failed input yields a list object, so callers can dereference the result without a
        // null check.
        ASSERT_NE(read, nullptr);
        EXPECT_TRUE(read->empty()) << text;
    }
}

}  // namespace
}  // namespace zorv::subscription
