#include "client/features/subscription/repositories/subscription_repository.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "platform/json/json_parse.h"
#include "platform/json/json_write.h"

namespace zorv::subscription {
namespace {

using json::Value;
using namespace std::string_literals;

enum class B64 { standard, urlSafeUnpadded };

std::string base64(std::string_view bytes, B64 form = B64::standard) {
    const char* alphabet = form == B64::standard
                               ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (left == 2) out += alphabet[(n >> 6) & 63];
        if (form == B64::standard) out.append(3 - left, '=');
    }
    return out;
}

std::string vmess(const std::string& jsonText) {
    return "vmess://" + base64(jsonText);
}

// The cache form of a node that has only the given fields: every other key holds what a node
// made without it holds (null, false, empty text, port 0). Comparing whole cache forms checks
// that the parser sets nothing it should not.
std::string expectedForm(const std::string& patch) {
    Value form = ProxyNode(ProxyNode::Fields{}).toJson();
    const Value fields = json::parse(patch, 1 << 16);
    for (const auto& [key, value] : fields.items()) {
        EXPECT_TRUE(form.contains(key)) << "no such field: " << key;
        form[key] = value;
    }
    return json::writeCompact(form);
}

const std::string kSsCredentials = base64("aes-256-gcm:pa:ss@wor>>>?\?\?!", B64::urlSafeUnpadded);
const std::string kSsLine = "ss://" + kSsCredentials + "@198.51.100.7:8388#Plain";
const std::string kSsNode =
    R"({"protocol":"shadowsocks","label":"Plain","address":"198.51.100.7","port":8388,)"
    R"("method":"aes-256-gcm","password":"pa:ss@wor>>>???!"})";
const std::string kTrojanLine = "trojan://secret@t.example:443#T1";
const std::string kTrojanNode =
    R"({"protocol":"trojan","label":"T1","address":"t.example","port":443,"password":"secret",)"
    R"("network":"tcp","tls":true})";

struct LinkCase {
    const char* name;
    std::string body;
    std::vector<std::string> expected;  // field patches, one per node, in order
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class ShareLinks : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ShareLinks, YieldExactlyTheExpectedNodes) {
    const NodeList nodes = SubscriptionRepository::parse(GetParam().body);
    ASSERT_NE(nodes, nullptr);
    std::vector<std::string> actual;
    for (const ProxyNodePtr& node : *nodes) {
        actual.push_back(json::writeCompact(node->toJson()));
        EXPECT_FALSE(node->isIpv6Variant());
        EXPECT_FALSE(node->isSecureDnsPseudoNode());
    }
    std::vector<std::string> expected;
    for (const std::string& patch : GetParam().expected) expected.push_back(expectedForm(patch));
    EXPECT_EQ(actual, expected);
}

// The lines joined with line feeds.
std::string lines(std::initializer_list<std::string> each) {
    std::string out;
    for (const std::string& line : each) out += (out.empty() ? "" : "\n") + line;
    return out;
}

std::vector<LinkCase> linkCases() {
    const std::string vmessFull =
        vmess(R"({"v":"2","ps":"VM 1","add":"vm.example","port":443,)"
              R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","net":"ws","type":"none",)"
              R"("host":"cdn.example","path":"/ray","tls":"tls","sni":"sni.example","fp":"chrome",)"
              R"("alpn":"h2,http/1.1","v6_ip":"2001:db8::9","overage_only":true})");
    const std::string vmessFullNode =
        R"({"protocol":"vmess","label":"VM 1","address":"vm.example","port":443,)"
        R"("uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"network":"ws",)"
        R"("path":"/ray","host":"cdn.example","tls":true,"sni":"sni.example","fingerprint":"chrome",)"
        R"("alpn":"h2,http/1.1","v6Ip":"2001:db8::9","overageOnly":true})";
    // A vmess link to v.example with more members, and the node it gives with more fields.
    const auto vm = [](const std::string& members) {
        return vmess(R"({"add":"v.example")" + members + "}");
    };
    const auto vmNode = [](const std::string& fields) {
        return R"({"protocol":"vmess","address":"v.example","network":"tcp","alterId":0)" + fields +
               "}";
    };
    const std::string& cred = kSsCredentials;
    const std::string ssNode =
        R"("address":"h.example","port":1,"method":"aes-256-gcm","password":"pa:ss@wor>>>???!"})";

    return {
        // Body forms.
        {"EmptyBody", "", {}},
        {"BlankBody", " \r\n\t\n", {}},
        {"Base64BodyWithSurroundingBlanks",
         "\n  " + base64(kSsLine + "\n" + kTrojanLine + "\n") + "  \r\n",
         {kSsNode, kTrojanNode}},
        {"UnpaddedUrlSafeBase64Body",
         base64(lines({kSsLine, "", kTrojanLine, "?\?>>"}), B64::urlSafeUnpadded),
         {kSsNode, kTrojanNode}},
        {"PlainTextWithCrLf", kSsLine + "\r\n\r\n" + kTrojanLine + "\r\n", {kSsNode, kTrojanNode}},
        {"PlainTextWithByteOrderMarkAndNoBreakSpaces",
         "\xEF\xBB\xBF" + kSsLine + "\xC2\xA0\n\xE3\x80\x80" + kTrojanLine,
         {kSsNode, kTrojanNode}},
        {"Base64WithLineBreaksInsideIsPlainText",
         [] {
             const std::string encoded = base64(kSsLine + "\n" + kTrojanLine);
             return encoded.substr(0, 8) + "\n" + encoded.substr(8);
         }(),
         {}},
        {"Base64LengthRemainderOneIsPlainText", base64(kSsLine) + "QUJDQ", {}},
        {"Base64OfInvalidUtf8IsPlainText", base64(lines({kSsLine, "\xFF", kTrojanLine})), {}},
        {"MalformedLinesAreSkippedWithoutBreakingOthers",
         lines({"ss://not base64@h:1", kSsLine, "vless://u@h:abc", "vmess://%%%", kTrojanLine,
                "http://example.com", "\xFF\xFEss://x", ""}),
         {kSsNode, kTrojanNode}},
        {"OtherSchemesAndLetterCaseAreDropped",
         lines({"SS://" + cred + "@h.example:1", "ssr://abc", "hysteria2://p@h:443",
                "VLESS://u@h:443", "Trojan://p@h:443", "vmess:/" + base64("{}")}),
         {}},

        // Shadowsocks.
        {"ShadowsocksSip002WithPercentEncodedName",
         "ss://" + base64("chacha20-ietf-poly1305:pw") +
             "@ss.Example.com:443#Tokyo%20%F0%9F%87%AF%F0%9F%87%B5+1",
         {R"({"protocol":"shadowsocks","label":"Tokyo 🇯🇵+1","address":"ss.Example.com",)"
          R"("port":443,"method":"chacha20-ietf-poly1305","password":"pw"})"}},
        {"ShadowsocksSip002WithPluginIsDropped",
         lines({"ss://" + cred + "@198.51.100.7:8388/?plugin=obfs-local%3Bobfs%3Dhttp#P",
                "ss://" + cred + "@198.51.100.7:8388?plugin=v2ray-plugin#P"}),
         {}},
        {"ShadowsocksLegacyWholeBase64",
         lines({"ss://" + base64("rc4-md5:p@ss:w@legacy.example:8080") + "#Old",
                "ss://" + base64("aes-128-gcm:k@[2001:db8::3]:9000", B64::urlSafeUnpadded)}),
         {R"({"protocol":"shadowsocks","label":"Old","address":"legacy.example","port":8080,)"
          R"("method":"rc4-md5","password":"p@ss:w"})",
          R"({"protocol":"shadowsocks","label":"2001:db8::3:9000","address":"2001:db8::3",)"
          R"("port":9000,"method":"aes-128-gcm","password":"k"})"}},
        {"ShadowsocksIpv6AndEmptyNameGetHostPortLabel",
         lines({"ss://" + cred + "@[2001:db8::1]:8388#", "ss://" + cred + "@h.example:1"}),
         {R"({"protocol":"shadowsocks","label":"2001:db8::1:8388","address":"2001:db8::1",)"
          R"("port":8388,"method":"aes-256-gcm","password":"pa:ss@wor>>>???!"})",
          R"({"protocol":"shadowsocks","label":"h.example:1",)" + ssNode}},
        {"ShadowsocksRawUtf8Name",
         "ss://" + cred + "@h.example:1#香港 01 | IPLC",
         {R"({"protocol":"shadowsocks","label":"香港 01 | IPLC",)" + ssNode}},
        {"ShadowsocksBrokenPiecesAreDropped",
         lines({
             "ss://" + cred + "@h.example:1#%E0%A4",                // cut UTF-8 sequence
             "ss://" + cred + "@h.example:1#100%",                  // broken escape
             "ss://" + base64("no-colon") + "@h.example:1",         // credentials
             "ss://" + base64("aes-128-gcm:pw-h.example:1"),        // no "@" inside
             "ss://" + cred + "@h.example",                         // no port
             "ss://" + cred + "@h.example:80a",                     // port text
             "ss://" + cred + "@[2001:db8::1]",                     // bracket, no port
             "ss://" + cred + "@[2001:db8::1:8388",                 // no "]"
             "ss://QUJDR@h.example:1",                              // length remainder one
             "ss://" + base64("aes-128-gcm:pw") + "=@h.example:1",  // padding overrun
             "ss://YWVzLTEyOC1nY206cHd=@h.example:1",               // bits after the end
         }),
         {}},

        // Vmess.
        {"VmessEveryMember", vmessFull, {vmessFullNode}},
        {"VmessPortAndAlterIdForms",
         lines({vm(R"(,"port":"8443","aid":"64","ps":"text port")"),
                vm(R"(,"port":"abc","aid":1.0,"ps":"bad port")"),
                vm(R"(,"port":8443.0,"aid":"x","ps":"decimal port")"),
                vm(R"(,"port":-1,"aid":null,"ps":"negative port")"),
                vm(R"(,"port":18446744073709551615,"ps":"huge port")")}),
         {vmNode(R"(,"port":8443,"alterId":64,"label":"text port")"),
          vmNode(R"(,"port":443,"label":"bad port")"),
          vmNode(R"(,"port":443,"label":"decimal port")"),
          vmNode(R"(,"port":-1,"label":"negative port")"),
          vmNode(R"(,"port":443,"label":"huge port")")}},
        {"VmessLabels",
         lines({vm(R"(,"port":10086)"), vm(R"(,"ps":"")"), vm(R"(,"ps":null)")}),
         {vmNode(R"(,"port":10086,"label":"v.example:10086")"), vmNode(R"(,"port":443,"label":"")"),
          vmNode(R"(,"port":443,"label":"v.example:443")")}},
        {"VmessTlsAndOverageFlags",
         lines({vm(R"(,"ps":"a","tls":"TLS","overage_only":1)"),
                vm(R"(,"ps":"b","tls":"","overage_only":"1")"),
                vm(R"(,"ps":"c","overage_only":"true")"), vm(R"(,"ps":"d","overage_only":"TRUE")"),
                vm(R"(,"ps":"e","overage_only":2)"), vm(R"(,"ps":"f","overage_only":false)")}),
         {vmNode(R"(,"port":443,"label":"a","overageOnly":true)"),
          vmNode(R"(,"port":443,"label":"b","overageOnly":true)"),
          vmNode(R"(,"port":443,"label":"c","overageOnly":true)"),
          vmNode(R"(,"port":443,"label":"d")"), vmNode(R"(,"port":443,"label":"e")"),
          vmNode(R"(,"port":443,"label":"f")")}},
        {"VmessUnpaddedPayload",
         "vmess://" + base64(R"({"add":"v.example","ps":"u"})", B64::urlSafeUnpadded),
         {vmNode(R"(,"port":443,"label":"u")")}},
        {"VmessWrongMemberTypesAndShapesAreDropped",
         lines({vmess(R"({"add":5})"), vm(R"(,"net":1)"), vm(R"(,"tls":true)"),
                vm(R"(,"id":["x"])"), vmess(R"(["add"])"), vmess(R"({"add":"x",})"),
                "vmess://" + base64(R"({"add":"x"})") + "=="}),
         {}},

        // Vless.
        {"VlessRealityOverGrpc",
         "vless://0f8e4a2c-1d3b-4c5a-9e7f-112233445566@Reality.EXAMPLE:443?encryption=none"
         "&security=reality&type=grpc&serviceName=grpc-svc&sni=www.example.com&fp=chrome"
         "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2"
         "&flow=xtls-rprx-vision&alpn=h2&host=h.example&v6_ip=2001:db8::7&overage_only=1"
         "#%E6%97%A5%E6%9C%AC%20Reality",
         {R"({"protocol":"vless","label":"日本 Reality","address":"reality.example","port":443,)"
          R"("uuid":"0f8e4a2c-1d3b-4c5a-9e7f-112233445566","network":"grpc","path":"grpc-svc",)"
          R"("host":"h.example","tls":true,"flow":"xtls-rprx-vision","sni":"www.example.com",)"
          R"("fingerprint":"chrome","alpn":"h2","reality":true,)"
          R"("realityPublicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc",)"
          R"("realityShortId":"6ba85179e30d4fc2","v6Ip":"2001:db8::7","overageOnly":true})"}},
        {"VlessSecurityTransportAndPathRules",
         lines(
             {"vless://u@a.example:443?security=tls&type=ws&path=%2Fws%3Fed%3D2048&serviceName=s#a",
              "vless://u@a.example:443?security=none&overage_only=true#b",
              "vless://u@a.example:443?security=TLS&overage_only=TRUE&path=&type=#c",
              "vless://u@a.example:/?flow=#d"}),
         {R"({"protocol":"vless","label":"a","address":"a.example","port":443,"uuid":"u",)"
          R"("network":"ws","path":"/ws?ed=2048","tls":true})",
          R"({"protocol":"vless","label":"b","address":"a.example","port":443,"uuid":"u",)"
          R"("network":"tcp","overageOnly":true})",
          R"({"protocol":"vless","label":"c","address":"a.example","port":443,"uuid":"u",)"
          R"("network":"","path":""})",
          R"({"protocol":"vless","label":"d","address":"a.example","port":0,"uuid":"u",)"
          R"("network":"tcp","flow":""})"}},
        {"VlessIpv6LiteralAndEmptyFragment",
         lines({"vless://u@[2001:DB8::2]:443?type=tcp#", "vless://[::ffff:192.0.2.1]:8443"}),
         {R"({"protocol":"vless","label":"2001:db8::2:443","address":"2001:db8::2","port":443,)"
          R"("uuid":"u","network":"tcp"})",
          R"({"protocol":"vless","label":"::ffff:192.0.2.1:8443","address":"::ffff:192.0.2.1",)"
          R"("port":8443,"uuid":"","network":"tcp"})"}},
        {"VlessRawUtf8EmojiAndBlanksInNameAndQuery",
         "vless://u@a.example:443?sni=a b.example&host=x+y%2Bz&path=/路径"
         "#🇭🇰 Hong Kong | 01 [VIP] #2",
         {R"({"protocol":"vless","label":"🇭🇰 Hong Kong | 01 [VIP] #2","address":"a.example",)"
          R"("port":443,"uuid":"u","network":"tcp","path":"/路径","host":"x y+z",)"
          R"("sni":"a b.example"})"}},
        {"VlessOutsideTheGrammarIsDropped",
         lines({
             "vless://u@a.example:abc#port",
             "vless://u@a b.example:443#blank-in-host",
             "vless://u@a.example:443/p q#blank-in-path",
             "vless://u@a.example:443#bad%zz",
             "vless://u@a.example:443#cut%E6%97",
             "vless://u@a.example:443?sni=%G1#bad-query",
             "vless://u@a.example:443#tab\there",
             "vless://u@[2001:db8::zz]:443#bad-literal",
             "vless://u@[fe80::1%25eth0]:443#zone",
             "vless://u@[2001:db8::1]x443#after-bracket",
             "vless://u@h@a.example:443#two-at",
             "vless://u{x}@a.example:443#user-info",
             "vless://u@a.example:99999999999999999999#huge-port",
             "vless://u@例え.example:443#raw-host",
         }),
         {}},

        // A host holding a NUL or another control byte names no server: the whole line goes,
        // in every scheme and however the host is written, and the other lines still count.
        {"ControlBytesInAHostDropTheLine",
         lines({
             "vless://u@[::1\0zzz]:443#n"s,
             "trojan://p@[2001:db8::1\0]:443#n"s,
             "ss://" + kSsCredentials + "@[::1\0zz]:8388#n",
             "ss://" + kSsCredentials + "@a.example\x01:8388#n",
             "ss://" + base64("aes-256-gcm:pw@a\0.example:8388"s),
             vmess(R"({"add":"a.example\u0000b","port":443,"id":"u"})"),
             vmess(R"({"add":"a\texample","port":443,"id":"u"})"),
             vmess(R"({"add":"a.example\u007f","port":443,"id":"u"})"),
             kTrojanLine,
         }),
         {kTrojanNode}},

        // Trojan.
        {"TrojanWithAndWithoutPort",
         lines({"trojan://pa%40ss@T.Example:443?security=none&type=ws&path=%2Fws&host=cdn.example"
                "&sni=s.example&fp=firefox&alpn=http%2F1.1&flow=x&pbk=k&sid=1&overage_only=1"
                "&v6_ip=2001:db8::8&serviceName=svc#Trojan%20WS",
                "trojan://pw@t.example"}),
         {R"({"protocol":"trojan","label":"Trojan WS","address":"t.example","port":443,)"
          R"("password":"pa%40ss","network":"ws","path":"/ws","host":"cdn.example","tls":true,)"
          R"("sni":"s.example","fingerprint":"firefox","alpn":"http/1.1","v6Ip":"2001:db8::8"})",
          R"({"protocol":"trojan","label":"t.example:0","address":"t.example","port":0,)"
          R"("password":"pw","network":"tcp","tls":true})"}},
        {"TrojanIpv6AndEmptyUserInfo",
         "trojan://@[2001:db8::4]:443#v6 node",
         {R"({"protocol":"trojan","label":"v6 node","address":"2001:db8::4","port":443,)"
          R"("password":"","network":"tcp","tls":true})"}},
    };
}

INSTANTIATE_TEST_SUITE_P(Subscriptions, ShareLinks, ::testing::ValuesIn(linkCases()),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SubscriptionRepositoryParse, EveryCallGivesANewListOfNewNodes) {
    const NodeList first = SubscriptionRepository::parse(kSsLine);
    const NodeList second = SubscriptionRepository::parse(kSsLine);
    ASSERT_EQ(first->size(), 1u);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_NE(first, second);
    EXPECT_NE(first->front(), second->front());
}

// A list long enough to be read in several runs side by side gives what its lines give one by
// one, in line order, whether it came as base64 or as plain text; nothing is lost or doubled
// where one run ends and the next begins, and a node outlives its list.
TEST(SubscriptionRepositoryParse, LongListsGiveTheNodesOfTheirLinesInOrder) {
    std::vector<std::string> each;
    for (int i = 0; i < 9000; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 7) {
            case 0: each.push_back("trojan://pw" + n + "@t" + n + ".example:443#T" + n); break;
            case 1: each.push_back("ss://" + kSsCredentials + "@198.51.100." + std::to_string(i % 250) + ":" + n); break;
            case 2: each.push_back(""); break;
            case 3: each.push_back("vless://id-" + n + "@v.example:" + n + "?type=ws&path=%2F" + n + "\r"); break;
            case 4: each.push_back("http://not-a-node/" + n); break;
            case 5: each.push_back(vmess(R"({"add":"vm.example","port":")" + n + R"(","ps":"V )" + n + R"("})")); break;
            default: each.push_back("trojan://broken" + n); break;
        }
    }
    std::string text;
    for (const std::string& line : each) text += line + "\n";

    std::vector<std::string> expected;
    for (const std::string& line : each) {
        const NodeList alone = SubscriptionRepository::parse(line);
        for (const ProxyNodePtr& node : *alone) {
            expected.push_back(json::writeCompact(node->toJson()));
        }
    }
    ASSERT_GT(expected.size(), 5000u);

    // Plain text with one line that is not UTF-8: only that line is dropped.
    const std::string notUtf8 = "trojan://pw@bad.example:443#\xC3\x28";
    const std::size_t middle = text.find('\n', text.size() / 2) + 1;
    const std::string plain = text.substr(0, middle) + notUtf8 + "\n" + text.substr(middle);
    for (const std::string& body : {base64(text), text, plain}) {
        ProxyNodePtr last;
        std::vector<std::string> actual;
        {
            const NodeList nodes = SubscriptionRepository::parse(body);
            for (const ProxyNodePtr& node : *nodes) actual.push_back(json::writeCompact(node->toJson()));
            last = nodes->back();
        }
        EXPECT_EQ(actual, expected);
        EXPECT_EQ(json::writeCompact(last->toJson()), expected.back());
    }

    // Base64 of a text that is not UTF-8 as a whole, or with one character outside the
    // alphabets deep inside: not a decoded body, so the body is read as received, one line
    // that is no link.
    std::string badCharacter = base64(text);
    badCharacter[badCharacter.size() * 2 / 3] = '*';
    for (const std::string& body : {base64(plain), badCharacter}) {
        EXPECT_TRUE(SubscriptionRepository::parse(body)->empty());
    }
}

}  // namespace
}  // namespace zorv::subscription
