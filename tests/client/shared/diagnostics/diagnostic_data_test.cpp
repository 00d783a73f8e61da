// The pure parts of the diagnostics service: the safe-data gate, the reading of native states,
// the environment summary and identifiers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "client/shared/diagnostics/diagnostic_event.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "client/shared/diagnostics/diagnostic_state.h"

namespace zorv::diagnostics {
namespace {

using Json = json::Value;

// One table row: `data` goes to isSafeData and `safe` is the verdict it must give. `name` only
// labels a failure.
struct SafeCase {
    const char* name;
    Json data;
    bool safe;
};

// A map with a single key lets the verdict hang on that key's rule alone. Starting from an object
// keeps a nullptr value as a present key holding null, which is what the "null value" row needs.
Json entry(const char* key, Json value) {
    Json map = Json::object();
    map[key] = std::move(value);
    return map;
}

std::vector<SafeCase> safeCases() {
    // These two sit on either side of the text limit: 256 units pass and 257 fail.
    const std::string text256(256, 'a');
    const std::string text257(257, 'a');
    // 128 characters of U+1F600 are 256 UTF-16 code units; one more is 258.
    std::string emoji128;
    // The four bytes are the UTF-8 form of one character, so 128 rounds give 512 bytes but 256
    // UTF-16 units. A gate that counted bytes would wrongly refuse this text, and one that counted
    // characters would wrongly accept 129 of them, so the two emoji rows pin down the unit of the
    // limit.
    for (int i = 0; i < 128; ++i) emoji128 += "\xF0\x9F\x98\x80";
    // 64 characters is the longest `stage` accepted; the row after it appends one more to reach
    // 65.
    const std::string enum64(64, 'x');
    // Number rows depend on type as well as value: port 443 passes while 443.0 and "443" fail, yet
    // `count` accepts 2.5. At the top of its range, 2^63 - 1 passes and 2^63 fails, both as an
    // unsigned integer and as a double. One bad entry makes the whole map unsafe, however many
    // good ones stand beside it.
    return {
        {"empty map", Json::object(), true},
        {"not a map", Json::array(), false},
        {"unknown key", entry("password", "x"), false},
        {"null value", entry("nodeName", nullptr), false},
        {"empty text", entry("nodeName", ""), false},
        {"256 code units", entry("nodeName", text256), true},
        {"257 code units", entry("nodeName", text257), false},
        {"surrogate pairs at 256 units", entry("nodeName", emoji128), true},
        {"surrogate pairs over 256 units", entry("nodeName", emoji128 + "\xF0\x9F\x98\x80"), false},
        {"tab", entry("nodeName", "a\tb"), false},
        {"DEL", entry("nodeName", "a\x7f"), false},
        {"invalid UTF-8", entry("nodeName", "a\xff"), false},
        {"list value", entry("nodeName", Json::array({"a"})), false},
        {"nested map", entry("nodeName", Json{{"a", "b"}}), false},
        {"port 1", entry("serverPort", 1), true},
        {"port 65535", entry("serverPort", 65535), true},
        {"port 0", entry("serverPort", 0), false},
        {"port 65536", entry("serverPort", 65536), false},
        {"port 443.0", entry("serverPort", 443.0), false},
        {"port as text", entry("serverPort", "443"), false},
        {"count 0", entry("count", 0), true},
        {"count 2.5", entry("count", 2.5), true},
        {"count -1", entry("count", -1), false},
        {"count NaN", entry("count", std::nan("")), false},
        {"count infinity", entry("count", std::numeric_limits<double>::infinity()), false},
        {"count int64 max", entry("count", std::numeric_limits<std::int64_t>::max()), true},
        {"count above int64", entry("count", std::uint64_t{1} << 63), false},
        {"count 2^63 as decimal", entry("count", 9223372036854775808.0), false},
        {"count bool", entry("count", true), false},
        {"flag", entry("cancelled", false), true},
        {"flag as number", entry("cancelled", 0), false},
        {"enum", entry("stage", "vpn.connect:ok-1_a"), true},
        {"enum 64", entry("stage", enum64), true},
        {"enum 65", entry("stage", enum64 + "x"), false},
        {"enum with space", entry("stage", "a b"), false},
        {"identifier with slash", entry("operationId", "a/b"), false},
        {"producer macos_native", entry("producer", "macos_native"), true},
        {"producer other", entry("producer", "linux_native"), false},
        {"host", entry("serverHost", "edge-1.example.net"), true},
        {"host with slash", entry("serverHost", "example.net/x"), false},
        {"host with underscore", entry("serverHost", "a_b.example"), false},
        {"resolved IPv4", entry("resolvedIp", "203.0.113.7"), true},
        {"resolved IPv6", entry("resolvedIp", "2001:db8::1"), true},
        {"resolved host name", entry("resolvedIp", "example.net"), false},
        {"dial endpoint unavailable", entry("actualDialEndpoint", "unavailable"), true},
        {"dial endpoint address", entry("actualDialEndpoint", "1.2.3.4:443"), false},
        {"one bad entry after good ones",
         Json{{"stage", "ok"}, {"count", 1}, {"serverPort", 443.0}}, false},
        {"several good entries",
         Json{{"stage", "ok"}, {"count", 1}, {"serverPort", 443}, {"nodeName", "Tokyo 2"}}, true},
    };
}

// EXPECT rather than ASSERT lets the loop go on after a wrong verdict, so one run reports each
// failing row by name.
TEST(DiagnosticSafeData, AllowListTable) {
    for (const auto& c : safeCases()) {
        EXPECT_EQ(DiagnosticService::isSafeData(c.data), c.safe) << c.name;
    }
}

// `expected` is a whole state and not just the field under test, so a row whose only field is
// malformed expects the default state back.
struct StateCase {
    const char* name;
    Json map;
    DiagnosticState expected;
};

// Leaves cleanupPending and stopUnconfirmed at their defaults; the test below sets those by hand.
// An expiry of std::nullopt means that there is none.
DiagnosticState makeState(bool enabled, bool available, std::optional<std::int64_t> expiry,
                          std::int64_t bytes, std::int64_t dropped, std::string generation) {
    DiagnosticState s;
    s.enabled = enabled;
    s.available = available;
    s.expiresAtMs = expiry;
    s.bytes = bytes;
    s.dropped = dropped;
    s.generation = std::move(generation);
    return s;
}

TEST(DiagnosticStateFromMap, ReadsOnlyWellFormedFields) {
    // A malformed field falls back to its default instead of failing the whole read. Flags need a
    // real boolean, so "true" and 1 leave them false. Decimals lose their fraction, 1500.9
    // becoming 1500 and 7.9 becoming 7, while negative numbers are dropped. The upper expiry bound
    // is exclusive: 8640000000000000 gives no expiry, one less is kept.
    const std::vector<StateCase> cases = {
        {"null reply", Json(), DiagnosticState{}},
        {"well formed",
         Json{{"enabled", true},
              {"available", true},
              {"expiresAt", 1700000000123},
              {"bytes", 10},
              {"dropped", 2},
              {"generation", "g"}},
         makeState(true, true, 1700000000123, 10, 2, "g")},
        {"flags must be the boolean true",
         Json{{"enabled", "true"}, {"available", 1}, {"cleanupPending", nullptr}},
         DiagnosticState{}},
        {"decimal expiry truncated", Json{{"expiresAt", 1500.9}},
         makeState(false, false, 1500, 0, 0, "")},
        {"negative expiry", Json{{"expiresAt", -1}}, DiagnosticState{}},
        {"expiry at the upper bound", Json{{"expiresAt", 8640000000000000}}, DiagnosticState{}},
        {"expiry just below the bound", Json{{"expiresAt", 8639999999999999}},
         makeState(false, false, 8639999999999999, 0, 0, "")},
        {"expiry as text", Json{{"expiresAt", "1"}}, DiagnosticState{}},
        {"negative counts", Json{{"bytes", -5}, {"dropped", -1.5}}, DiagnosticState{}},
        {"decimal counts truncated", Json{{"bytes", 7.9}, {"dropped", 3.0}},
         makeState(false, false, std::nullopt, 7, 3, "")},
        {"generation not a text", Json{{"generation", 5}}, DiagnosticState{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiagnosticState::fromMap(c.map), c.expected) << c.name;
    }
    // makeState has no parameters for these two flags, so their reading is checked apart from the
    // table.
    DiagnosticState both;
    both.cleanupPending = true;
    both.stopUnconfirmed = true;
    EXPECT_EQ(DiagnosticState::fromMap(Json{{"cleanupPending", true}, {"stopUnconfirmed", true}}),
              both);
}

TEST(DiagnosticEventNames, WireAndTextForms) {
    const std::vector<std::tuple<DiagnosticEvent, const char*, const char*>> cases = {
        {DiagnosticEvent::appStart, "app.start", "DiagnosticEvent.appStart"},
        {DiagnosticEvent::authStage, "auth.stage", "DiagnosticEvent.authStage"},
        {DiagnosticEvent::dnsResolve, "dns.resolve", "DiagnosticEvent.dnsResolve"},
        {DiagnosticEvent::healthSample, "health.sample", "DiagnosticEvent.healthSample"},
        {DiagnosticEvent::recoveryStage, "recovery.stage", "DiagnosticEvent.recoveryStage"},
        {DiagnosticEvent::vpnStage, "vpn.stage", "DiagnosticEvent.vpnStage"},
    };
    for (const auto& [event, wire, text] : cases) {
        // STREQ is needed because EXPECT_EQ on two C strings would compare their addresses instead
        // of their characters.
        EXPECT_STREQ(wireName(event), wire);
        EXPECT_EQ(textForm(event), text);
    }
}

TEST(DiagnosticAppSummary, KeepsOnlySafeFieldsUnderRecordKeys) {
    // Longer than the 256 characters in the expected map, which shows that an overlong text is
    // shortened and not dropped.
    const std::string longVersion(300, '9');
    // The result's `platform` comes from `os`, not from the input's own `platform`, while
    // `deviceModel` turns into `model` and `network` into `networkType`. The version with a line
    // break and the numeric build have no counterpart in the expected map.
    const Json info = {{"os", "macos"},
                       {"osVersion", longVersion},
                       {"appVersion", "2.1\n0"},
                       {"build", 210},
                       {"deviceModel", "Mac14,2"},
                       {"network", "wifi"},
                       {"platform", "macos-universal"}};
    const Json data = DiagnosticService::buildAppSummaryData(info);
    const Json expected = {{"stage", "environment_snapshot"},
                           {"platform", "macos"},
                           {"osVersion", std::string(256, '9')},
                           {"model", "Mac14,2"},
                           {"networkType", "wifi"}};
    // Comparing whole maps also catches a key that should have been left out.
    EXPECT_EQ(data, expected);
    EXPECT_TRUE(DiagnosticService::isSafeData(data));

    // The space makes this `os` value unusable, and `platform` then becomes "unknown" rather than
    // going missing. Absent input fields add no keys.
    const Json unknown = DiagnosticService::buildAppSummaryData(Json{{"os", "mac os"}});
    EXPECT_EQ(unknown, (Json{{"stage", "environment_snapshot"}, {"platform", "unknown"}}));

    const std::string id64(64, 'a');
    // The "" fallback turns a missing id into a plain mismatch instead of an exception.
    EXPECT_EQ(
        DiagnosticService::buildAppSummaryData(Json::object(), id64).value("buildSourceId", ""),
        id64);
    // The length is right here and only the capitals differ, so it is the letter case that keeps
    // the key out.
    EXPECT_FALSE(DiagnosticService::buildAppSummaryData(Json::object(), std::string(64, 'A'))
                     .contains("buildSourceId"));
}

TEST(DiagnosticIds, ThirtyTwoLowerHexAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto id = DiagnosticService::newId();
        ASSERT_EQ(id.size(), 32u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        // Ids are recorded under `operationId`, and one bad entry makes a whole map unsafe, so an
        // id that broke the rule would spoil the record carrying it.
        ASSERT_TRUE(DiagnosticService::isSafeData(Json{{"operationId", id}}));
        seen.insert(id);
    }
    // The set keeps one copy of equal ids, so a size of 50 means that none repeated.
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace zorv::diagnostics
