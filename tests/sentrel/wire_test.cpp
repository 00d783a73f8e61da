// The request codec, the reply and status forms and the product constants.

#include <gtest/gtest.h>

#include <string>

#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"
#include "core/transport/mac_proxy_helper_wire.h"
#include "core/transport/program_information.h"

namespace sentrel {
namespace {

// Pins the JSON exchanged with the helper down to key order and exact size, along with the product
// strings that must agree with the embedded property lists. Requests are checked through
// decodeFailure, which turns a decode into an error code that a table can compare. Replies and
// peers are checked by exact text, by a round trip, or both. The tests share only this constant,
// so they can run in any order. Its upper-case, dashed form matters: the decoding table expects
// the same UUID to be refused in lower case, without dashes or in braces.
const std::string kSession = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// An empty result means the request was accepted. Only the transport error is caught, so any other
// exception type escapes and fails the calling test.
std::string decodeFailure(const std::string& data) {
    try {
        (void)MacProxyHelperWire::decode(data);
        return "";
    } catch (const MacProxyHelperTransportError& e) {
        return e.code();
    }
}

// A session is required for acquire and refused for status, action names are case-sensitive, and
// the version must be the number 1, not the string "1". An unknown key such as "extra" is
// tolerated.
TEST(WireTest, RequestDecodingTable) {
    struct Case {
        std::string json;
        bool valid;
    } cases[] = {
        {R"({"version":1,"action":"status"})", true},
        {R"({"version":1,"action":"status","sessionId":")" + kSession + R"("})", false},
        {R"({"version":2,"action":"status"})", false},
        {R"({"version":1,"action":"Status"})", false},
        {R"({"version":1,"action":"stop","sessionId":")" + kSession + R"("})", false},
        {R"({"version":1,"action":"acquire","sessionId":")" + kSession + R"("})", true},
        {R"({"version":1,"action":"restore","sessionId":")" + kSession + R"("})", true},
        {R"({"version":1,"action":"release","sessionId":")" + kSession + R"(","extra":[1]})", true},
        {R"({"version":1,"action":"acquire"})", false},
        {R"({"version":1,"action":"acquire","sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e"})", false},
        {R"({"version":1,"action":"acquire","sessionId":"0F8FAD5BD9CB469FA16570867728950E"})", false},
        {R"({"version":1,"action":"acquire","sessionId":"{0F8FAD5B-D9CB-469F-A165-70867728950E}"})", false},
        {R"({"version":"1","action":"status"})", false},
        {R"({"action":"status"})", false},
        {R"([1,2])", false},
        {R"(not json)", false},
        // The parser stops at a raw NUL: what follows it must not be ignored.
        {std::string(R"({"version":1,"action":"status"})") + '\0' + R"({"action":"release"})", false},
        {std::string(R"({"version":1,"action":"status"})") + '\0', false},
    };
    for (const auto& c : cases) {
        // Streaming the JSON names the failing row, since all rows share this one expectation.
        EXPECT_EQ(decodeFailure(c.json), c.valid ? "" : std::string(codes::kHelperInvalidRequest)) << c.json;
    }
}

// The limit is inclusive and counts the whole request, not just the padding. Head and tail take 38
// + 2 bytes, so 65496 padding characters give exactly 65536.
TEST(WireTest, PayloadSizeBound) {
    const std::string head = R"({"version":1,"action":"status","pad":")";
    const std::string tail = R"("})";
    const std::string exact = head + std::string(65536 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(exact.size(), 65536u);
    EXPECT_EQ(decodeFailure(exact), "");
    // One more padding byte is the only difference from the accepted request, so a refusal here
    // can only come from the size.
    const std::string over = head + std::string(65537 - head.size() - tail.size(), 'x') + tail;
    EXPECT_EQ(decodeFailure(over), codes::kHelperInvalidRequest);
    EXPECT_EQ(decodeFailure(""), codes::kHelperInvalidRequest);
}

// Encoding applies the same session rule as decoding, so a malformed request throws at the sender
// before it is ever sent.
TEST(WireTest, EncodingRefusesInvalidRequests) {
    EXPECT_EQ(MacProxyHelperWire::encode({"status", std::nullopt}), R"({"version":1,"action":"status"})");
    EXPECT_EQ(MacProxyHelperWire::decode(MacProxyHelperWire::encode({"acquire", kSession})).sessionId, kSession);
    EXPECT_THROW((void)MacProxyHelperWire::encode({"acquire", std::nullopt}), MacProxyHelperTransportError);
    EXPECT_THROW((void)MacProxyHelperWire::encode({"status", kSession}), MacProxyHelperTransportError);
}

TEST(WireTest, ReplyFormsLeaveOutAbsentKeysButNeverTheStatus) {
    MacProxyHelperReply ok;
    ok.status.state = "idle";
    // Unset optional fields produce no key at all, not null, while an empty entries list is still
    // written as [].
    EXPECT_EQ(MacProxyHelperWire::encodeReply(ok),
              R"({"version":1,"helperVersion":4,"success":true,"status":{"state":"idle","cleanupPending":false,"entries":[]}})");

    // Fills the optional fields left out above, so the round trip shows that none is lost in
    // either direction.
    MacProxyHelperReply refused;
    refused.success = false;
    refused.errorCode = std::string(codes::kOwnerBusy);
    refused.status.state = "active";
    refused.status.sessionId = kSession;
    refused.status.ownerUID = 501;
    refused.status.entries.push_back({"svc", "HTTP", {}, MacProxyEndpoint::zorv("HTTP")});
    refused.status.reasonCode = std::string(codes::kRestoreFailed);
    const auto back = MacProxyHelperWire::decodeReply(MacProxyHelperWire::encodeReply(refused));
    EXPECT_FALSE(back.success);
    EXPECT_EQ(back.errorCode, refused.errorCode);
    EXPECT_EQ(back.status.sessionId, kSession);
    EXPECT_EQ(back.status.ownerUID, 501u);
    EXPECT_EQ(back.status.entries, refused.status.entries);
    EXPECT_EQ(back.status.reasonCode, refused.status.reasonCode);
}

TEST(WireTest, PeerJsonForm) {
    const MacProxyHelperPeer peer{501, 100007, kSession};
    // The comparison is on text, so reordering the keys in toJson breaks it even when the values
    // are unchanged.
    EXPECT_EQ(toJson(peer).dump(), R"({"uid":501,"auditSession":100007,"connectionID":")" + kSession + R"("})");
    EXPECT_EQ(peerFromJson(toJson(peer)), peer);
    // A negative uid must be refused, because converting -1 to an unsigned uid would silently give
    // the largest value.
    EXPECT_THROW((void)peerFromJson(nlohmann::ordered_json::parse(R"({"uid":-1,"auditSession":0,"connectionID":"c"})")),
                 MacProxyDecodeError);
}

TEST(WireTest, RequirementsNameIdentifierAndTeamAndMatchTheProgramInformation) {
    EXPECT_EQ(MacProxyHelperProduct::clientRequirement(),
              R"(anchor apple generic and identifier "com.velmarshnetworks.pellaroApp" and certificate leaf[subject.OU] = "MWQ3R8XJN5")");
    EXPECT_EQ(MacProxyHelperProduct::helperRequirement(),
              R"(anchor apple generic and identifier "com.velmarshnetworks.Sentrel" and certificate leaf[subject.OU] = "MWQ3R8XJN5")");
    EXPECT_EQ(MacProxyHelperProduct::installedExecutable(), "/Library/PrivilegedHelperTools/com.velmarshnetworks.Sentrel");
    const auto info = programInformation();
    // The requirement has to appear character for character in the property list, so changing
    // either one alone fails here.
    EXPECT_NE(info.infoPlist.find("<string>" + MacProxyHelperProduct::clientRequirement() + "</string>"),
              std::string_view::npos);
    // This is the same 4 that the encoded reply carries as helperVersion, so a version change must
    // update both expectations. The match includes the newline and tab, so reformatting the
    // property list also fails it.
    EXPECT_NE(info.infoPlist.find("<key>CFBundleVersion</key>\n\t<string>4</string>"), std::string_view::npos);
    EXPECT_NE(info.launchdPlist.find("<key>ThrottleInterval</key>\n\t<integer>5</integer>"), std::string_view::npos);
}

}  // namespace
}  // namespace sentrel
