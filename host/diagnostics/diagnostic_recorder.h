#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/diagnostics/recipient_key.h"
#include "host/diagnostics/record_store.h"
#include "host/diagnostics/recorder_options.h"
#include "platform/async/clock.h"
#include "platform/channels/value.h"

namespace zorv::host {

// Bounds of what the app may hand over in one call.
inline constexpr std::size_t kMaxBatchEvents = 32;
inline constexpr std::size_t kMaxEnvelopeBytes = 1600;
inline constexpr std::size_t kMaxReportPathChars = 4096;
// Bound of the recorder's own state file, read back at start.
inline constexpr std::int64_t kMaxStateFileBytes = 64 * 1024;
// How many "name (n).zorvdiag" variants a save tries before it gives up.
inline constexpr int kMaxSaveNameAttempts = 100;

// The development host's stand-in for the native diagnostics recorder: it keeps the consent
// state (switch, expiry, generation), stores the batches the app delivers under its directory
// within a byte budget, and seals them into an encrypted report for the recipient key the app
// configured. The recorder's consent state survives a restart of the host (a small state file);
// the recipient key does not, so the app configures again at every start.
//
// Every method runs synchronously on the caller's thread (the host's Qt main thread) and either
// returns the reply value or throws CodedError with one of these codes:
//   recorder_invalid_arguments    the argument is not of the method's form: a missing key, a
//                                 value of another kind, an unknown key, a malformed generation
//   recorder_invalid_key_id       configure: the key id is not 1-64 safe characters
//   recorder_invalid_public_key   configure: not a base64 DER SubjectPublicKeyInfo of RSA-3072
//   recorder_not_configured       setRecording(true), recordEvents, recordLifecycleEvents or
//                                 prepareReport before a configure succeeded
//   recorder_cleanup_pending      setRecording(true) while records of an earlier recording
//                                 could not be deleted yet
//   recorder_invalid_batch        an events list that is empty
//   recorder_batch_too_large      an events list of more than 32 envelopes
//   recorder_invalid_envelope     an envelope that is not {"event": wire name, "data": flat map}
//                                 (lifecycle batches: only "vpn.stage" and "recovery.stage")
//   recorder_envelope_too_large   an envelope whose compact JSON exceeds 1600 bytes
//   recorder_not_recording        a batch while recording is off
//   recorder_generation_mismatch  a batch of another recording than the current one
//   recorder_storage_failed       the records or the state could not be written or read
//   recorder_random_failed        no secure random bytes for a generation or a report name
//   recorder_encryption_failed    the report could not be sealed
//   recorder_report_failed        the report file could not be written
//   recorder_unknown_report       shareOrSaveReport with a path other than the last prepared one
//   recorder_save_failed          the copy into the download directory failed
// A refused batch stores nothing. Failures that concern the stop of a recording are reported in
// the state instead of raised: records that could not be deleted show "cleanupPending", a stop
// that could not be written to the state file shows "stopUnconfirmed"; both are retried by every
// later call.
class DiagnosticRecorder {
public:
    using Args = std::optional<channels::Value>;

    DiagnosticRecorder(RecorderOptions options, std::shared_ptr<async::Clock> clock);
    DiagnosticRecorder(const DiagnosticRecorder&) = delete;
    DiagnosticRecorder& operator=(const DiagnosticRecorder&) = delete;

    // {"keyId": text, "publicKey": text} -> state map. A refused key also forgets an earlier
    // one: the recorder is then not available until a configure succeeds.
    channels::Value configure(const Args& args);
    // No argument -> state map.
    channels::Value getState(const Args& args);
    // {"enabled": bool, "extend": bool} -> state map. Switching on starts a recording of 72 h
    // with a fresh generation, or keeps the running one (extend: its expiry moves to now + 72 h).
    // Switching off ends the recording and deletes its records and reports.
    channels::Value setRecording(const Args& args);
    // {"preserveRecording": bool} -> state map. Deletes records and reports; true keeps the
    // switch, the expiry and the generation, false also switches recording off.
    channels::Value clearDiagnostics(const Args& args);
    // No argument -> state map. While recording, stores an incident mark after the records
    // that came before it.
    channels::Value markIncident(const Args& args);
    // {"generation": text, "events": list of envelopes} -> null.
    channels::Value recordEvents(const Args& args);
    channels::Value recordLifecycleEvents(const Args& args);
    // No argument -> {"path": the sealed report, ending in ".zorvdiag"}. Replaces the report
    // prepared before.
    channels::Value prepareReport(const Args& args);
    // {"path": text} -> {"status": "saved"}: copies the report into the download directory
    // under a name no other file there has.
    channels::Value shareOrSaveReport(const Args& args);

private:
    enum class BatchKind { events, lifecycle };

    channels::Value stateMap() const;
    channels::Value recordBatch(const Args& args, BatchKind kind);
    void settle();
    void load();
    bool save();
    void ensureDataDir() const;
    void stopRecording();
    bool purgeRecordsAndReports();
    void appendLines(const std::vector<std::string>& lines);

    RecorderOptions options_;
    std::shared_ptr<async::Clock> clock_;
    RecordStore store_;
    std::optional<RecipientKey> recipient_;

    // Persisted in the state file.
    bool enabled_ = false;
    std::optional<std::int64_t> expiresAtMs_;
    std::string generation_;
    std::int64_t dropped_ = 0;
    std::optional<std::int64_t> retainUntilMs_;

    bool cleanupPending_ = false;
    bool stopUnconfirmed_ = false;
    QString reportPath_;
};

}  // namespace zorv::host
