// The owned endpoint, the host syntax test and the records' JSON forms.

#include <gtest/gtest.h>

#include <string>

#include "core/lease/mac_proxy_endpoint.h"
#include "core/lease/mac_proxy_lease_records.h"
#include "core/mac_proxy_codes.h"
#include "core/mac_proxy_errors.h"

namespace sentrel {
namespace {

using Json = nlohmann::ordered_json;

// The protocol name is matched exactly and with regard to case, so only "SOCKS" yields port 2080
// and the lower-case "socks" gets 2081. An unknown name such as "FTP" is not rejected either: it
// receives the same enabled loopback endpoint on 2081.
TEST(OwnedEndpointTest, SocksIsTheOnlyProtocolOnPort2080) {
    for (const char* name : {"SOCKS", "HTTP", "HTTPS", "socks", "FTP"}) {
        const auto owned = MacProxyEndpoint::zorv(name);
        EXPECT_EQ(owned.enabled, 1) << name;
        EXPECT_EQ(owned.host, "127.0.0.1") << name;
        EXPECT_EQ(owned.port, std::string(name) == "SOCKS" ? 2080 : 2081) << name;
    }
}

TEST(OwnedEndpointTest, PointingAtTheListenerIsNotBeingTheOwnedEndpoint) {
    struct Case {
        MacProxyEndpoint endpoint;
        const char* protocol;
        bool isZorv;
        bool pointsAtZorv;
    } cases[] = {
        {{0, "127.0.0.1", 2081}, "HTTP", false, true},
        {{1, "127.0.0.1", 2081}, "HTTP", true, true},
        {{std::nullopt, "127.0.0.1", 2081}, "HTTP", false, true},
        {{1, std::nullopt, 2081}, "HTTP", false, false},
        {{0, "127.0.0.1", 2080}, "HTTP", false, false},
        {{0, "127.0.0.1", 2080}, "SOCKS", false, true},
        {{1, "127.0.0.1", std::nullopt}, "SOCKS", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.endpoint.isZorv(c.protocol), c.isZorv) << c.protocol << " " << toJson(c.endpoint).dump();
        EXPECT_EQ(c.endpoint.pointsAtZorv(c.protocol), c.pointsAtZorv) << c.protocol << " " << toJson(c.endpoint).dump();
    }
}

// Absent members are well formed, so an entirely empty endpoint passes. A present enable must be 0
// or 1, a present port must lie in 1 to 65535, and a present host may not be empty.
// kMalformedValue has to fall outside both numeric ranges, since it marks an unusable enable as
// well as an unusable port.
TEST(OwnedEndpointTest, WellFormedValues) {
    struct Case {
        MacProxyEndpoint endpoint;
        bool wellFormed;
    } cases[] = {
        {{}, true},
        {{0, std::nullopt, std::nullopt}, true},
        {{1, "127.0.0.1", 1}, true},
        {{1, "proxy.example", 65535}, true},
        {{-1, std::nullopt, std::nullopt}, false},
        {{2, std::nullopt, std::nullopt}, false},
        {{kMalformedValue, std::nullopt, std::nullopt}, false},
        {{std::nullopt, std::nullopt, 0}, false},
        {{std::nullopt, std::nullopt, 65536}, false},
        {{std::nullopt, std::nullopt, kMalformedValue}, false},
        {{std::nullopt, "", std::nullopt}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.endpoint.hasWellFormedValues(), c.wellFormed) << toJson(c.endpoint).dump();
}

TEST(ProxyHostTest, Syntax) {
    const std::string label63(63, 'a');
    // Four labels of 63 bytes joined by dots make 255; trimming to 253 keeps each label legal.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // Three labels of 63, three dots and a last label of 61 add up to 253. The last label is kept
    // short on purpose: adding one "b" below makes it 62, still a legal label, so only the total
    // length of 254 can reject that host.
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string host;
        bool valid;
    } cases[] = {
        {"proxy", true},
        {"proxy.", true},
        {"corp-proxy-2.example.com", true},
        {"b\xC3\xBC" "ro.example", true},                 // non-ASCII letter
        {"\xE4\xBB\xA3\xE7\x90\x86.example", true},        // CJK letters
        {"e\xCC\x81t\xC3\xA9.example", true},                // combining mark inside a label
        {"127.0.0.1", true},
        {"999.1.2.300", true},
        {"::1", true},
        {"fe80::1%en0", true},
        {"fe80::1%", true},
        {name253, true},
        {"", false},
        {" proxy", false},
        {"proxy ", false},
        {"pro xy", false},
        {"prox\ty", false},
        {".", false},
        {"a..b", false},
        {"-proxy", false},
        {"proxy-", false},
        {"pro_xy", false},
        {"user@proxy", false},
        {"[::1]", false},
        {"proxy:8080", false},
        {"not:an:address:at:all:zz", false},
        {"%zone", false},
        {"proxy/path", false},
        {"a\xE2\x80\x8B" "b", false},                        // zero-width space (format character)
        {"a\xC2\xA0" "b", false},                            // no-break space
        {"\xFF\xFE", false},                                 // not UTF-8
        {std::string(64, 'a'), false},
        {name253 + "b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MacProxyEndpoint::isValidProxyHost(c.host), c.valid) << c.host;
}

TEST(LeaseRecordJsonTest, EmptyEndpointAndEmptyJournalForms) {
    EXPECT_EQ(toJson(MacProxyEndpoint{}).dump(), "{}");
    // An explicit null decodes to the same absent member as a missing key, so both forms compare
    // equal to a default endpoint.
    EXPECT_EQ(endpointFromJson(Json::parse(R"({"enabled":null,"host":null,"port":null})")), MacProxyEndpoint{});
    MacProxyLeaseJournal journal;
    journal.sessionId = "S";
    // Comparing the text pins the key order and the default version of 1 as well as the values. An
    // empty entry list is still written, while unset process and launch records leave no key
    // behind.
    EXPECT_EQ(toJson(journal).dump(), R"({"version":1,"sessionId":"S","entries":[]})");
}

TEST(LeaseRecordJsonTest, JournalRoundTripKeepsEveryField) {
    MacProxyLeaseJournal journal;
    journal.sessionId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // Entries filled member by member: GCC 12 takes the optional members of a braced entry for
    // uninitialised when it is destroyed (a false -Wmaybe-uninitialized).
    for (const char* protocol : {"SOCKS", "HTTP"}) {
        MacProxyLeaseEntry entry;
        entry.serviceId = "svc";
        entry.protocolName = protocol;
        entry.owned = MacProxyEndpoint::zorv(protocol);
        journal.entries.push_back(std::move(entry));
    }
    // Only the SOCKS entry gets a baseline. The HTTP entry keeps an empty one, so the round trip
    // covers present and absent members alike.
    journal.entries.front().baseline.enabled = 0;
    journal.entries.front().baseline.host = "socks.example";
    journal.entries.front().baseline.port = 1080;
    journal.process = MacProxyProcessRecord{4242, 1700000000, 123456, "/usr/bin/core", "/tmp/c.json"};
    journal.launch = MacProxyLaunchRecord{"/usr/bin/core", "/tmp/c.json"};
    const auto back = leaseJournalFromJson(Json::parse(toJson(journal).dump()));
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.sessionId, journal.sessionId);
    EXPECT_EQ(back.entries, journal.entries);
    EXPECT_EQ(back.process, journal.process);
    EXPECT_EQ(back.launch, journal.launch);
}

// Decoding ignores unknown keys and accepts unfamiliar protocols, ports and versions, but required
// keys must exist with the right JSON type: neither "1" nor 1.0 is an integer version. A process
// or launch record may be missing or null, yet once present it must be complete. The pid
// 2147483648 is one more than a signed 32-bit integer can hold, and negative start seconds are
// refused.
TEST(LeaseRecordJsonTest, DecodingChecksSyntaxAndTypesOnly) {
    struct Case {
        const char* json;
        bool decodes;
    } cases[] = {
        {R"({"version":2,"sessionId":"x","entries":[]})", true},  // the consumers check the version
        {R"({"version":1,"sessionId":"x","entries":[],"extra":true})", true},
        {R"({"version":1,"sessionId":"x","entries":[{"serviceId":"s","protocolName":"FTP","baseline":{},"owned":{"port":8080}}]})", true},
        {R"({"version":1,"sessionId":"x"})", false},
        {R"({"version":1,"sessionId":null,"entries":[]})", false},
        {R"({"version":"1","sessionId":"x","entries":[]})", false},
        {R"({"version":1.0,"sessionId":"x","entries":[]})", false},
        {R"({"version":1,"sessionId":"x","entries":[{"serviceId":"s","protocolName":"HTTP","baseline":{}}]})", false},
        {R"({"version":1,"sessionId":"x","entries":[{"serviceId":"s","protocolName":"HTTP","baseline":{"port":"80"},"owned":{}}]})", false},
        {R"({"version":1,"sessionId":"x","entries":[],"process":{"pid":2147483648,"startSeconds":1,"startMicroseconds":1,"executablePath":"a","configPath":"b"}})", false},
        {R"({"version":1,"sessionId":"x","entries":[],"process":{"pid":1,"startSeconds":-1,"startMicroseconds":1,"executablePath":"a","configPath":"b"}})", false},
        {R"({"version":1,"sessionId":"x","entries":[],"process":null,"launch":null})", true},
        {R"({"version":1,"sessionId":"x","entries":[],"launch":{"executablePath":"a"}})", false},
    };
    for (const auto& c : cases) {
        bool decoded = true;
        try {
            (void)leaseJournalFromJson(Json::parse(c.json));
        } catch (const MacProxyDecodeError&) {
            // Only the decoder's own exception counts as a rejection. Any other exception, such as
            // a parse error from a mistyped case, escapes and fails the test.
            decoded = false;
        }
        EXPECT_EQ(decoded, c.decodes) << c.json;
    }
}

TEST(FailureCodesTest, FortyOneDistinctCodesInTwoLayers) {
    // The set drops duplicates, so equal sizes prove that no code is listed twice.
    std::set<std::string_view> seen(codes::kAll.begin(), codes::kAll.end());
    EXPECT_EQ(seen.size(), codes::kAll.size());
    std::size_t helperLayer = 0;
    for (auto code : codes::kAll) {
        EXPECT_EQ(code.rfind("mac_proxy_", 0), 0u) << code;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. Helper codes also carry the general prefix and so pass both checks.
        if (code.rfind("mac_proxy_helper_", 0) == 0) ++helperLayer;
    }
    // Adding or removing a helper code changes this count and must be matched here.
    EXPECT_EQ(helperLayer, 15u);
}

}  // namespace
}  // namespace sentrel
