/*
 * Checks what the shortcut bridge sends to the native side, what it makes of the replies, and how
 * the returned maps, integers and identifiers are parsed or formed. The bridge runs against a fake
 * native host on a manual clock, and run() drives its tasks to the end. outcome() and codeOf()
 * turn results and coded errors into text, so one table column can hold both successes and
 * failures. Requests are compared as whole JSON frames, which makes field order and explicit nulls
 * part of the expectation.
 */
#include "client/features/shortcuts/zorv_shortcut_bridge.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/shortcuts/zorv_shortcut_uuid.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "client/features/shortcuts/zorv_shortcut_preferences.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/run_task.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_write.h"
#include "platform/providers/providers.h"
#include "tests/support/fake_native_host.h"

namespace zorv::vpn {
namespace {

using namespace std::chrono_literals;
using json::Value;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;

// Bounds the wait for a single task, so one that does not finish cannot hold up the test run.
constexpr auto kTaskLimit = 10s;

Value parsed(const char* text) {
    return json::parse(text, 1 << 20);
}

template <typename T>
T run(QCoro::Task<T> task) {
    return async::runTask(std::move(task), kTaskLimit);
}

// "value:<compact JSON>" / "none" / "true" / "false", or "error:<code>".
template <typename T>
std::string outcome(QCoro::Task<T> task) {
    // The task's error surfaces inside run(), so the call has to be within the try. Only coded
    // errors become text; another exception escapes and fails the test.
    try {
        const T value = run(std::move(task));
        // Chosen at compile time because the branches do not all compile for each result type: a
        // bool, for one, cannot be dereferenced.
        if constexpr (std::is_same_v<T, bool>) {
            return value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::optional<Value>>) {
            return value ? "value:" + json::writeCompact(*value) : "none";
        } else {
            // Collects the elements into one JSON array, so an empty list reads "value:[]" and
            // stays distinct from "none".
            Value list = Value::array();
            for (const auto& element : value) list.push_back(element);
            return "value:" + json::writeCompact(list);
        }
    } catch (const CodedError& error) {
        return "error:" + error.code();
    }
}

// The counterpart of outcome() for plain calls. It drops the result, so a caller that needs it
// must store it from inside the call.
template <typename F>
std::string codeOf(F call) {
    try {
        call();
    } catch (const CodedError& error) {
        return error.code();
    }
    return "ok";
}

// A complete record for slot 2 that tests copy and alter. State, reason and replacement are left
// at their defaults, which go out as "ready", as null, and as no replacement fields at all.
ZorvShortcutAssignmentRecord assignment() {
    ZorvShortcutAssignmentRecord record;
    record.slot = 2;
    record.accountSid = QStringLiteral("A");
    record.accountGeneration = QStringLiteral("g1");
    record.nodeKey = QStringLiteral("h:443#v6");
    record.displayName = QStringLiteral("Tokyo");
    record.isIpv6Variant = true;
    record.xrayConfig = QStringLiteral("{}");
    record.preparedAtMs = 1000;
    record.preResolvedAtMs = 900;
    record.expectedRevision = 4;
    return record;
}

// --- without support -------------------------------------------------------------------------

TEST(ZorvShortcutBridgeUnsupported, EveryOperationAnswersWithoutACall) {
    async::ManualClock clock;
    FakeNativeHost host(clock);
    // Captured by reference and raised on each platform question, so the test can tell a
    // remembered answer from a repeated question.
    int platformChecks = 0;
    ZorvShortcutBridge bridge(
        [&platformChecks] {
            ++platformChecks;
            return false;
        },
        ZorvShortcutBridge::channelInvoker(host));
    // Stays true, so that when staging and app-start preparation answer false, the unsupported
    // platform is the cause and not a stale check.
    const auto current = [] { return true; };

    // The neutral answer follows the result type: an empty list, false, or nothing. None of the
    // operations throws, so callers need no platform check of their own.
    EXPECT_EQ(outcome(bridge.readAssignments()), "value:[]");
    EXPECT_EQ(outcome(bridge.readReconcileState()), "none");
    EXPECT_EQ(outcome(bridge.beginCatalogReconcile(QStringLiteral("g"), QStringLiteral("A"), 0,
                                                   QStringLiteral("t"), 1)),
              "false");
    EXPECT_EQ(outcome(bridge.reconcileCatalog({})), "none");
    EXPECT_EQ(outcome(bridge.writeAssignment(assignment())), "none");
    EXPECT_EQ(outcome(bridge.clearAssignment({})), "none");
    EXPECT_EQ(outcome(bridge.stageRecentNode(QStringLiteral("{}"), current, QStringLiteral("h:1"),
                                             QStringLiteral("N"))),
              "false");
    EXPECT_EQ(outcome(bridge.prepareForAppStart(current)), "false");
    EXPECT_EQ(outcome(bridge.consumeControlStopMarker()), "none");
    EXPECT_FALSE(run(bridge.isSupported()));

    EXPECT_TRUE(host.calls().empty());
    EXPECT_EQ(platformChecks, 1);  // asked once, then shared
}

TEST(ZorvShortcutBridgeUnsupported, ProviderFollowsThePlatformIdentity) {
    providers::ProviderContainer container;
    // No override is set, so this container uses the provider's default identity, and the client
    // below has to behave as unsupported.
    EXPECT_FALSE(container.read(vpnPlatformIsIOSProvider));
    const auto client = container.read(zorvShortcutBridgeProvider);
    ASSERT_NE(client, nullptr);
    // A second read must give the same object, because calls are put in order inside one bridge;
    // separate bridges would not wait for each other.
    EXPECT_EQ(container.read(zorvShortcutBridgeProvider), client);
    EXPECT_FALSE(run(client->isSupported()));
    EXPECT_EQ(outcome(client->consumeControlStopMarker()), "none");
}

// --- under the iOS identity (on the fake native host) ----------------------------------------

class ZorvShortcutBridgeTest : public ::testing::Test {
protected:
    void answer(const char* method, Reply reply) {
        host.on(kVpnBridgeChannel, method, std::move(reply));
    }
    // The raw text of each call on the VPN bridge channel, in the order received, so comparisons
    // cover the exact bytes and not just the parsed values.
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        for (const auto& call : host.callsTo(kVpnBridgeChannel)) out.push_back(call.frame);
        return out;
    }

    // The order of these three members matters: the host is built from the clock and the bridge
    // from the host.
    async::ManualClock clock;
    FakeNativeHost host{clock};
    ZorvShortcutBridge bridge{[] { return true; }, ZorvShortcutBridge::channelInvoker(host)};
};

TEST_F(ZorvShortcutBridgeTest, CallsCarryTheirExactRecords) {
    // The results are discarded in this test, so one simple reply will do for methods that would
    // normally answer with a map.
    for (const char* method :
         {kBeginShortcutCatalogReconcile, kReconcileShortcutCatalog, kWriteShortcutAssignment,
          kClearShortcutAssignment, kStageShortcutRecentNode, kPrepareShortcutsForAppStart})
        answer(method, Reply::value(true));

    auto moved = assignment();
    // The two extra fields appear only when this is set, after expectedRevision: slot 3 is the
    // source, and 7 is the revision expected there.
    moved.replacing = ZorvShortcutAssignmentRecord::Replacing{3, 7};
    auto unavailable = assignment();
    unavailable.state = ZorvShortcutSnapshotState::unavailable;
    unavailable.unavailableReason = QStringLiteral("ipv6_disabled");
    // An unavailable record has no usable configuration. The frame still carries the key with an
    // empty text, not null and not a missing field.
    unavailable.xrayConfig.clear();
    // Three expected revisions travel in this commit: 4 inside the assignment, 2 inside the last
    // success and 9 as lastExpectedRevision. They differ so that a mix-up shows in the frame.
    ZorvShortcutCatalogCommit commit{
        QStringLiteral("A"),
        QStringLiteral("g1"),
        QStringLiteral("t1"),
        5000,
        {unavailable},
        QStringLiteral("update"),
        ZorvShortcutLastSuccessRecord{QStringLiteral("A"), QStringLiteral("g1"),
                                      QStringLiteral("h:1"), QStringLiteral("One"),
                                      QStringLiteral("{}"), 4000, 2},
        9};
    // The smallest commit: no assignments and no last success. The frame must still hold an empty
    // list and an explicit null.
    ZorvShortcutCatalogCommit keep{QStringLiteral("A"),
                                   QStringLiteral("g1"),
                                   QStringLiteral("t2"),
                                   6000,
                                   {},
                                   QStringLiteral("keep"),
                                   std::nullopt,
                                   0};

    // The generation comes before the account in this call but after it in the frame. Both are
    // plain strings, so a swap would compile and only the frame comparison would reveal it.
    run(bridge.beginCatalogReconcile(QStringLiteral("g1"), QStringLiteral("A"), 3,
                                     QStringLiteral("t1"), 5000));
    run(bridge.writeAssignment(assignment()));
    run(bridge.writeAssignment(moved));
    run(bridge.clearAssignment(
        {1, QStringLiteral("A"), QStringLiteral("g1"), QStringLiteral("h:1"), 5000, 6}));
    run(bridge.reconcileCatalog(commit));
    run(bridge.reconcileCatalog(keep));
    // Here too the argument order differs from the frame, which has the configuration, then the
    // name, then the key.
    run(bridge.stageRecentNode(
        QStringLiteral("{}"), [] { return true; }, QStringLiteral("h:1"), QStringLiteral("One")));
    run(bridge.prepareForAppStart([] { return true; }));

    // The body shared by both write frames, without braces, so the move can add its two fields
    // before the closing ones. The reason is sent as null for a ready record.
    const std::string record =
        R"("schemaVersion":1,"slot":2,"accountSid":"A","accountGeneration":"g1","nodeKey":"h:443#v6",)"
        R"("displayName":"Tokyo","isIpv6Variant":true,"xrayConfig":"{}","preparedAtMs":1000,)"
        R"("preResolvedAtMs":900,"state":"ready","unavailableReason":null,"expectedRevision":4)";
    EXPECT_EQ(
        frames(),
        (std::vector<std::string>{
            R"({"method":"beginShortcutCatalogReconcile","args":{"accountSid":"A","accountGeneration":"g1","transactionId":"t1","expectedCatalogRevision":3,"updatedAtMs":5000}})",
            R"({"method":"writeShortcutAssignment","args":{)" + record + "}}",
            R"({"method":"writeShortcutAssignment","args":{)" + record +
                R"(,"replacingSlot":3,"replacingExpectedRevision":7}})",
            R"({"method":"clearShortcutAssignment","args":{"schemaVersion":1,"slot":1,"accountSid":"A","accountGeneration":"g1","nodeKey":"h:1","updatedAtMs":5000,"expectedRevision":6}})",
            R"({"method":"reconcileShortcutCatalog","args":{"schemaVersion":1,"accountSid":"A","accountGeneration":"g1","transactionId":"t1","updatedAtMs":5000,"assignments":[{"schemaVersion":1,"slot":2,"accountSid":"A","accountGeneration":"g1","nodeKey":"h:443#v6","displayName":"Tokyo","isIpv6Variant":true,"xrayConfig":"","preparedAtMs":1000,"preResolvedAtMs":900,"state":"unavailable","unavailableReason":"ipv6_disabled","expectedRevision":4}],"lastAction":"update","lastSuccess":{"schemaVersion":1,"accountSid":"A","accountGeneration":"g1","nodeKey":"h:1","displayName":"One","xrayConfig":"{}","connectedAtMs":4000,"expectedRevision":2},"lastExpectedRevision":9}})",
            R"({"method":"reconcileShortcutCatalog","args":{"schemaVersion":1,"accountSid":"A","accountGeneration":"g1","transactionId":"t2","updatedAtMs":6000,"assignments":[],"lastAction":"keep","lastSuccess":null,"lastExpectedRevision":0}})",
            R"({"method":"stageShortcutRecentNode","args":{"configJson":"{}","serverName":"One","nodeKey":"h:1"}})",
            R"({"method":"prepareShortcutsForAppStart"})",
        }));
}

TEST_F(ZorvShortcutBridgeTest, RepliesOfAnotherKindAreNotErrors) {
    struct Case {
        const char* name;
        const char* method;
        Reply reply;
        std::function<std::string(ZorvShortcutBridge&)> call;
        std::string expected;
    };
    // These wrappers give operations with different result types one signature, so they fit in the
    // same table.
    const auto assignments = [](ZorvShortcutBridge& b) { return outcome(b.readAssignments()); };
    const auto state = [](ZorvShortcutBridge& b) { return outcome(b.readReconcileState()); };
    const auto begin = [](ZorvShortcutBridge& b) {
        return outcome(b.beginCatalogReconcile(QStringLiteral("g"), QStringLiteral("A"), 0,
                                               QStringLiteral("t"), 0));
    };
    const auto marker = [](ZorvShortcutBridge& b) { return outcome(b.consumeControlStopMarker()); };
    // A reply of the wrong kind falls back to the neutral answer: an empty list, none or false.
    // Elements of a list that are not maps are skipped and the rest kept. Beginning a catalog
    // succeeds on JSON true alone, so the text "true" and the number 1 both count as false. Errors
    // from the platform are different: their code reaches the caller.
    const std::vector<Case> cases = {
        {"list_keeps_maps", kReadShortcutAssignments,
         Reply::value(parsed(R"([{"slot":1},2,"x",null,{"slot":3}])")), assignments,
         R"(value:[{"slot":1},{"slot":3}])"},
        {"list_not_a_list", kReadShortcutAssignments, Reply::value(parsed(R"({"slot":1})")),
         assignments, "value:[]"},
        {"state_map", kReadShortcutReconcileState, Reply::value(parsed(R"({"a":1})")), state,
         R"(value:{"a":1})"},
        {"state_not_a_map", kReadShortcutReconcileState, Reply::value(parsed("[1]")), state,
         "none"},
        {"begin_true", kBeginShortcutCatalogReconcile, Reply::value(true), begin, "true"},
        {"begin_text_true", kBeginShortcutCatalogReconcile, Reply::value("true"), begin, "false"},
        {"begin_one", kBeginShortcutCatalogReconcile, Reply::value(1), begin, "false"},
        {"marker_map", kConsumeControlStopMarker, Reply::value(parsed(R"({"stoppedAtMs":5})")),
         marker, R"(value:{"stoppedAtMs":5})"},
        {"marker_null", kConsumeControlStopMarker, Reply::value(nullptr), marker, "none"},
        {"platform_error", kConsumeControlStopMarker, Reply::error("native_failed"), marker,
         "error:native_failed"},
        {"not_implemented", kReadShortcutAssignments, Reply::notImplemented(), assignments,
         "error:channel_not_implemented"},
    };
    for (const auto& c : cases) {
        // Several cases use the same method, so each answer has to take the place of the one
        // before it.
        answer(c.method, c.reply);
        EXPECT_EQ(c.call(bridge), c.expected) << c.name;
    }
}

TEST_F(ZorvShortcutBridgeTest, OneCallAtATimeInCallOrder) {
    // The delay runs on the manual clock, so the first call stays open until the test advances
    // time.
    answer(kReadShortcutReconcileState, Reply::value(nullptr).after(5s));
    answer(kConsumeControlStopMarker, Reply::error("native_failed"));
    answer(kPrepareShortcutsForAppStart, Reply::value(true));

    // All three tasks are started before one is awaited. The tasks start when called, so the first
    // request is already with the host while the other two are queued in the bridge.
    auto first = bridge.readReconcileState();
    auto failing = bridge.consumeControlStopMarker();
    auto last = bridge.prepareForAppStart([] { return true; });
    // The first call is still unanswered: the others wait behind it.
    EXPECT_EQ(host.callsTo(kVpnBridgeChannel).size(), 1u);
    // Releases the reply that is due after 5 seconds, which lets the queue move on to the second
    // call.
    clock.advance(5s);
    EXPECT_EQ(outcome(std::move(first)), "none");
    // The failure belongs to its own caller. The third call still runs and succeeds, so an error
    // must not block the queue or pass to the next task.
    EXPECT_EQ(outcome(std::move(failing)), "error:native_failed");
    EXPECT_EQ(outcome(std::move(last)), "true");
    EXPECT_EQ(frames(), (std::vector<std::string>{R"({"method":"readShortcutReconcileState"})",
                                                  R"({"method":"consumeControlStopMarker"})",
                                                  R"({"method":"prepareShortcutsForAppStart"})"}));
}

TEST_F(ZorvShortcutBridgeTest, StaleChecksStopTheCall) {
    answer(kStageShortcutRecentNode, Reply::value(true));
    answer(kPrepareShortcutsForAppStart, Reply::value(true));
    // With 0 the first question is already refused; with 1 the first passes and the second is
    // refused. Together the rounds show that each operation asks at least twice before its request
    // would go out.
    for (int currentAnswers = 0; currentAnswers < 2; ++currentAnswers) {
        SCOPED_TRACE(currentAnswers);
        // Current for the first `currentAnswers` questions only.
        int asked = 0;
        // The old value is compared and then raised. For currentAnswers 1, the first question
        // tests 0 < 1 and passes, the second tests 1 < 1 and fails.
        const auto check = [&asked, currentAnswers] { return asked++ < currentAnswers; };
        EXPECT_FALSE(run(bridge.stageRecentNode(QStringLiteral("{}"), check, QStringLiteral("h:1"),
                                                QStringLiteral("N"))));
        // The refused question must be the last one: 1 question in the first round, 2 in the
        // second. A higher count would mean the bridge carried on after a refusal.
        EXPECT_EQ(asked, currentAnswers + 1);
        // The check captures the counter by reference, so it is current again for the next
        // operation.
        asked = 0;
        EXPECT_FALSE(run(bridge.prepareForAppStart(check)));
        EXPECT_EQ(asked, currentAnswers + 1);
    }
    // The scripted replies were true, so a false result alone would not prove that the calls were
    // held back; the empty call list does.
    EXPECT_TRUE(host.calls().empty());
}

// --- wire parsing ----------------------------------------------------------------------------

struct ReconcileCase {
    const char* name;
    const char* map;
    bool accepted;
};

class ZorvNativeReconcileStateParse : public ::testing::TestWithParam<ReconcileCase> {};

// Each rejected shape must give the same code, whichever field is at fault, so callers can treat a
// bad state as one kind of failure.
TEST_P(ZorvNativeReconcileStateParse, AcceptsOnlyTheDocumentedShape) {
    const auto& c = GetParam();
    EXPECT_EQ(codeOf([&] { ZorvNativeReconcileState::fromMap(parsed(c.map)); }),
              c.accepted ? "ok" : kShortcutReconcileStateInvalid);
}

// The id and the state must agree: ready goes with a missing or null id, preparing needs one that
// is not empty. The revision may be a number or text such as "7", but not negative. An assignment
// only has to be a map at this level, so {} is accepted while 1 rejects the whole state. The last
// success may be missing, null or a map.
INSTANTIATE_TEST_SUITE_P(
    Table, ZorvNativeReconcileStateParse,
    ::testing::Values(
        ReconcileCase{
            "ready",
            R"({"schemaVersion":1,"assignments":[],"catalogState":"ready","catalogRevision":0,"transactionId":null})",
            true},
        ReconcileCase{
            "ready_without_id",
            R"({"schemaVersion":1,"assignments":[{}],"catalogState":"ready","catalogRevision":3})",
            true},
        ReconcileCase{
            "preparing",
            R"({"schemaVersion":1,"assignments":[],"catalogState":"preparing","catalogRevision":3,"transactionId":"t","lastSuccess":{"nodeKey":"h:1"}})",
            true},
        ReconcileCase{
            "revision_as_text",
            R"({"schemaVersion":1,"assignments":[],"catalogState":"ready","catalogRevision":"7","lastSuccess":null})",
            true},
        ReconcileCase{
            "ready_with_id",
            R"({"schemaVersion":1,"assignments":[],"catalogState":"ready","catalogRevision":0,"transactionId":"t"})",
            false},
        ReconcileCase{
            "preparing_without_id",
            R"({"schemaVersion":1,"assignments":[],"catalogState":"preparing","catalogRevision":0})",
            false},
        ReconcileCase{
            "preparing_empty_id",
            R"({"schemaVersion":1,"assignments":[],"catalogState":"preparing","catalogRevision":0,"transactionId":""})",
            false},
        ReconcileCase{
            "negative_revision",
            R"({"schemaVersion":1,"assignments":[],"catalogState":"ready","catalogRevision":-1})",
            false},
        ReconcileCase{
            "text_revision",
            R"({"schemaVersion":1,"assignments":[],"catalogState":"ready","catalogRevision":"x"})",
            false},
        ReconcileCase{"missing_revision",
                      R"({"schemaVersion":1,"assignments":[],"catalogState":"ready"})", false},
        ReconcileCase{
            "element_not_a_map",
            R"({"schemaVersion":1,"assignments":[{},1],"catalogState":"ready","catalogRevision":0})",
            false},
        ReconcileCase{"assignments_missing",
                      R"({"schemaVersion":1,"catalogState":"ready","catalogRevision":0})", false},
        ReconcileCase{
            "other_version",
            R"({"schemaVersion":2,"assignments":[],"catalogState":"ready","catalogRevision":0})",
            false},
        ReconcileCase{
            "unknown_state",
            R"({"schemaVersion":1,"assignments":[],"catalogState":"idle","catalogRevision":0})",
            false},
        ReconcileCase{
            "last_success_list",
            R"({"schemaVersion":1,"assignments":[],"catalogState":"ready","catalogRevision":0,"lastSuccess":[]})",
            false},
        ReconcileCase{"not_a_map", "[]", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The revision arrives as the text "12" and is kept as a number. Assignments and the last success
// stay raw maps here and are not turned into slots.
TEST(ZorvNativeReconcileStateParse, KeepsTheFields) {
    const auto state = ZorvNativeReconcileState::fromMap(parsed(
        R"({"schemaVersion":1,"assignments":[{"slot":1}],"catalogState":"preparing","catalogRevision":"12","transactionId":"t9","lastSuccess":{"nodeKey":"h:1"}})"));
    EXPECT_EQ(state.catalogState, QStringLiteral("preparing"));
    EXPECT_EQ(state.catalogRevision, 12);
    EXPECT_EQ(state.transactionId, QStringLiteral("t9"));
    ASSERT_EQ(state.assignments.size(), 1u);
    EXPECT_EQ(json::writeCompact(state.assignments[0]), R"({"slot":1})");
    ASSERT_TRUE(state.lastSuccess.has_value());
    EXPECT_EQ(json::writeCompact(*state.lastSuccess), R"({"nodeKey":"h:1"})");
}

struct SlotCase {
    const char* name;
    const char* map;
    std::string expected;  // the slot's fields, or the failure code
};

// Joins the fields with bars so that one string shows them all. A missing reason is written as
// "-", which sets it apart from an empty one; an empty map gives "0||||v4|0|unavailable|-", with
// three empty texts between slot and variant.
std::string describe(const ZorvShortcutSlot& s) {
    return std::to_string(s.slot) + "|" + s.accountSid.toStdString() + "|" +
           s.nodeKey.toStdString() + "|" + s.displayName.toStdString() + "|" +
           (s.isIpv6Variant ? "v6" : "v4") + "|" + std::to_string(s.revision) + "|" +
           wireName(s.state) + "|" +
           s.unavailableReason.value_or(QStringLiteral("-")).toStdString();
}

class ZorvShortcutSlotFromMap : public ::testing::TestWithParam<SlotCase> {};

TEST_P(ZorvShortcutSlotFromMap, LenientAboutAbsenceStrictAboutKinds) {
    const auto& c = GetParam();
    std::string got;
    // got is filled only if parsing succeeds, so the comparison below uses the code whenever it is
    // not "ok".
    const std::string code =
        codeOf([&] { got = describe(ZorvShortcutSlot::fromMap(parsed(c.map))); });
    EXPECT_EQ(code == "ok" ? got : code, c.expected);
}

// Missing and null fields take defaults, and the default state is unavailable, so an unreadable
// state does not make a slot look ready. The revision is lenient as well: "5" gives 5, while "x"
// and 5.0 give 0. Slot, texts and flag are strict about their kind, so the text "1" for a slot is
// an error, although the number 1.0 is accepted as 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ZorvShortcutSlotFromMap,
    ::testing::Values(
        SlotCase{
            "full",
            R"({"slot":2,"accountSid":"A","nodeKey":"h:1#v6","displayName":"N","isIpv6Variant":true,"revision":3,"state":"tombstoned","unavailableReason":"node_missing"})",
            "2|A|h:1#v6|N|v6|3|tombstoned|node_missing"},
        SlotCase{"empty", "{}", "0||||v4|0|unavailable|-"},
        SlotCase{
            "nulls",
            R"({"slot":null,"nodeKey":null,"isIpv6Variant":null,"revision":null,"state":null,"unavailableReason":null})",
            "0||||v4|0|unavailable|-"},
        SlotCase{"decimal_slot", R"({"slot":1.0,"state":"ready"})", "1||||v4|0|ready|-"},
        SlotCase{"revision_text", R"({"revision":"5","state":"preparing"})",
                 "0||||v4|5|preparing|-"},
        SlotCase{"revision_not_numeric", R"({"revision":"x"})", "0||||v4|0|unavailable|-"},
        SlotCase{"revision_decimal", R"({"revision":5.0})", "0||||v4|0|unavailable|-"},
        SlotCase{"state_unknown", R"({"state":"weird"})", "0||||v4|0|unavailable|-"},
        SlotCase{"state_number", R"({"state":1})", "0||||v4|0|unavailable|-"},
        SlotCase{"slot_text", R"({"slot":"1"})", json::kWrongType},
        SlotCase{"node_key_number", R"({"nodeKey":443})", json::kWrongType},
        SlotCase{"account_bool", R"({"accountSid":true})", json::kWrongType},
        SlotCase{"flag_text", R"({"isIpv6Variant":"true"})", json::kWrongType},
        SlotCase{"reason_number", R"({"unavailableReason":1})", json::kWrongType},
        SlotCase{"not_a_map", "[]", json::kWrongType}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZorvShortcutWireInt, Table) {
    // Text and numbers are both accepted, but not fractions, not even 2.0. The largest accepted
    // value is 9223372036854775807, the limit of a signed 64-bit integer. 18446744073709551615
    // would turn into -1 if it were simply cast to that type, so it must be refused, as must text
    // too long for 64 bits.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"0", "0"},
        {"12", "12"},
        {R"("12")", "12"},
        {R"("+12")", "12"},
        {"9223372036854775807", "9223372036854775807"},
        {"-1", kShortcutIntegerInvalid},
        {R"("-1")", kShortcutIntegerInvalid},
        {"1.5", kShortcutIntegerInvalid},
        {"2.0", kShortcutIntegerInvalid},
        {"null", kShortcutIntegerInvalid},
        {R"("")", kShortcutIntegerInvalid},
        {R"("1x")", kShortcutIntegerInvalid},
        {"true", kShortcutIntegerInvalid},
        {"18446744073709551615", kShortcutIntegerInvalid},
        {R"("99999999999999999999")", kShortcutIntegerInvalid},
    };
    for (const auto& [input, expected] : cases) {
        std::string got;
        // The parsed value is stored from inside the call, because codeOf() reports only the error
        // code.
        const std::string code = codeOf([&] { got = std::to_string(wireInt(parsed(input))); });
        EXPECT_EQ(code == "ok" ? got : code, expected) << input;
    }
}

// --- identifiers -----------------------------------------------------------------------------

TEST(ZorvShortcutUuid, VersionAndVariantBitsAreForced) {
    // The two extremes show both directions: zeros prove that the fixed bits are set, ones prove
    // that the others in those positions are cleared.
    std::array<std::uint8_t, 16> zeros{};
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    // The seventh byte gets 4 as its upper half and the ninth gets 10 as its top two bits. So 0x00
    // becomes 0x40 and 0x80, while 0xFF becomes 0x4F and 0xBF.
    EXPECT_EQ(formatShortcutUuidV4(zeros), QStringLiteral("00000000-0000-4000-8000-000000000000"));
    EXPECT_EQ(formatShortcutUuidV4(ones), QStringLiteral("ffffffff-ffff-4fff-bfff-ffffffffffff"));
}

TEST(ZorvShortcutUuid, DrawsAreFreshLowerCaseVersion4) {
    std::set<QString> seen;
    for (int i = 0; i < 32; ++i) {
        const QString id = zorvShortcutUUIDv4();
        // 32 hexadecimal digits and 4 hyphens make 36 characters. The version digit opens the
        // third group at index 14 and the variant digit the fourth group at index 19.
        EXPECT_EQ(id.size(), 36);
        EXPECT_EQ(id[14], QLatin1Char('4'));
        // With the top two bits fixed to 10, the digit can be 8, 9, a or b.
        EXPECT_TRUE(QStringLiteral("89ab").contains(id[19])) << id.toStdString();
        EXPECT_TRUE(isLowercaseUuidV4(id)) << id.toStdString();
        seen.insert(id);
    }
    // A set drops duplicates, so 32 entries mean 32 different ids. With 122 random bits in each, a
    // repeat by chance is practically ruled out and would point to the source of the bytes.
    EXPECT_EQ(seen.size(), 32u);
}

}  // namespace
}  // namespace zorv::vpn
