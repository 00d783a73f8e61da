// The diagnostics recorder's consent state: configure, the recording switch, expiry and
// retention, clearing, persistence across a restart, and storage faults during a stop.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <chrono>
#include <regex>

#include "tests/host/recorder_harness.h"

namespace zorv::host::testing {
namespace {

using namespace std::chrono_literals;

// 259,200,000 ms, the time from switching on, or from extending, to the end of the recording.
constexpr std::int64_t kPeriodMs = 72LL * 60 * 60 * 1000;
// 604,800,000 ms; the test below lets it run from the moment the recording expires.
constexpr std::int64_t kRetentionMs = 7LL * 24 * 60 * 60 * 1000;

// Accepts exactly 32 lowercase hex digits. The is_string check comes first because get would throw
// on another kind, such as null.
bool isGeneration(const Value& value) {
    static const std::regex kForm("^[a-f0-9]{32}$");
    return value.is_string() && std::regex_match(value.get<std::string>(), kForm);
}

TEST(RecorderState, ConfigureWithTheCompiledKeyMakesTheRecorderAvailable) {
    RecorderHarness recorder;
    EXPECT_EQ(recorder.state()["available"], false);

    // Exactly the fields, kinds and order the app's state reader expects.
    EXPECT_EQ(recorder.configure().dump(),
              R"({"enabled":false,"available":true,"cleanupPending":false,)"
              R"("stopUnconfirmed":false,"expiresAt":null,"bytes":0,"dropped":0,"generation":""})");

    // A refused key leaves no recipient behind: nothing could be sealed to the old one.
    EXPECT_EQ(recorder.call("configure", Value{{"keyId", "k"}, {"publicKey", "AAAA"}}).code,
              "recorder_invalid_public_key");
    EXPECT_EQ(recorder.state()["available"], false);
    // Without a recipient prepareReport is refused with a code of its own, so a failed configure
    // is not followed by a report for the earlier key.
    EXPECT_EQ(recorder.call("prepareReport").code, "recorder_not_configured");
}

TEST(RecorderState, SwitchIssuesGenerationsAndMovesTheExpiry) {
    RecorderHarness recorder;
    recorder.configure();
    // The manual clock moves only through advance, so the expiry times can be compared exactly.
    const std::int64_t start = recorder.clock().wallNowMs();

    const Value on = recorder.enable();
    EXPECT_EQ(on["enabled"], true);
    ASSERT_TRUE(isGeneration(on["generation"])) << on.dump();
    EXPECT_EQ(on["expiresAt"], start + kPeriodMs);

    recorder.clock().advance(1h);
    // Compares the whole state, so after an hour expiresAt must still be start + 72 h: switching
    // on again without extend does not renew the period.
    EXPECT_EQ(recorder.enable(), on) << "switching on again changes nothing";
    const Value extended = recorder.enable(/*extend=*/true);
    EXPECT_EQ(extended["generation"], on["generation"]);
    // Extending counts a full period from now and does not add one to the old expiry: 1 h + 72 h
    // gives 73 h after the start, not 144 h.
    EXPECT_EQ(extended["expiresAt"], start + 3'600'000 + kPeriodMs);

    recorder.ok("recordEvents", RecorderHarness::batch(on["generation"], 3));
    EXPECT_GT(recorder.state()["bytes"], 0);
    const Value off = recorder.stop();
    // A stop leads back to the state of a freshly configured recorder: records, counters, expiry
    // and generation are gone, but the recipient stays, so available is still true.
    EXPECT_EQ(off.dump(),
              R"({"enabled":false,"available":true,"cleanupPending":false,)"
              R"("stopUnconfirmed":false,"expiresAt":null,"bytes":0,"dropped":0,"generation":""})");
    EXPECT_EQ(recorder.call("recordEvents", RecorderHarness::batch(on["generation"], 1)).code,
              "recorder_not_recording");

    const Value again = recorder.enable();
    ASSERT_TRUE(isGeneration(again["generation"]));
    // Each recording gets its own generation, so one started after a stop cannot be mistaken for
    // the one before it.
    EXPECT_NE(again["generation"], on["generation"]);
}

TEST(RecorderState, ExpiryEndsTheRecordingAndRetentionDeletesItsRecords) {
    RecorderHarness recorder;
    recorder.configure();
    const Value on = recorder.enable();
    recorder.ok("recordEvents", RecorderHarness::batch(on["generation"], 2));
    const Value recorded = recorder.state();

    // Tests both sides of the limit: at 72 h less 1 ms the recording is still on, and at exactly
    // 72 h it is over.
    recorder.clock().advance(std::chrono::milliseconds(kPeriodMs) - 1ms);
    EXPECT_EQ(recorder.state()["enabled"], true);
    recorder.clock().advance(1ms);
    const Value expired = recorder.state();
    EXPECT_EQ(expired["enabled"], false);
    EXPECT_EQ(expired["expiresAt"], nullptr);
    EXPECT_EQ(expired["generation"], "");
    EXPECT_EQ(expired["bytes"], recorded["bytes"]) << "kept for a report after the recording";
    EXPECT_EQ(recorder.call("recordEvents", RecorderHarness::batch(on["generation"], 1)).code,
              "recorder_not_recording");

    // Nothing is called between the advance and getState, so the passing of time alone has to be
    // enough for the records to be gone from the state.
    recorder.clock().advance(std::chrono::milliseconds(kRetentionMs));
    EXPECT_EQ(recorder.state()["bytes"], 0);
}

TEST(RecorderState, ClearDeletesRecordsAndKeepsOrEndsTheRecording) {
    // An envelope is more than 160 bytes of text, so the 32 sent below go far beyond 1000 bytes
    // and make the dropped counter rise.
    RecorderHarness recorder(/*recordBudgetBytes=*/1000);
    recorder.configure();
    const Value on = recorder.enable();
    recorder.ok("recordEvents", RecorderHarness::batch(on["generation"], 32));
    // Must still succeed although the budget has already been exceeded.
    recorder.ok("markIncident");
    const Value full = recorder.state();
    ASSERT_GT(full["dropped"], 0);

    const Value cleared = recorder.ok("clearDiagnostics", Value{{"preserveRecording", true}});
    EXPECT_EQ(cleared["bytes"], 0);
    EXPECT_EQ(cleared["dropped"], 0);
    EXPECT_EQ(cleared["enabled"], true);
    // Clearing is not a way to extend: expiry and generation stay those of the recording that was
    // switched on.
    EXPECT_EQ(cleared["expiresAt"], on["expiresAt"]);
    EXPECT_EQ(cleared["generation"], on["generation"]);
    // Shows that there is room again after the clear. ok also returns null for a failed call, but
    // it has then already failed the test.
    EXPECT_EQ(recorder.ok("recordEvents", RecorderHarness::batch(on["generation"], 1)), nullptr);

    const Value ended = recorder.ok("clearDiagnostics", Value{{"preserveRecording", false}});
    EXPECT_EQ(ended["enabled"], false);
    EXPECT_EQ(ended["bytes"], 0);
    EXPECT_EQ(ended["generation"], "");
}

TEST(RecorderState, ConsentSurvivesARestartButTheKeyDoesNot) {
    RecorderHarness recorder;
    recorder.configure();
    const Value on = recorder.enable();
    recorder.ok("recordEvents", RecorderHarness::batch(on["generation"], 2));
    const Value before = recorder.state();

    recorder.restart();
    Value after = recorder.state();
    EXPECT_EQ(after["available"], false);
    // Only available may differ after the restart, so it is set by hand and the rest of the state
    // is compared as a whole.
    after["available"] = true;
    EXPECT_EQ(after, before);
    // The recording is still on, but without a recipient events are refused; the code is the one
    // for the missing key, not recorder_not_recording.
    EXPECT_EQ(recorder.call("recordEvents", RecorderHarness::batch(on["generation"], 1)).code,
              "recorder_not_configured");
    recorder.configure();
    EXPECT_EQ(recorder.ok("recordEvents", RecorderHarness::batch(on["generation"], 1)), nullptr);

    // A stop is remembered as well.
    recorder.stop();
    recorder.restart();
    EXPECT_EQ(recorder.state()["enabled"], false);
}

TEST(RecorderState, UnreadableStateFileEndsRecordingAndDeletesRecords) {
    RecorderHarness recorder;
    recorder.configure();
    const Value on = recorder.enable();
    recorder.ok("recordEvents", RecorderHarness::batch(on["generation"], 2));
    QFile state(QDir(recorder.options().dataDir).filePath("state.json"));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The closing brace is left out on purpose, so the text claims an enabled recording but does
    // not parse.
    state.write(R"({"version":1,"enabled":true)");
    state.close();

    recorder.restart();
    // A consent that cannot be read counts as none: the recording is off and the records made
    // under it are deleted, without a storage fault being reported.
    const Value after = recorder.state();
    EXPECT_EQ(after["enabled"], false);
    EXPECT_EQ(after["bytes"], 0);
    EXPECT_EQ(after["stopUnconfirmed"], false);
}

// A file the recorder must replace or delete is turned into a non-empty directory, which
// neither a rename nor a delete can remove.
struct FaultCase {
    const char* name;
    // A name relative to the data directory; the file must exist once events have been recorded,
    // since the test removes it first.
    const char* blockedFile;
    const char* flag;        // the state flag that reports the fault after a stop
    const char* enableCode;  // what switching on answers while the fault lasts
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class RecorderStopFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RecorderStopFaults, AreReportedInTheStateAndRetriedLater) {
    const FaultCase& c = GetParam();
    RecorderHarness recorder;
    recorder.configure();
    const Value on = recorder.enable();
    recorder.ok("recordEvents", RecorderHarness::batch(on["generation"], 2));

    const QDir data(recorder.options().dataDir);
    // The file has to go first, because mkpath cannot create a directory where a file of that name
    // exists. The "blocker" directory inside makes the new one non-empty.
    ASSERT_TRUE(QFile::remove(data.filePath(c.blockedFile)));
    ASSERT_TRUE(data.mkpath(QStringLiteral("%1/blocker").arg(c.blockedFile)));

    const Value stopped = recorder.stop();
    EXPECT_EQ(stopped["enabled"], false);
    // The fault does not keep the recording alive: enabled is already false, and the flag tells
    // what could not be finished.
    EXPECT_EQ(stopped[c.flag], true) << stopped.dump();
    EXPECT_EQ(recorder.call("setRecording", Value{{"enabled", true}, {"extend", false}}).code,
              c.enableCode);

    ASSERT_TRUE(QDir(data.filePath(c.blockedFile)).removeRecursively());
    // No second stop is sent: once the obstacle is gone, asking for the state is enough for the
    // flag to fall, and switching on works again.
    EXPECT_EQ(recorder.state()[c.flag], false);
    EXPECT_EQ(recorder.enable()["enabled"], true);
}

// A blocked state.json means that the stop could not be written down, a blocked records.jsonl that
// records are still on disk. The two are told apart by different flags and by different codes on
// switching on.
INSTANTIATE_TEST_SUITE_P(Recorder, RecorderStopFaults,
                         ::testing::Values(FaultCase{"state_not_saved", "state.json",
                                                     "stopUnconfirmed", "recorder_storage_failed"},
                                           FaultCase{"records_not_deleted", "records.jsonl",
                                                     "cleanupPending", "recorder_cleanup_pending"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::host::testing
