#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/json/json_error.h"

namespace zorv::anti_phishing {

// The files of the directory the client shares with the native check.
inline constexpr char kConfigFile[] = "config.json";
inline constexpr char kWhitelistFile[] = "whitelist.json";
inline constexpr char kBlocklistManifestFile[] = "blocklist.json";
inline constexpr char kBlocklistDataFile[] = "blocklist.bin";
inline constexpr char kUserWhitelistFile[] = "user-whitelist.json";
inline constexpr char kAcknowledgedFile[] = "acknowledged.json";
inline constexpr char kRecordsFile[] = "records.jsonl";
inline constexpr char kCountersFile[] = "counters.json";
inline constexpr char kAgeCacheFile[] = "age-cache.json";
inline constexpr char kLegacyBlocklistDataFile[] = "tw165.bin";
inline constexpr char kLegacyBlocklistManifestFile[] = "tw165.json";

// Check records older than this many seconds are no longer shown.
inline constexpr std::int64_t kRecordWindowSeconds = 1'209'600;  // 14 days

// The largest published allow list the client accepts (download and file alike).
inline constexpr std::int64_t kMaxPublishedWhitelistBytes = 1'048'576;
// Read bounds of the other files. The native side appends to records.jsonl without limit: only
// its newest kMaxRecordsBytes are read.
inline constexpr std::int64_t kMaxSmallFileBytes = 65'536;       // config, manifest, counters
inline constexpr std::int64_t kMaxUserFileBytes = 1'048'576;     // user list, acknowledgements
inline constexpr std::int64_t kMaxRecordsBytes = 4 * 1'048'576;  // the tail of records.jsonl

// Failure codes of the store.
inline constexpr char kInvalidWhitelistCode[] = "anti_phishing_invalid_whitelist";
inline constexpr char kStoreWriteFailedCode[] = "anti_phishing_store_write_failed";
inline constexpr char kStorePathRejectedCode[] = "anti_phishing_store_path_rejected";
inline constexpr char kStoreReadFailedCode[] = "anti_phishing_store_read_failed";

// A document that is not what its format requires: a fixed code and a fixed message.
class AntiPhishingFormatError : public CodedError {
public:
    AntiPhishingFormatError(const char* code, const char* message)
        : CodedError(code), message_(message) {}
    const char* message() const noexcept { return message_; }

private:
    const char* message_;
};

// The settings the native check reads ("config.json").
struct AntiPhishingConfig {
    bool enabled = false;
    QStringList ownHosts;
    bool idnAlerts = true;

    bool operator==(const AntiPhishingConfig&) const = default;
};

// A host name as the lists write it: at most 253 characters, labels of 1 to 63 characters of
// lower-case ASCII letters, digits and inner hyphens, no empty label and no trailing dot.
bool isValidListName(std::string_view name);

// Times as the store writes and reads them. Parsing takes an ISO-8601 date and time ("T" or a
// space between them; optional seconds and fraction; "Z", "+hh:mm", "+hhmm" or "+hh"; without a
// zone it is local time) or a date alone (local midnight); the result is in UTC, fractions
// kept to the millisecond.
std::optional<QDateTime> parseAntiPhishingTime(QStringView text);
// YYYY-MM-DDTHH:MM:SSZ of `time` in UTC; fractions of seconds are dropped.
QString antiPhishingTimeText(const QDateTime& time);

// A valid published allow list, kept as the decoded document.
class PublishedWhitelist {
public:
    // The list when `document` is valid: an object with "format" "whitelist-v1", "version" of
    // the form YYYY-MM-DD, "generated_at" of the form YYYY-MM-DDTHH:MM:SS[.fraction]Z that is a
    // real date and time, a non-empty "domains" of valid names that each contain a dot, and an
    // "age_exempt_suffixes" list of valid names. Other keys are allowed.
    static std::optional<PublishedWhitelist> fromJson(const json::Value& document);
    // The same from downloaded bytes (strict UTF-8, JSON, at most kMaxPublishedWhitelistBytes);
    // none for anything else.
    static std::optional<PublishedWhitelist> fromBytes(const QByteArray& bytes);

    const json::Value& document() const { return *document_; }
    QString version() const;
    QStringList domains() const;
    QStringList ageExemptSuffixes() const;

    // Same domains and exempt suffixes, in the same order ("version" and "generated_at" do not
    // count).
    bool sameContent(const PublishedWhitelist& other) const;

private:
    explicit PublishedWhitelist(std::shared_ptr<const json::Value> document)
        : document_(std::move(document)) {}
    std::shared_ptr<const json::Value> document_;
};

// The blocklist manifest ("blocklist.json"): the data file holds count entries of 8 bytes whose
// SHA-256 digest is sha256 (64 lower-case hexadecimal digits).
struct BlocklistManifest {
    QString version;
    std::int64_t count = 0;
    QString sha256;

    // None unless an object with a text "version", an integer "count" of at least 0 (2.0 is
    // not an integer) and a "sha256" of 64 lower-case hexadecimal digits.
    static std::optional<BlocklistManifest> fromJson(const json::Value& document);
    // The same from bytes (strict UTF-8 and JSON, at most kMaxSmallFileBytes).
    static std::optional<BlocklistManifest> fromBytes(const QByteArray& bytes);

    bool operator==(const BlocklistManifest&) const = default;
};

// One lookup a check made.
struct AntiPhishingLookup {
    QString service;
    bool ok = false;
    std::optional<QString> error;

    static std::optional<AntiPhishingLookup> fromJson(const json::Value& value);
    bool operator==(const AntiPhishingLookup&) const = default;
};

// One check the native side recorded (a line of records.jsonl).
struct AntiPhishingRecord {
    QDateTime time;  // UTC
    QString domain;
    QString result;  // "alerted", "passed", "passed_unverified", "suspect", "unchecked", ...
    QString step;    // the check step that decided
    std::optional<QString> registered;
    std::vector<AntiPhishingLookup> lookups;

    // None for a line that is not a JSON object with a parseable "time" and text "domain",
    // "result" and "step" (also for invalid UTF-8).
    static std::optional<AntiPhishingRecord> fromJsonLine(std::string_view line);
    bool operator==(const AntiPhishingRecord&) const = default;
};

// Domain to the time of the newest acknowledged alert (UTC, whole seconds).
using AntiPhishingAcknowledgements = std::map<QString, QDateTime>;

// The client's access to the directory it shares with the native check: one operation per file,
// no cache and no lock (callers serialise their read-modify-writes). Readers never fail because
// of a file's content; writers replace files atomically and pass file-system failures on
// (CodedError kStoreWriteFailedCode).
//
// `allowedRoot` is the application's data directory: clear() refuses (kStorePathRejectedCode)
// a store directory that is not an absolute path strictly inside it, or that is or passes
// through a symbolic link, so a wrong path from the native side can never empty another
// directory.
class AntiPhishingStore {
public:
    AntiPhishingStore(QString directory, QString allowedRoot,
                      std::shared_ptr<async::Clock> clock = async::Clock::system());

    const QString& directory() const { return directory_; }
    const QString& allowedRoot() const { return allowedRoot_; }
    // Whether `directory` may hold a store under `allowedRoot` (see above). A directory that
    // does not exist yet is judged by its nearest existing parent.
    static bool isAcceptableDirectory(const QString& directory, const QString& allowedRoot);

    // Reading.
    QCoro::Task<std::optional<AntiPhishingConfig>> readConfig() const;
    QCoro::Task<std::optional<PublishedWhitelist>> readPublishedWhitelist() const;
    QCoro::Task<std::optional<BlocklistManifest>> readBlocklistManifest() const;
    QCoro::Task<QStringList> readUserWhitelist() const;
    QCoro::Task<AntiPhishingAcknowledgements> readAcknowledged() const;
    // Records strictly newer than now minus 14 days, newest first. A line that does not make a
    // record is skipped; only the newest kMaxRecordsBytes of the file are read.
    QCoro::Task<std::vector<AntiPhishingRecord>> readRecords() const;
    QCoro::Task<std::int64_t> readWhitelistPasses() const;

    // Whether the record's alert has been acknowledged: its domain has an acknowledgement and
    // the record's time, taken to the whole second, is not after it.
    static bool isRead(const AntiPhishingRecord& record,
                       const AntiPhishingAcknowledgements& acknowledged);

    // Writing.
    QCoro::Task<void> writeConfig(AntiPhishingConfig config) const;
    // Fails with AntiPhishingFormatError(kInvalidWhitelistCode, "Invalid whitelist") for bytes
    // that are not a valid published allow list; otherwise writes them unchanged.
    QCoro::Task<void> installPublishedWhitelist(QByteArray bytes) const;
    // Data first, then the manifest (both unchanged), then the legacy files go.
    QCoro::Task<void> installBlocklist(QByteArray listBytes, QByteArray manifestBytes) const;
    QCoro::Task<void> addToUserWhitelist(QString domain) const;
    QCoro::Task<void> removeFromUserWhitelist(QString domain) const;
    QCoro::Task<void> acknowledge(QString domain, QDateTime time) const;
    // Deletes everything but the downloaded lists and the native age cache, then writes the
    // switched-off config (idnAlerts true).
    QCoro::Task<void> clear() const;

private:
    QString pathOf(const char* name) const;

    QString directory_;
    QString allowedRoot_;
    std::shared_ptr<async::Clock> clock_;
};

}  // namespace zorv::anti_phishing
