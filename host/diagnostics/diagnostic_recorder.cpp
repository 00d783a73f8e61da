/*
 * Keeps a time-limited recording of diagnostic events on disk and turns it into a sealed report.
 * Public calls go through settle(), which first applies what elapsed time or an earlier failure
 * left open, so that the switch they then look at is current. Accepted events become JSON lines in
 * the record store, tagged with the generation of the recording, and a report seals a header plus
 * those lines for the configured key. The consent state lives in members that save() mirrors to a
 * state file and load() reads back. A key must be configured before recording can be switched on,
 * and a report prepared before it can be saved.
 */
#include "host/diagnostics/diagnostic_recorder.h"

#include <openssl/rand.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <array>
#include <initializer_list>
#include <set>
#include <string_view>

#include "host/diagnostics/report_cipher.h"
#include "platform/async/coded_error.h"
#include "platform/json/json_parse.h"
#include "platform/json/json_write.h"
#include "platform/storage/app_paths.h"

namespace zorv::host {

namespace {

using channels::Value;

constexpr const char* kInvalidArguments = "recorder_invalid_arguments";
constexpr const char* kNotConfigured = "recorder_not_configured";
constexpr const char* kCleanupPending = "recorder_cleanup_pending";
constexpr const char* kInvalidBatch = "recorder_invalid_batch";
constexpr const char* kBatchTooLarge = "recorder_batch_too_large";
constexpr const char* kInvalidEnvelope = "recorder_invalid_envelope";
constexpr const char* kEnvelopeTooLarge = "recorder_envelope_too_large";
constexpr const char* kNotRecording = "recorder_not_recording";
constexpr const char* kGenerationMismatch = "recorder_generation_mismatch";
constexpr const char* kStorageFailed = "recorder_storage_failed";
constexpr const char* kRandomFailed = "recorder_random_failed";
constexpr const char* kReportFailed = "recorder_report_failed";
constexpr const char* kUnknownReport = "recorder_unknown_report";
constexpr const char* kSaveFailed = "recorder_save_failed";

// Sizes in random bytes, and each byte becomes two hex digits: a generation has 32 characters, the
// random part of a report name has 8.
constexpr std::size_t kGenerationBytes = 16;
constexpr std::size_t kReportNameRandomBytes = 4;
constexpr int kStateFileVersion = 1;
constexpr int kReportTextVersion = 1;

const QString kRecordsFile = QStringLiteral("records.jsonl");
const QString kStateFile = QStringLiteral("state.json");
const QString kReportsDir = QStringLiteral("reports");
// Purging and replacing find reports by this suffix, so after a change of it the reports already
// on disk would no longer be deleted.
const QString kReportSuffix = QStringLiteral(".zorvdiag");

const std::set<std::string, std::less<>> kEventNames = {
    "app.start", "auth.stage", "dns.resolve", "health.sample", "recovery.stage", "vpn.stage"};
// Both names are also in kEventNames: recordEvents takes them too, while recordLifecycleEvents
// takes nothing else.
const std::set<std::string, std::less<>> kLifecycleEventNames = {"recovery.stage", "vpn.stage"};

// Returns two lowercase digits per byte, high half first, so 0xaf gives "af". The size is compared
// with the 32-byte buffer before RAND_bytes runs, since that call would otherwise write past its
// end.
std::string randomHex(std::size_t bytes) {
    std::array<unsigned char, 32> buffer{};
    if (bytes > buffer.size() || RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1)
        throw CodedError(kRandomFailed);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        hex.push_back(kDigits[buffer[i] >> 4]);
        hex.push_back(kDigits[buffer[i] & 0x0f]);
    }
    return hex;
}

// Accepts exactly the form randomHex(kGenerationBytes) produces, upper case excluded. recordBatch
// relies on this too: such text can go into a JSON string without escaping.
bool isGeneration(std::string_view text) {
    if (text.size() != kGenerationBytes * 2) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A call that takes no argument: absent, null or an empty map (the app's codec may send any).
void requireNoArguments(const DiagnosticRecorder::Args& args) {
    if (!args || args->is_null()) return;
    if (args->is_object() && args->empty()) return;
    throw CodedError(kInvalidArguments);
}

// A map holding exactly `keys`, each present.
const Value& requireMap(const DiagnosticRecorder::Args& args,
                        std::initializer_list<std::string_view> keys) {
    // Equal size together with the presence of every key rules out unknown keys: a map with
    // "keyId", "publicKey" and one more has size 3 against 2 and is refused.
    if (!args || !args->is_object() || args->size() != keys.size())
        throw CodedError(kInvalidArguments);
    for (const std::string_view key : keys) {
        if (!args->contains(key)) throw CodedError(kInvalidArguments);
    }
    // The result refers into `args`, as do the texts requireText takes from it, so none of them
    // may outlive the caller's argument.
    return *args;
}

// Call it after requireMap has proved the key present; for a missing key at() throws the JSON
// library's own exception instead of a CodedError.
const std::string& requireText(const Value& map, std::string_view key) {
    const Value& value = map.at(std::string(key));
    if (!value.is_string()) throw CodedError(kInvalidArguments);
    return value.get_ref<const std::string&>();
}

// Nothing is converted: 1 or "true" is refused just like a missing switch.
bool requireBool(const Value& map, std::string_view key) {
    const Value& value = map.at(std::string(key));
    if (!value.is_boolean()) throw CodedError(kInvalidArguments);
    return value.get<bool>();
}

// An envelope as the app's diagnostics service builds it. Returns its compact JSON text.
std::string checkEnvelope(const Value& envelope, bool lifecycle) {
    if (!envelope.is_object() || envelope.size() != 2 || !envelope.contains("event") ||
        !envelope.contains("data"))
        throw CodedError(kInvalidEnvelope);
    const Value& event = envelope.at("event");
    const auto& names = lifecycle ? kLifecycleEventNames : kEventNames;
    if (!event.is_string() || !names.contains(event.get_ref<const std::string&>()))
        throw CodedError(kInvalidEnvelope);
    const Value& data = envelope.at("data");
    if (!data.is_object()) throw CodedError(kInvalidEnvelope);
    // Keeps the data flat: a nested map, a list or a null refuses the envelope, while an empty
    // data map passes.
    for (const auto& [key, value] : data.items()) {
        if (!(value.is_string() || value.is_number() || value.is_boolean()))
            throw CodedError(kInvalidEnvelope);
    }
    std::string text;
    try {
        text = json::writeCompact(envelope);
    } catch (const json::JsonError&) {
        throw CodedError(kInvalidEnvelope);
    }
    // The limit applies to the text as it will be stored, in bytes rather than characters: 1600
    // bytes pass, 1601 do not.
    if (text.size() > kMaxEnvelopeBytes) throw CodedError(kEnvelopeTooLarge);
    return text;
}

// An absent key and a null both mean that no time is set. Any other non-integer throws, which
// makes load() discard the whole state.
std::optional<std::int64_t> optionalMs(const Value& state, const char* key) {
    const auto it = state.find(key);
    if (it == state.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) throw CodedError(kStorageFailed);
    return it->get<std::int64_t>();
}

}  // namespace

// The options are moved into options_ first, and store_ then takes its path and budget from that
// member. This depends on options_ being declared before store_ in the class.
DiagnosticRecorder::DiagnosticRecorder(RecorderOptions options, std::shared_ptr<async::Clock> clock)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      store_(QDir(options_.dataDir).filePath(kRecordsFile), options_.recordBudgetBytes) {
    // Runs once all members exist, because a state that cannot be used makes load() purge store_.
    load();
}

// ---- state -------------------------------------------------------------------------------

Value DiagnosticRecorder::stateMap() const {
    Value map = Value::object();
    map["enabled"] = enabled_;
    map["available"] = recipient_.has_value();
    map["cleanupPending"] = cleanupPending_;
    map["stopUnconfirmed"] = stopUnconfirmed_;
    // The reply calls this "expiresAt", the state file "expiresAtMs"; null means that no expiry is
    // set.
    map["expiresAt"] = expiresAtMs_ ? Value(*expiresAtMs_) : Value(nullptr);
    map["bytes"] = store_.bytes();
    map["dropped"] = dropped_;
    map["generation"] = generation_;
    return map;
}

void DiagnosticRecorder::load() {
    QFile file(QDir(options_.dataDir).filePath(kStateFile));
    // No state file yet: the member defaults stand, with recording off.
    if (!file.exists()) return;
    try {
        if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxStateFileBytes)
            throw CodedError(kStorageFailed);
        const QByteArray text = file.read(kMaxStateFileBytes + 1);
        const Value state =
            json::parse(std::string_view(text.constData(), text.size()), kMaxStateFileBytes);
        if (!state.is_object() || state.value("version", Value()) != kStateFileVersion ||
            !state.contains("enabled") || !state["enabled"].is_boolean() ||
            !state.contains("generation") || !state["generation"].is_string() ||
            !state.contains("dropped") || !state["dropped"].is_number_integer())
            throw CodedError(kStorageFailed);
        enabled_ = state["enabled"].get<bool>();
        generation_ = state["generation"].get<std::string>();
        dropped_ = std::max<std::int64_t>(0, state["dropped"].get<std::int64_t>());
        expiresAtMs_ = optionalMs(state, "expiresAtMs");
        retainUntilMs_ = optionalMs(state, "retainUntilMs");
        // An enabled state without an expiry would never end in settle(), and one with a malformed
        // generation could match no batch, so either counts as unreadable.
        if (enabled_ && (!expiresAtMs_ || !isGeneration(generation_)))
            throw CodedError(kStorageFailed);
    } catch (const CodedError&) {
        // Whether the user's consent is in force cannot be known: nothing is recorded and
        // nothing recorded is kept.
        enabled_ = false;
        expiresAtMs_.reset();
        generation_.clear();
        dropped_ = 0;
        retainUntilMs_.reset();
        cleanupPending_ = !purgeRecordsAndReports();
        // Replaces the unusable file with a stopped state. If that fails, settle() tries again on
        // later calls.
        stopUnconfirmed_ = !save();
    }
}

// Returns false instead of throwing, so that callers can choose between rolling back, flagging and
// ignoring. QSaveFile puts the new content in place only at commit(), so an earlier return leaves
// the previous state file as it was.
bool DiagnosticRecorder::save() {
    Value state = Value::object();
    state["version"] = kStateFileVersion;
    state["enabled"] = enabled_;
    state["expiresAtMs"] = expiresAtMs_ ? Value(*expiresAtMs_) : Value(nullptr);
    state["generation"] = generation_;
    state["dropped"] = dropped_;
    state["retainUntilMs"] = retainUntilMs_ ? Value(*retainUntilMs_) : Value(nullptr);
    try {
        ensureDataDir();
    } catch (const CodedError&) {
        return false;
    }
    QSaveFile file(QDir(options_.dataDir).filePath(kStateFile));
    if (!file.open(QIODevice::WriteOnly)) return false;
    const std::string text = json::writeCompact(state);
    if (file.write(text.data(), static_cast<qint64>(text.size())) !=
        static_cast<qint64>(text.size()))
        return false;
    return file.commit();
}

void DiagnosticRecorder::ensureDataDir() const {
    storage::AppPaths::ensurePrivateDir(options_.dataDir);
}

// Applies what time and earlier failures left open: the end of a recording at its expiry, the
// end of the retention of its records, and a stop or a deletion that did not go through.
void DiagnosticRecorder::settle() {
    const std::int64_t now = clock_->wallNowMs();
    if (enabled_ && expiresAtMs_ && now >= *expiresAtMs_) {
        // Retention counts from the expiry itself, not from the call that notices it. With an
        // expiry at 1000 and a retention of 500, a first call at 1600 ends the recording here,
        // sets the limit to 1500 and purges in the next block.
        retainUntilMs_ = *expiresAtMs_ + options_.retention.count();
        enabled_ = false;
        expiresAtMs_.reset();
        generation_.clear();
        // save() stands on the left so that it runs even when the flag is already set, and a flag
        // set earlier stays set until the retry below.
        stopUnconfirmed_ = !save() || stopUnconfirmed_;
    }
    if (!enabled_ && retainUntilMs_ && now >= *retainUntilMs_) {
        if (purgeRecordsAndReports()) {
            retainUntilMs_.reset();
            dropped_ = 0;
            // A failed write is tolerable: the old limit is then read back after a restart and
            // leads to another purge.
            save();
        } else {
            cleanupPending_ = true;
        }
    }
    if (cleanupPending_) cleanupPending_ = !purgeRecordsAndReports();
    if (stopUnconfirmed_) stopUnconfirmed_ = !save();
}

// The members are cleared before the disk is touched, so a failed deletion or write still leaves
// recording off in this process.
void DiagnosticRecorder::stopRecording() {
    enabled_ = false;
    expiresAtMs_.reset();
    generation_.clear();
    retainUntilMs_.reset();
    dropped_ = 0;
    cleanupPending_ = !purgeRecordsAndReports();
    stopUnconfirmed_ = !save();
}

bool DiagnosticRecorder::purgeRecordsAndReports() {
    bool purged = store_.purge();
    QDir reports(QDir(options_.dataDir).filePath(kReportsDir));
    if (reports.exists()) {
        const QStringList names =
            reports.entryList({QStringLiteral("*") + kReportSuffix}, QDir::Files | QDir::Hidden);
        // remove() comes first in the condition so that one failure does not keep the remaining
        // reports from being deleted.
        for (const QString& name : names) purged = reports.remove(name) && purged;
    }
    // Forgotten even when a file could not be removed, so a purged report can no longer be saved.
    reportPath_.clear();
    return purged;
}

void DiagnosticRecorder::appendLines(const std::vector<std::string>& lines) {
    try {
        ensureDataDir();
    } catch (const CodedError&) {
        throw CodedError(kStorageFailed);
    }
    // Lines the store refuses raise no error here; they are only added to the dropped count.
    const std::size_t refused = store_.append(lines);
    if (refused > 0) {
        dropped_ += static_cast<std::int64_t>(refused);
        save();  // the count is informative; a failed write only loses it on restart
    }
}

// ---- methods -----------------------------------------------------------------------------

Value DiagnosticRecorder::configure(const Args& args) {
    settle();
    const Value& map = requireMap(args, {"keyId", "publicKey"});
    const std::string& keyId = requireText(map, "keyId");
    const std::string& publicKey = requireText(map, "publicKey");
    try {
        recipient_ = RecipientKey::fromBase64(keyId, publicKey);
    } catch (const CodedError&) {
        recipient_.reset();
        throw;
    }
    return stateMap();
}

Value DiagnosticRecorder::getState(const Args& args) {
    requireNoArguments(args);
    settle();
    return stateMap();
}

Value DiagnosticRecorder::setRecording(const Args& args) {
    // The arguments are checked before settle(), so a malformed call changes no state.
    const Value& map = requireMap(args, {"enabled", "extend"});
    const bool enable = requireBool(map, "enabled");
    const bool extend = requireBool(map, "extend");
    settle();
    // Handled ahead of the checks below: switching off needs neither a key nor a finished cleanup.
    if (!enable) {
        stopRecording();
        return stateMap();
    }
    if (!recipient_) throw CodedError(kNotConfigured);
    if (cleanupPending_) throw CodedError(kCleanupPending);
    if (enabled_ && !extend) return stateMap();

    const bool wasEnabled = enabled_;
    const auto oldExpiry = expiresAtMs_;
    const auto oldRetention = retainUntilMs_;
    const std::string oldGeneration = generation_;
    // Extending keeps the generation, so batches already tagged with it still match; with
    // recording off, "extend" makes no difference and a fresh one is drawn. This comes before any
    // member changes, so a failure of the random source leaves the state intact.
    const std::string generation = wasEnabled ? generation_ : randomHex(kGenerationBytes);
    enabled_ = true;
    generation_ = generation;
    // Counted from now, not added to the old expiry: with a period of 500, a start at 1000 ends at
    // 1500, and an extension at 1200 moves that to 1700.
    expiresAtMs_ = clock_->wallNowMs() + options_.recordingPeriod.count();
    // Records kept from an expired recording lose their own limit here and stay in the store
    // beside the new ones.
    retainUntilMs_.reset();
    if (!save()) {
        // A recording the recorder cannot remember across a restart is not started.
        enabled_ = wasEnabled;
        generation_ = oldGeneration;
        expiresAtMs_ = oldExpiry;
        retainUntilMs_ = oldRetention;
        throw CodedError(kStorageFailed);
    }
    return stateMap();
}

Value DiagnosticRecorder::clearDiagnostics(const Args& args) {
    const Value& map = requireMap(args, {"preserveRecording"});
    const bool preserve = requireBool(map, "preserveRecording");
    settle();
    if (!preserve) {
        stopRecording();
        return stateMap();
    }
    cleanupPending_ = !purgeRecordsAndReports();
    // With recording off there is no retention left to wait for; a deletion that failed is
    // followed up through cleanupPending_.
    if (!enabled_) retainUntilMs_.reset();
    dropped_ = 0;
    save();
    return stateMap();
}

Value DiagnosticRecorder::markIncident(const Args& args) {
    requireNoArguments(args);
    settle();
    // With recording off the mark is silently skipped, whereas a batch is refused with an error.
    if (enabled_) {
        Value line = Value::object();
        line["kind"] = "incident";
        line["generation"] = generation_;
        line["atMs"] = clock_->wallNowMs();
        appendLines({json::writeCompact(line) + "\n"});
    }
    return stateMap();
}

Value DiagnosticRecorder::recordEvents(const Args& args) {
    return recordBatch(args, BatchKind::events);
}

Value DiagnosticRecorder::recordLifecycleEvents(const Args& args) {
    return recordBatch(args, BatchKind::lifecycle);
}

Value DiagnosticRecorder::recordBatch(const Args& args, BatchKind kind) {
    const Value& map = requireMap(args, {"generation", "events"});
    const std::string& generation = requireText(map, "generation");
    if (!isGeneration(generation)) throw CodedError(kInvalidArguments);
    const Value& events = map.at("events");
    if (!events.is_array()) throw CodedError(kInvalidArguments);
    if (events.empty()) throw CodedError(kInvalidBatch);
    if (events.size() > kMaxBatchEvents) throw CodedError(kBatchTooLarge);

    // The whole batch is checked before anything is stored.
    const bool lifecycle = kind == BatchKind::lifecycle;
    const std::int64_t now = clock_->wallNowMs();
    std::vector<std::string> lines;
    lines.reserve(events.size());
    for (const Value& envelope : events) {
        const std::string envelopeText = checkEnvelope(envelope, lifecycle);
        // Built by hand around the envelope text that was already serialized and measured. The
        // result reads {"kind":"events","generation":"...","receivedAtMs":1000,"envelope":{...}},
        // and the line feed ends the record.
        lines.push_back(R"({"kind":")" + std::string(lifecycle ? "lifecycle" : "events") +
                        R"(","generation":")" + generation + R"(","receivedAtMs":)" +
                        std::to_string(now) + R"(,"envelope":)" + envelopeText + "}\n");
    }

    // Must precede the check of enabled_: a recording whose expiry has passed is switched off
    // here, and the batch is refused.
    settle();
    if (!recipient_) throw CodedError(kNotConfigured);
    if (!enabled_) throw CodedError(kNotRecording);
    // Turns away a batch collected under an earlier recording that arrives after a new one has
    // started.
    if (generation != generation_) throw CodedError(kGenerationMismatch);
    appendLines(lines);
    return nullptr;
}

Value DiagnosticRecorder::prepareReport(const Args& args) {
    requireNoArguments(args);
    settle();
    // Only the key is required, not a running recording, so records still in retention can be
    // reported.
    if (!recipient_) throw CodedError(kNotConfigured);

    Value header = Value::object();
    header["format"] = "zorv-diagnostics-report";
    header["version"] = kReportTextVersion;
    header["createdAtMs"] = clock_->wallNowMs();
    header["keyId"] = recipient_->keyId();
    header["enabled"] = enabled_;
    header["generation"] = generation_;
    header["dropped"] = dropped_;
    const std::string plainText = json::writeCompact(header) + "\n" + store_.readAll();
    const std::string sealed = ReportCipher::seal(*recipient_, plainText);

    // The stamp is in UTC, so time 0 gives "19700101-000000". The random digits after it tell
    // apart reports made within the same second.
    const QString stamp = QDateTime::fromMSecsSinceEpoch(clock_->wallNowMs(), Qt::UTC)
                              .toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString name =
        QStringLiteral("zorv-diagnostics-%1-%2%3")
            .arg(stamp, QString::fromStdString(randomHex(kReportNameRandomBytes)), kReportSuffix);
    QString reportsDir;
    try {
        reportsDir =
            storage::AppPaths::ensurePrivateDir(QDir(options_.dataDir).filePath(kReportsDir));
    } catch (const CodedError&) {
        throw CodedError(kReportFailed);
    }
    const QString path = QDir(reportsDir).filePath(name);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(sealed.data(), static_cast<qint64>(sealed.size())) !=
            static_cast<qint64>(sealed.size()) ||
        !file.commit())
        throw CodedError(kReportFailed);

    // Only the newest report is kept: the app shares or saves the one it just asked for.
    QDir reports(reportsDir);
    // Older reports go only after the new one is committed, so a failed write leaves the previous
    // report usable. One that cannot be removed is tried again at the next report or purge.
    for (const QString& old :
         reports.entryList({QStringLiteral("*") + kReportSuffix}, QDir::Files | QDir::Hidden)) {
        if (old != name) reports.remove(old);
    }
    reportPath_ = path;
    return Value{{"path", path.toStdString()}};
}

Value DiagnosticRecorder::shareOrSaveReport(const Args& args) {
    const Value& map = requireMap(args, {"path"});
    const std::string& path = requireText(map, "path");
    if (path.size() > kMaxReportPathChars) throw CodedError(kInvalidArguments);
    settle();
    // Only the report this recorder prepared last leaves it: the app cannot have any other
    // file copied.
    if (reportPath_.isEmpty() || QString::fromStdString(path) != reportPath_ ||
        !QFileInfo(reportPath_).isFile())
        throw CodedError(kUnknownReport);

    if (!QDir().mkpath(options_.downloadDir)) throw CodedError(kSaveFailed);
    const QFileInfo report(reportPath_);
    const QDir downloads(options_.downloadDir);
    QString target = downloads.filePath(report.fileName());
    // Tries the plain name, then "name (2).zorvdiag" up to "name (100).zorvdiag"; if that exists
    // too, attempt reaches 101 and the save fails.
    for (int attempt = 2; QFileInfo::exists(target); ++attempt) {
        if (attempt > kMaxSaveNameAttempts) throw CodedError(kSaveFailed);
        target = downloads.filePath(QStringLiteral("%1 (%2)%3")
                                        .arg(report.completeBaseName())
                                        .arg(attempt)
                                        .arg(kReportSuffix));
    }
    // QFile::copy does not overwrite, so a file that appears under this name after the loop makes
    // the save fail and stays untouched.
    if (!QFile::copy(reportPath_, target)) throw CodedError(kSaveFailed);
    return Value{{"status", "saved"}};
}

}  // namespace zorv::host
