// The diagnostics recorder's report: sealed to the configured recipient, read back with the
// development private key, refused when changed, saved into the download directory.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <vector>

#include "client/shared/config/diagnostics_report_key.h"
#include "platform/async/coded_error.h"
#include "tests/host/recorder_decrypt.h"
#include "tests/host/recorder_harness.h"

namespace zorv::host::testing {
namespace {

// Sizes of the report's header fields (see host/diagnostics/report_cipher.h).
constexpr std::size_t kMagicBytes = 8;
constexpr std::size_t kWrappedKeyBytes = 384;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// The offsets build on each other and follow the length n of the compiled-in key id: the key id
// starts at 8 + 2 = 10, the wrapped key at 12 + n, the nonce at 396 + n, the tag at 408 + n and
// the cipher text at 424 + n. A change to one field size moves all the fields after it.
std::size_t keyIdOffset() {
    return kMagicBytes + 2;
}
std::size_t wrappedKeyOffset() {
    return keyIdOffset() + config::kDiagnosticsReportKeyId.size() + 2;
}
std::size_t nonceOffset() {
    return wrappedKeyOffset() + kWrappedKeyBytes;
}
std::size_t tagOffset() {
    return nonceOffset() + kNonceBytes;
}
std::size_t cipherOffset() {
    return tagOffset() + kTagBytes;
}

// Asks for a new report and returns its path. A reply of another shape is reported as a failure
// and gives an empty path, so the calling test carries on and may fail again when it reads the
// file.
std::string prepare(RecorderHarness& recorder) {
    const Value reply = recorder.ok("prepareReport");
    if (!reply.is_object() || !reply.contains("path") || !reply["path"].is_string()) {
        ADD_FAILURE() << reply.dump();
        return {};
    }
    return reply["path"].get<std::string>();
}

// Turns the result of a decryption into one comparable string: the error code, or "opened" when
// nothing was thrown. An exception other than CodedError is not caught here and fails the test
// itself.
std::string decryptionFailure(const std::string& file) {
    try {
        decryptReport(file, developmentPrivateKeyPath());
        return "opened";
    } catch (const CodedError& error) {
        return error.code();
    }
}

TEST(RecorderReport, GivesBackExactlyTheRecordedEvents) {
    RecorderHarness recorder;
    recorder.configure();
    const std::string generation = recorder.enable()["generation"];

    // The three batches use separate number ranges (0 and 1, 10, 20), so an envelope that lands in
    // the wrong place shows up as a different producerSequence.
    const Value first = RecorderHarness::batch(generation, 2, 0);
    const Value lifecycle = RecorderHarness::batch(generation, 1, 10);
    const Value last = RecorderHarness::batch(generation, 1, 20);
    recorder.ok("recordEvents", first);
    recorder.ok("recordLifecycleEvents", lifecycle);
    // Marked between two batches, so that the incident must appear as the fourth entry and not
    // simply at the end.
    recorder.ok("markIncident");
    recorder.ok("recordEvents", last);

    const std::string path = prepare(recorder);
    ASSERT_TRUE(path.ends_with(".zorvdiag")) << path;
    ASSERT_TRUE(path.starts_with(QDir(recorder.options().dataDir).absolutePath().toStdString()))
        << path;
    const std::string file = readFileBytes(path);
    ASSERT_EQ(file.substr(0, kMagicBytes), "ZORVDIAG");

    const DecryptedReport report = decryptReport(file, developmentPrivateKeyPath());
    EXPECT_EQ(report.keyId, config::kDiagnosticsReportKeyId);
    EXPECT_EQ(report.header["keyId"], config::kDiagnosticsReportKeyId);
    EXPECT_EQ(report.header["generation"], generation);

    // Kinds and envelopes in the order of the calls above. The null beside "incident" means that
    // there is no envelope to compare; that entry's time is checked separately below.
    const std::vector<std::pair<std::string, Value>> expected = {
        {"events", first["events"][0]},        {"events", first["events"][1]},
        {"lifecycle", lifecycle["events"][0]}, {"incident", nullptr},
        {"events", last["events"][0]},
    };
    // This has to be an ASSERT: the loop and the check of entries[3] index the entries and would
    // run past the end of a shorter list.
    ASSERT_EQ(report.entries.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Value& entry = report.entries[i];
        EXPECT_EQ(entry["kind"], expected[i].first) << i;
        EXPECT_EQ(entry["generation"], generation) << i;
        // Text equality: the number kinds (443.0) and key order survive as they were sent.
        if (!expected[i].second.is_null()) {
            EXPECT_EQ(entry["envelope"].dump(), expected[i].second.dump()) << i;
        }
    }
    // The manual clock is not advanced in this test, so the present wall time is still the time at
    // which the incident was marked.
    EXPECT_EQ(report.entries[3]["atMs"], recorder.clock().wallNowMs());

    // Every report has its own key and nonce, and replaces the one before.
    const std::string again = prepare(recorder);
    const std::string secondFile = readFileBytes(again);
    // Wrapped key and nonce lie next to each other, so a single slice of 384 + 12 = 396 bytes
    // covers both. The first report's bytes were read before the second prepareReport, which
    // deletes that file.
    EXPECT_NE(secondFile.substr(wrappedKeyOffset(), kWrappedKeyBytes + kNonceBytes),
              file.substr(wrappedKeyOffset(), kWrappedKeyBytes + kNonceBytes));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path)));
}

TEST(RecorderReport, KeepsWhatFitsTheBudgetAndCountsTheRest) {
    // Small enough that the 3 * 4 = 12 envelopes sent below, at more than 160 bytes of text each,
    // cannot all be kept.
    constexpr std::int64_t kBudget = 2000;
    RecorderHarness recorder(kBudget);
    recorder.configure();
    const std::string generation = recorder.enable()["generation"];
    constexpr int kBatches = 3;
    constexpr int kPerBatch = 4;
    for (int b = 0; b < kBatches; ++b) {
        recorder.ok("recordEvents", RecorderHarness::batch(generation, kPerBatch, b * kPerBatch));
        // Checked after every batch, since the budget must hold at each step and not only at the
        // end.
        EXPECT_LE(recorder.state()["bytes"].get<std::int64_t>(), kBudget);
    }
    const Value state = recorder.state();
    // Without a dropped record the checks below would pass without ever having reached the budget.
    ASSERT_GT(state["dropped"], 0);

    const DecryptedReport report =
        decryptReport(readFileBytes(prepare(recorder)), developmentPrivateKeyPath());
    // Every envelope is either in the report or counted: if 7 of the 12 were kept, dropped must be
    // 5.
    EXPECT_EQ(static_cast<std::int64_t>(report.entries.size()) + state["dropped"].get<int>(),
              kBatches * kPerBatch);
    EXPECT_EQ(report.header["dropped"], state["dropped"]);
    // What was kept is the unbroken start of what arrived.
    for (std::size_t i = 0; i < report.entries.size(); ++i)
        EXPECT_EQ(report.entries[i]["envelope"]["data"]["producerSequence"], i);
}

TEST(RecorderReport, AfterAClearHoldsNoRecords) {
    RecorderHarness recorder;
    recorder.configure();
    const std::string generation = recorder.enable()["generation"];
    recorder.ok("recordEvents", RecorderHarness::batch(generation, 3));
    const std::string before = prepare(recorder);
    recorder.ok("clearDiagnostics", Value{{"preserveRecording", true}});
    // Clearing removes the prepared report as well as the records, and its old path is no longer
    // accepted for saving, even though the recording itself goes on.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(before)));
    EXPECT_EQ(recorder.call("shareOrSaveReport", Value{{"path", before}}).code,
              "recorder_unknown_report");

    const DecryptedReport report =
        decryptReport(readFileBytes(prepare(recorder)), developmentPrivateKeyPath());
    EXPECT_TRUE(report.entries.empty());
}

struct TamperCase {
    const char* name;
    // A plain function pointer, so a case can name one of the offset functions above or use a
    // lambda without captures for a place inside a field.
    std::size_t (*offset)();
    std::string code;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TamperCase; failures then show the case's name.
void PrintTo(const TamperCase& c, std::ostream* os) {
    *os << c.name;
}

class RecorderReportTampering : public ::testing::TestWithParam<TamperCase> {};

TEST_P(RecorderReportTampering, OneChangedByteMakesTheReportUnreadable) {
    RecorderHarness recorder;
    recorder.configure();
    const std::string generation = recorder.enable()["generation"];
    recorder.ok("recordEvents", RecorderHarness::batch(generation, 2));
    const std::string file = readFileBytes(prepare(recorder));
    // The untouched file must open first; otherwise the error after the change could have another
    // cause.
    ASSERT_EQ(decryptionFailure(file), "opened");

    std::string changed = file;
    const std::size_t at = GetParam().offset();
    ASSERT_LT(at, changed.size());
    // XOR with 1 flips the lowest bit, so the byte is sure to differ whatever it held: the 'Z' of
    // the magic (0x5A) becomes '[' (0x5B).
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_EQ(decryptionFailure(changed), GetParam().code);
}

// The expected code tells which check notices the change. The magic and the wrapped key have codes
// of their own, while a changed key id, nonce, tag or cipher text gets past those and fails at the
// GCM tag. The tag case takes the tag's last byte, at offset 15 of 16, so a comparison of only
// part of the tag would be noticed.
INSTANTIATE_TEST_SUITE_P(
    Recorder, RecorderReportTampering,
    ::testing::Values(
        TamperCase{"magic", [] { return std::size_t{0}; }, "report_bad_magic"},
        // The key id is not secret, but it is authenticated: support must not be misled.
        TamperCase{"key_id", &keyIdOffset, "report_authentication_failed"},
        TamperCase{"wrapped_key", [] { return wrappedKeyOffset() + 7; },
                   "report_key_unwrap_failed"},
        TamperCase{"nonce", &nonceOffset, "report_authentication_failed"},
        TamperCase{"tag", [] { return tagOffset() + kTagBytes - 1; },
                   "report_authentication_failed"},
        TamperCase{"ciphertext", [] { return cipherOffset() + 5; },
                   "report_authentication_failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The cases above are registered as Recorder/RecorderReportTampering, so this plain TEST forms a
// separate suite and does not clash with their fixture. Recording is never switched on here: a
// configured recipient is enough for a report.
TEST(RecorderReportTampering, ACutFileIsRefused) {
    RecorderHarness recorder;
    recorder.configure();
    const std::string file = readFileBytes(prepare(recorder));
    // One byte less leaves the header whole, so only the tag can reveal the loss. The second cut
    // leaves 3 of the 16 tag bytes and so ends inside the header.
    EXPECT_EQ(decryptionFailure(file.substr(0, file.size() - 1)), "report_authentication_failed");
    EXPECT_EQ(decryptionFailure(file.substr(0, tagOffset() + 3)), "report_truncated");
}

TEST(RecorderReport, SaveCopiesIntoTheDownloadDirectoryWithoutOverwriting) {
    RecorderHarness recorder;
    recorder.configure();
    const std::string generation = recorder.enable()["generation"];
    recorder.ok("recordEvents", RecorderHarness::batch(generation, 1));
    const std::string path = prepare(recorder);

    const Value saved = recorder.ok("shareOrSaveReport", Value{{"path", path}});
    EXPECT_EQ(saved.dump(), R"({"status":"saved"})");
    // The same report is saved a second time to force a name collision in the download directory.
    recorder.ok("shareOrSaveReport", Value{{"path", path}});

    const QDir downloads(recorder.options().downloadDir);
    const QStringList files = downloads.entryList(QDir::Files, QDir::Name);
    const QString name = QFileInfo(QString::fromStdString(path)).fileName();
    // completeBaseName drops only the last suffix, so "x.zorvdiag" gives "x (2).zorvdiag" for the
    // second copy.
    const QString second = QFileInfo(name).completeBaseName() + QStringLiteral(" (2).zorvdiag");
    QStringList expected{name, second};
    // The listing is sorted by name, and the space in " (2)" comes before the dot of the plain
    // name, so the numbered copy is listed first.
    expected.sort();
    EXPECT_EQ(files.join(QStringLiteral(" | ")).toStdString(),
              expected.join(QStringLiteral(" | ")).toStdString());
    // This also shows that saving copies and does not move: the recorder's own file must still be
    // there to compare with.
    for (const QString& copy : files)
        EXPECT_EQ(readFileBytes(downloads.filePath(copy).toStdString()), readFileBytes(path));

    // Stopping deletes the recorder's copy; the user's saved copies stay.
    recorder.stop();
    EXPECT_EQ(recorder.call("shareOrSaveReport", Value{{"path", path}}).code,
              "recorder_unknown_report");
    EXPECT_EQ(downloads.entryList(QDir::Files).size(), 2);
}

}  // namespace
}  // namespace zorv::host::testing
