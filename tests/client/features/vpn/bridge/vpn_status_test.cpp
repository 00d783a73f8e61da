/*
 * Checks how a VPN status record is read from a JSON map, stamped from a clock, copied with
 * changes and written back, and how Windows error codes are narrowed to a known set. Table rows
 * pass through one helper that turns a record, or the code of a thrown error, into text, so
 * accepted and rejected input are compared alike. Time comes from a manual clock that moves only
 * when a test advances it, so a kept timestamp can be told from a new one. The last test feeds
 * codes, exceptions and whole records to the Windows filters and expects one generic code for
 * whatever is not on the list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/features/vpn/bridge/vpn_status.h"
#include "client/features/vpn/bridge/windows_connection_error.h"
#include "platform/async/clock.h"
#include "platform/channels/platform_exception.h"
#include "platform/json/json_error.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using json::Value;

// The map form without its timestamp, as compact text: every field at once, in key order.
std::string mapWithoutTimestamp(const VpnStatus& status) {
    // The timestamp depends on the clock rather than on the input, so it is removed from this copy
    // of the map before the text is compared. The record itself is not touched.
    Value map = status.toMap();
    map.erase("timestamp");
    return map.dump();
}

// Text of a record with default fields. Three absent texts are still written as null, while other
// absent fields, such as shutdownPhase or nativeStopped, have no key at all; rows that set one of
// those must spell out the longer text.
constexpr const char* kBare =
    R"({"state":"disconnected","serverName":null,"activeNodeKey":null,"errorMessage":null,)"
    R"("needsRecovery":false,"isRecovering":false,"requiresExplicitRetry":false,)"
    R"("coldStartRecoveryRequired":false,"coldStartRecoveryAuthorized":false})";

// Swaps the state inside the default text. The 12 is the length of "disconnected", which occurs
// there once, so changing the default state in kBare means changing both the search word and this
// number.
std::string bareWith(const std::string& state) {
    std::string text = kBare;
    text.replace(text.find("disconnected"), 12, state);
    return text;
}

struct FromMapCase {
    const char* name;
    Value input;
    std::string expected;  // map form without timestamp, or "error:<code>"
};

// Reads the input and renders the result as one string. A CodedError becomes "error:" plus its
// code, for example "error:json_wrong_type"; an exception of another type is not caught here and
// fails the calling test.
std::string readBack(const Value& input) {
    async::ManualClock clock;
    try {
        return mapWithoutTimestamp(*VpnStatus::fromMap(input, clock));
    } catch (const CodedError& e) {
        return "error:" + e.code();
    }
}

TEST(VpnStatusFromMap, ReadsWireValuesWithTheirCoercionsAndRejectsWrongKinds) {
    // Wrong input is treated differently per key, and the rows pin this down. Wrong kinds for
    // serverName, isRecovering, the numbers and state throw, whereas nativeStopped and
    // proxyQuitRequestId are dropped and a numeric shutdownPhase reads as "failed". Text that is
    // not a known state falls back to disconnected, and matching is case-sensitive. Fractions are
    // cut towards zero, so 1500.9 gives 1500 and -2.5 gives -2, while NaN, infinity and 1e300 are
    // out of range.
    const std::vector<FromMapCase> cases = {
        {"empty", Value::object(), kBare},
        {"nulls_are_absent",
         Value::parse(
             R"({"serverName":null,"isRecovering":null,"cleanupFailures":null,"state":null})"),
         kBare},
        {"reconnecting", Value::parse(R"({"state":"reconnecting"})"), bareWith("connecting")},
        {"connected", Value::parse(R"({"state":"connected"})"), bareWith("connected")},
        {"disconnecting", Value::parse(R"({"state":"disconnecting"})"), bareWith("disconnecting")},
        {"error", Value::parse(R"({"state":"error"})"), bareWith("error")},
        {"unknown_state", Value::parse(R"({"state":"paused"})"), kBare},
        {"capitalised_state", Value::parse(R"({"state":"CONNECTED"})"), kBare},
        {"empty_text_kept", Value::parse(R"({"serverName":""})"),
         R"({"state":"disconnected","serverName":"","activeNodeKey":null,"errorMessage":null,)"
         R"("needsRecovery":false,"isRecovering":false,"requiresExplicitRetry":false,)"
         R"("coldStartRecoveryRequired":false,"coldStartRecoveryAuthorized":false})"},
        {"phase_empty_is_idle", Value::parse(R"({"shutdownPhase":""})"), kBare},
        {"phase_unknown_is_failed", Value::parse(R"({"shutdownPhase":"stopping"})"),
         R"({"state":"disconnected","serverName":null,"activeNodeKey":null,"errorMessage":null,)"
         R"("needsRecovery":false,"isRecovering":false,"shutdownPhase":"failed",)"
         R"("requiresExplicitRetry":false,"coldStartRecoveryRequired":false,)"
         R"("coldStartRecoveryAuthorized":false})"},
        {"phase_number_is_failed", Value::parse(R"({"shutdownPhase":2})"),
         readBack(Value::parse(R"({"shutdownPhase":"stopping"})"))},
        {"native_stopped_text_ignored", Value::parse(R"({"nativeStopped":"true"})"), kBare},
        {"native_stopped_number_ignored", Value::parse(R"({"nativeStopped":1})"), kBare},
        {"quit_id_empty_ignored", Value::parse(R"({"proxyQuitRequestId":""})"), kBare},
        {"quit_id_number_ignored", Value::parse(R"({"proxyQuitRequestId":7})"), kBare},
        {"numbers_truncated_towards_zero",
         Value::parse(
             R"({"recoveryRemainingMs":1500.9,"cleanupFailures":-2.5,"nativeStopped":false})"),
         R"({"state":"disconnected","serverName":null,"activeNodeKey":null,"errorMessage":null,)"
         R"("needsRecovery":false,"isRecovering":false,"nativeStopped":false,)"
         R"("requiresExplicitRetry":false,"recoveryRemainingMs":1500,"cleanupFailures":-2,)"
         R"("coldStartRecoveryRequired":false,"coldStartRecoveryAuthorized":false})"},
        {"unknown_keys_and_old_timestamp_ignored",
         Value::parse(R"({"timestamp":"2025-01-01T00:00:00.000","extra":[1]})"), kBare},
        {"text_key_number", Value::parse(R"({"serverName":5})"), "error:json_wrong_type"},
        {"flag_key_text", Value::parse(R"({"isRecovering":"x"})"), "error:json_wrong_type"},
        {"number_key_text", Value::parse(R"({"recoveryRemainingMs":"1"})"),
         "error:json_wrong_type"},
        {"number_key_flag", Value::parse(R"({"cleanupFailures":true})"), "error:json_wrong_type"},
        {"state_not_text", Value::parse(R"({"state":5})"), "error:json_wrong_type"},
        {"not_a_map", Value::parse(R"([{"state":"connected"}])"), "error:json_wrong_type"},
        {"number_not_finite", Value::object({{"cleanupFailures", std::nan("")}}),
         "error:json_out_of_range"},
        {"number_infinite", Value::object({{"recoveryRemainingMs", HUGE_VAL}}),
         "error:json_out_of_range"},
        {"number_beyond_64_bits", Value::parse(R"({"cleanupFailures":1e300})"),
         "error:json_out_of_range"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name is
    // what identifies the failing one.
    for (const auto& c : cases) {
        EXPECT_EQ(readBack(c.input), c.expected) << c.name;
    }
}

TEST(VpnStatusFromMap, EveryFieldRoundTripsInTheFixedKeyOrder) {
    // Keys arrive in an arbitrary order; the map form has its own.
    const Value input = Value::parse(R"({
        "cleanupFailures":3,"cause":"c","phase":"p","reasonCode":"mac_proxy_authorizing",
        "coldStartRecoveryAuthorized":true,"coldStartRecoveryRequired":true,
        "proxyQuitRequestId":"q","recoveryRemainingMs":9,"requiresExplicitRetry":true,
        "stopReasonCode":"mac_proxy_cleanup_retry","coreInstanceId":"core","parentStartId":"ps",
        "requestId":"r","nativeStopped":true,"shutdownPhase":"complete","isRecovering":true,
        "needsRecovery":true,"errorMessage":"boom","activeMode":"proxy","activeNodeKey":"k",
        "serverName":"s","state":"error"})");
    // The clock is not advanced in this test; the timestamp is the one key of the map form that
    // the input does not supply, so 22 input keys become 23.
    async::ManualClock clock;
    const VpnStatusPtr status = VpnStatus::fromMap(input, clock);
    const Value map = status->toMap();
    // Keys are collected in iteration order, so this comparison also relies on the JSON object
    // keeping the order in which toMap inserted them. A new field needs a place in this list as
    // well as in the input above.
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.push_back(key);
    const std::vector<std::string> expectedKeys = {"state",
                                                   "serverName",
                                                   "activeNodeKey",
                                                   "activeMode",
                                                   "errorMessage",
                                                   "timestamp",
                                                   "needsRecovery",
                                                   "isRecovering",
                                                   "shutdownPhase",
                                                   "nativeStopped",
                                                   "requestId",
                                                   "parentStartId",
                                                   "coreInstanceId",
                                                   "reasonCode",
                                                   "stopReasonCode",
                                                   "cause",
                                                   "phase",
                                                   "requiresExplicitRetry",
                                                   "recoveryRemainingMs",
                                                   "cleanupFailures",
                                                   "proxyQuitRequestId",
                                                   "coldStartRecoveryRequired",
                                                   "coldStartRecoveryAuthorized"};
    EXPECT_EQ(keys, expectedKeys);
    // Reading the map form back gives the same fields.
    EXPECT_EQ(mapWithoutTimestamp(*VpnStatus::fromMap(map, clock)), mapWithoutTimestamp(*status));
    EXPECT_EQ(status->toString(),
              "VpnStatus(state: VpnState.error, server: s, error: boom, recovering: true)");

    const VpnStatusPtr bare = VpnStatus::stamped(VpnStatus{}, clock);
    // Ten is the nine keys of kBare plus the timestamp. An optional field that started to be
    // written while absent would raise this number.
    EXPECT_EQ(bare->toMap().size(), 10u);
    EXPECT_EQ(
        bare->toString(),
        "VpnStatus(state: VpnState.disconnected, server: null, error: null, recovering: false)");
}

TEST(VpnStatusTimestamp, IsStampedFromTheClockAndWrittenAsLocalIsoText) {
    // tzset loads the process time zone from the environment before local times are formatted. The
    // texts expected below equal the UTC wall time, so they hold where the local zone has no
    // offset on that date.
    tzset();
    async::ManualClock clock;  // wall time 2027-01-15T08:00:00 UTC
    clock.advance(123ms);
    const VpnStatusPtr read =
        VpnStatus::fromMap(Value::parse(R"({"timestamp":"2025-01-01T00:00:00.000"})"), clock);
    // The 2025 timestamp in the input has no effect: the record carries the clock's present time,
    // which is the start time plus 123 ms.
    EXPECT_EQ(read->timestamp, clock.wallNow());
    EXPECT_EQ(read->toMap()["timestamp"], "2027-01-15T08:00:00.123");
    // Adding 456 microseconds to the 123 milliseconds gives the six-digit fraction .123456. Above,
    // with no microseconds left over, the fraction has only three digits.
    clock.advance(456us);
    EXPECT_EQ(localIsoTimestamp(clock.wallNow()), "2027-01-15T08:00:00.123456");
    // Reading the map form back re-stamps the record.
    clock.advance(1s);
    EXPECT_EQ(VpnStatus::fromMap(read->toMap(), clock)->timestamp, clock.wallNow());
}

// In the set of changes, a field that is left out or given as nullopt keeps its old value. Only
// nativeStopped can be emptied, because it has two levels of optional: the outer one says whether
// a change is given and the inner one holds the new value.
TEST(VpnStatusCopyWith, ReplacesOnlyWhatIsGivenAndClearsOnlyNativeStopped) {
    async::ManualClock clock;
    VpnStatus fields;
    fields.state = VpnState::error;
    fields.serverName = "node";
    fields.errorMessage = "mac_proxy_cleanup_failed";
    fields.nativeStopped = true;
    fields.coreInstanceId = "core-1";
    fields.cleanupFailures = 2;
    const VpnStatusPtr original = VpnStatus::stamped(fields, clock);
    // Moves the clock after stamping, so a copy that wrongly took a fresh time would differ by
    // five seconds from the original.
    clock.advance(5s);

    const VpnStatusPtr same = original->copyWith({});
    // This compares the pointers, not the contents; the contents are compared in the next two
    // lines.
    EXPECT_NE(same, original);  // a copy is another record
    EXPECT_EQ(same->timestamp, original->timestamp);
    EXPECT_EQ(mapWithoutTimestamp(*same), mapWithoutTimestamp(*original));

    // A bare nullopt leaves the outer optional empty, which means no change. The error message
    // therefore survives and nativeStopped stays true.
    const VpnStatusPtr kept =
        original->copyWith({.errorMessage = std::nullopt, .nativeStopped = std::nullopt});
    EXPECT_EQ(kept->errorMessage, "mac_proxy_cleanup_failed");
    EXPECT_EQ(kept->nativeStopped, true);

    // An empty optional<bool> fills the outer optional with an empty value, which is the request
    // to clear. Writing nullopt here instead would compile too, but would keep the old value.
    const VpnStatusPtr cleared = original->copyWith({.nativeStopped = std::optional<bool>{}});
    EXPECT_FALSE(cleared->nativeStopped.has_value());
    EXPECT_EQ(cleared->serverName, "node");

    // Designated initialisers must follow the declaration order of the members, so a line added
    // here has to go where its member is declared. The timestamp changes only because it is given
    // explicitly.
    const VpnStatusPtr changed = original->copyWith({.state = VpnState::connected,
                                                     .isRecovering = true,
                                                     .reasonCode = "mac_proxy_authorizing",
                                                     .shutdownPhase = VpnShutdownPhase::running,
                                                     .timestamp = clock.wallNow()});
    EXPECT_EQ(changed->state, VpnState::connected);
    EXPECT_TRUE(changed->isRecovering);
    EXPECT_EQ(changed->reasonCode, "mac_proxy_authorizing");
    EXPECT_EQ(changed->shutdownPhase, VpnShutdownPhase::running);
    EXPECT_EQ(changed->timestamp, clock.wallNow());
    // Fields not named in the change are carried over beside those that are, so the copy still has
    // the instance id and the count of 2.
    EXPECT_EQ(changed->coreInstanceId, "core-1");
    EXPECT_EQ(changed->cleanupFailures, 2);
    // The original record never changes.
    EXPECT_EQ(original->state, VpnState::error);
    EXPECT_EQ(original->nativeStopped, true);
}

TEST(WindowsConnectionCodes, OnlyAllowListedCodesPass) {
    // A code on the list is returned as it is. Unlisted text and values that are not text, here
    // null and 3, all become windows_connection_failed rather than raising an error.
    const std::vector<std::pair<Value, std::string>> codes = {
        {"windows_core_exited", "windows_core_exited"},
        {"windows_elevation_cancelled", "windows_elevation_cancelled"},
        {"permission_denied", "windows_connection_failed"},
        {nullptr, "windows_connection_failed"},
        {3, "windows_connection_failed"},
    };
    for (const auto& [value, expected] : codes) {
        EXPECT_EQ(safeWindowsConnectionErrorCode(value), expected) << value.dump();
    }

    using channels::PlatformException;
    // For an exception both its type and its code count. A PlatformException passes on a listed
    // code, one with an unlisted code gets the generic code, and a runtime_error gets it too
    // although its message spells a listed code.
    EXPECT_EQ(safeWindowsExceptionCode(
                  std::make_exception_ptr(PlatformException("windows_core_missing"))),
              "windows_core_missing");
    EXPECT_EQ(safeWindowsExceptionCode(
                  std::make_exception_ptr(PlatformException("access_denied", "text"))),
              "windows_connection_failed");
    EXPECT_EQ(safeWindowsExceptionCode(
                  std::make_exception_ptr(std::runtime_error("windows_core_missing"))),
              "windows_connection_failed");

    async::ManualClock clock;
    VpnStatus quiet;
    const VpnStatusPtr disconnected = VpnStatus::stamped(quiet, clock);
    // The clock moves on so that the timestamp check below can tell a preserved time from a newly
    // stamped one.
    clock.advance(3s);
    const VpnStatusPtr safeQuiet = safeWindowsVpnStatus(*disconnected);
    // A record that is not in error and has no message gains none; the generic code is not added
    // merely because the message is absent.
    EXPECT_FALSE(safeQuiet->errorMessage.has_value());
    EXPECT_EQ(safeQuiet->timestamp, disconnected->timestamp);

    // In the error state a missing message is filled with the generic code, so the result still
    // has something to show.
    VpnStatus failed;
    failed.state = VpnState::error;
    EXPECT_EQ(safeWindowsVpnStatus(*VpnStatus::stamped(failed, clock))->errorMessage,
              "windows_connection_failed");
    // Free text is replaced as a whole, so the local path and user name in it do not appear in the
    // filtered record.
    failed.errorMessage = "C:\\Users\\someone\\core.exe crashed";
    EXPECT_EQ(safeWindowsVpnStatus(*VpnStatus::stamped(failed, clock))->errorMessage,
              "windows_connection_failed");
}

}  // namespace
}  // namespace zorv::vpn
