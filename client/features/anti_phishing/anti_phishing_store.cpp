/*
 * Loads, checks and replaces the files in one directory through which the client and a native
 * check exchange settings, lists and results. Most reads pass through a size-bounded load and a
 * JSON parse, then field checks that turn unusable content into an empty or default value; the
 * record log instead has its tail read line by line. Writes build compact JSON or take ready bytes
 * and swap in a complete new file. Changes to the user list and the acknowledgements read the
 * file, modify the result and write it all back, so two overlapping changes would lose one of
 * them.
 */
#include "client/features/anti_phishing/anti_phishing_store.h"

#include <fcntl.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <cerrno>

#include "platform/json/json_parse.h"
#include "platform/json/json_read.h"
#include "platform/json/json_write.h"

namespace zorv::anti_phishing {

namespace {

// The range test gives the same answer in every locale and is defined for negative char values,
// which std::isdigit is not.
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
// Upper-case letters are refused, so a name has to be lower-cased before it is checked:
// "Example.com" already fails at its first letter.
bool isLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || isAsciiDigit(c);
}

// The length test must come first, because front() and back() are undefined on an empty view.
// Testing both ends separately keeps hyphens inside: "a-b" and the single character "a" pass, "-a"
// and "a-" do not.
bool isValidLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (!isLabelChar(label.front()) || !isLabelChar(label.back())) return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return isLabelChar(c) || c == '-'; });
}

// `text` matches `shape`, where '9' stands for one ASCII digit and every other character for
// itself.
bool matchesShape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the form is compared, not the range of the numbers: "2024-01-05" fits "9999-99-99",
        // and so does "2024-13-45", while "2024-1-05" already fails on its length.
        if (shape[i] == '9' ? !isAsciiDigit(text[i]) : text[i] != shape[i]) return false;
    }
    return true;
}

// YYYY-MM-DDTHH:MM:SS[.digits]Z
bool isGeneratedAtShape(std::string_view text) {
    constexpr std::string_view head = "9999-99-99T99:99:99";
    // The shortest accepted text is the 19 characters of the head plus the "Z", so 20. This test
    // also protects back() and the two substr calls below from a text that is too short.
    if (text.size() < head.size() + 1 || text.back() != 'Z') return false;
    if (!matchesShape(text.substr(0, head.size()), head)) return false;
    // What is left lies between the seconds and the "Z". For "2024-01-05T10:20:30.25Z", 23
    // characters long, that is 23 - 19 - 1 = 3 characters: ".25".
    std::string_view rest = text.substr(head.size(), text.size() - head.size() - 1);
    if (rest.empty()) return true;
    if (rest.front() != '.' || rest.size() < 2) return false;
    return std::all_of(rest.begin() + 1, rest.end(), isAsciiDigit);
}

// The list is taken whole or not at all: one element that is not text or not a valid name rejects
// it. An empty array gives an empty list rather than none, so a caller that needs entries must
// test for that itself. With `needsDot`, a bare "com" is refused.
std::optional<QStringList> validNames(const json::Value* list, bool needsDot) {
    if (!list || !list->is_array()) return std::nullopt;
    QStringList names;
    for (const auto& element : *list) {
        if (!element.is_string()) return std::nullopt;
        const auto& name = element.get_ref<const std::string&>();
        if (!isValidListName(name)) return std::nullopt;
        if (needsDot && name.find('.') == std::string::npos) return std::nullopt;
        names.append(QString::fromStdString(name));
    }
    return names;
}

// Takes a null pointer so that the result of json::member can be passed straight in; an absent key
// and a value of another type both come back as none.
std::optional<QString> textOf(const json::Value* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return QString::fromStdString(value->get_ref<const std::string&>());
}

// Rounds down to the second, also before 1970. Integer division rounds towards zero, so -1500 ms
// gives -1 and the negative remainder takes off one more, making -2; 1500 ms gives 1. Both sides
// of an acknowledgement comparison go through here, so they are cut the same way.
QDateTime wholeSecond(const QDateTime& time) {
    return QDateTime::fromSecsSinceEpoch(
        time.toMSecsSinceEpoch() / 1000 - (time.toMSecsSinceEpoch() % 1000 < 0 ? 1 : 0), Qt::UTC);
}

// Turns a JsonError into none, so callers handle bad content as a value; other exceptions still
// pass through. The view points into `bytes` without copying them.
std::optional<json::Value> parseBytes(const QByteArray& bytes, std::int64_t maxBytes) {
    try {
        return json::parse(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
            static_cast<std::size_t>(maxBytes));
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

// Gives failed writes and deletions one common code. Because it is marked [[noreturn]], callers
// need no return after it: in writeFully a negative count can't go on to the pointer arithmetic.
[[noreturn]] void writeFailed() {
    throw CodedError(kStoreWriteFailedCode);
}

// The whole file, or none when it is missing, unreadable or longer than `maxBytes`.
std::optional<QByteArray> readBounded(const QString& path, std::int64_t maxBytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    if (file.size() > maxBytes) return std::nullopt;
    // Asking for one byte more than allowed catches a file that grew after size() was taken. With
    // a bound of 65536, a read that yields 65537 bytes is refused and one that yields exactly
    // 65536 is accepted.
    QByteArray bytes = file.read(maxBytes + 1);
    if (bytes.size() > maxBytes || file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

// The JSON object of a file, or none (missing, unreadable, too large, not strict UTF-8 JSON, not
// an object).
std::optional<json::Value> readJsonObject(const QString& path, std::int64_t maxBytes) {
    auto bytes = readBounded(path, maxBytes);
    if (!bytes) return std::nullopt;
    auto value = parseBytes(*bytes, maxBytes);
    // Valid JSON of another kind, such as an array or a number, is refused here, so the readers
    // can look up members without testing the type again.
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// write() may take fewer bytes than it was offered, so the loop moves on by what was taken: after
// 60 of 100 bytes, 40 remain from data + 60. A size of zero makes no call at all.
void writeFully(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            // A signal interrupted the call before it wrote anything, so the same range is tried
            // again.
            if (errno == EINTR) continue;
            writeFailed();
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Replaces `name` in `directory` by `bytes`: a fresh temporary file beside it, written and
// flushed to the disk, then renamed over the old one, so the native side never reads half a
// file.
void writeAtomically(const QString& directory, const char* name, const QByteArray& bytes) {
    // An existing directory counts as success, so the first write into a new store also creates
    // its directory.
    if (!QDir().mkpath(directory)) writeFailed();
    // The temporary file has to be in the target directory, because rename() replaces a file
    // atomically only within one file system. The random hexadecimal part keeps a leftover from an
    // earlier interrupted write from blocking this one.
    const QString tempName = QStringLiteral(".%1.%2.tmp")
                                 .arg(QLatin1String(name))
                                 .arg(QRandomGenerator::global()->generate(), 0, 16);
    const QByteArray tempPath = QFile::encodeName(directory + QLatin1Char('/') + tempName);
    const QByteArray finalPath =
        QFile::encodeName(directory + QLatin1Char('/') + QLatin1String(name));
    // O_EXCL makes the open fail if the name is already taken, O_NOFOLLOW refuses a link in its
    // place, and O_CLOEXEC keeps the descriptor out of programs started meanwhile. The mode stays
    // with the file through the rename, so the final file is open to its owner at most, whatever
    // mode the old one had.
    const int fd =
        ::open(tempPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) writeFailed();
    try {
        writeFully(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()));
        // The data must be on the disk before the rename; otherwise a crash could leave the final
        // name pointing at incomplete content.
        if (::fsync(fd) != 0) writeFailed();
    } catch (...) {
        ::close(fd);
        ::unlink(tempPath.constData());
        // The old file has not been touched at this point, so dropping the temporary one and
        // passing the error on leaves the store as it was.
        throw;
    }
    // close() can still report a delayed write error, so it is tested first and a failure there
    // skips the rename. The descriptor is given up either way and is not closed a second time.
    if (::close(fd) != 0 || ::rename(tempPath.constData(), finalPath.constData()) != 0) {
        ::unlink(tempPath.constData());
        writeFailed();
    }
}

QByteArray compactBytes(const json::Value& value) {
    // The QByteArray built from a pointer and a length copies the text, which is needed because
    // `text` ends with this function.
    const std::string text = json::writeCompact(value);
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

json::Value textList(const QStringList& texts) {
    // Starting from an explicit array makes an empty list come out as [] and not as null, which
    // the readers would not accept as a list.
    json::Value list = json::Value::array();
    for (const auto& text : texts) list.push_back(text.toStdString());
    return list;
}

void removeIfPresent(const QString& path) {
    const QFileInfo info(path);
    // exists() follows links and is false for one whose target is gone, so isSymLink() is needed
    // to remove such a link too. An absent file is no error, which lets an install be repeated.
    if (!info.exists() && !info.isSymLink()) return;
    if (!QFile::remove(path)) writeFailed();
}

}  // namespace

bool isValidListName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        // Without a further dot the label runs to the end of the name. "mail.example.org" is cut
        // at dots 4 and 12, giving labels that start at 0, 5 and 13.
        const std::string_view label = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!isValidLabel(label)) return false;
        if (dot == std::string_view::npos) return true;
        // After a trailing dot `start` equals the length of the name, which substr still allows;
        // the label is then empty and isValidLabel refuses it, just as it does the gap in "a..b".
        start = dot + 1;
    }
}

std::optional<QDateTime> parseAntiPhishingTime(QStringView text) {
    // Groups 1 to 3 are the date, 4 to 7 the time with its fraction, 8 the "Z" and 9 to 11 the
    // offset; the code below depends on this numbering. The zone sits inside the optional time
    // part, so a date alone can't carry one. Being static, the pattern is built only once.
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]{4})-([0-9]{2})-([0-9]{2})"
                       "(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:[.,]([0-9]+))?)?"
                       "(?:(Z)|([+-])([0-9]{2})(?::?([0-9]{2}))?)?)?$"));
    const auto match = pattern.match(text.toString());
    if (!match.hasMatch()) return std::nullopt;
    const auto number = [&](int group) { return match.capturedView(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    // The pattern checks digits only, so 2023-02-30 gets this far and is refused by the calendar.
    // QTime does the same below for an hour of 25 or a second of 60.
    if (!date.isValid()) return std::nullopt;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    if (match.hasCaptured(4)) {
        hour = number(4);
        minute = number(5);
        if (match.hasCaptured(6)) second = number(6);
        if (match.hasCaptured(7)) {
            // The digits are padded or cut to exactly three, never rounded: ".5" becomes "500",
            // ".05" becomes "050" and ".123456" becomes "123". Cutting also keeps a very long
            // fraction from overflowing toInt().
            const QString fraction = match.captured(7).left(3).leftJustified(3, QLatin1Char('0'));
            millisecond = fraction.toInt();
        }
    }
    const QTime time(hour, minute, second, millisecond);
    if (!time.isValid()) return std::nullopt;
    if (match.hasCaptured(8)) return QDateTime(date, time, Qt::UTC);
    if (match.hasCaptured(9)) {
        const int offsetHours = number(10);
        const int offsetMinutes = match.hasCaptured(11) ? number(11) : 0;
        if (offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
        // For "10:00+05:30" the offset is 5 * 3600 + 30 * 60 = 19800 seconds, and the result is
        // 04:30 UTC. The sign is applied to the whole sum, so the minutes of a negative offset
        // count westwards too.
        int offset = offsetHours * 3600 + offsetMinutes * 60;
        if (match.capturedView(9) == u'-') offset = -offset;
        return QDateTime(date, time, Qt::OffsetFromUTC, offset).toUTC();
    }
    const QDateTime local(date, time, Qt::LocalTime);
    // A date and a time that are valid separately can still be invalid together in local time, for
    // instance in the hour skipped when daylight saving begins.
    if (!local.isValid()) return std::nullopt;
    return local.toUTC();
}

// Converting first is what makes the fixed "Z" true. parseAntiPhishingTime reads this form back,
// so a stored time survives a write and a read.
QString antiPhishingTimeText(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

// --- PublishedWhitelist -------------------------------------------------------------------

std::optional<PublishedWhitelist> PublishedWhitelist::fromJson(const json::Value& document) {
    if (!document.is_object()) return std::nullopt;
    const json::Value* format = json::member(document, "format");
    if (!format || !format->is_string() ||
        format->get_ref<const std::string&>() != "whitelist-v1") {
        return std::nullopt;
    }
    const json::Value* version = json::member(document, "version");
    if (!version || !version->is_string() ||
        !matchesShape(version->get_ref<const std::string&>(), "9999-99-99")) {
        return std::nullopt;
    }
    const json::Value* generatedAt = json::member(document, "generated_at");
    if (!generatedAt || !generatedAt->is_string()) return std::nullopt;
    const auto& generatedText = generatedAt->get_ref<const std::string&>();
    // Both checks are needed. The parser alone would also take a bare date, an offset or local
    // time; the shape alone would let through an impossible date such as 2024-02-30.
    if (!isGeneratedAtShape(generatedText) ||
        !parseAntiPhishingTime(QString::fromStdString(generatedText))) {
        return std::nullopt;
    }
    const auto domains = validNames(json::member(document, "domains"), true);
    // validNames accepts an empty array, so the demand for at least one domain is made here. The
    // suffixes below may be empty, but their key must exist.
    if (!domains || domains->isEmpty()) return std::nullopt;
    if (!validNames(json::member(document, "age_exempt_suffixes"), false)) return std::nullopt;
    // The whole document is kept, extra keys included. Copies of the object share it, and since it
    // is const none of them can change it for another.
    return PublishedWhitelist(std::make_shared<const json::Value>(document));
}

std::optional<PublishedWhitelist> PublishedWhitelist::fromBytes(const QByteArray& bytes) {
    if (bytes.size() > kMaxPublishedWhitelistBytes) return std::nullopt;
    auto value = parseBytes(bytes, kMaxPublishedWhitelistBytes);
    if (!value) return std::nullopt;
    return fromJson(*value);
}

QString PublishedWhitelist::version() const {
    // The private constructor is reached only through fromJson, which has checked that "version"
    // is text, so no fallback is needed here.
    return QString::fromStdString(document_->at("version").get<std::string>());
}

QStringList PublishedWhitelist::domains() const {
    // The list is checked and built anew on each call, so a caller that needs it repeatedly should
    // keep the result.
    return validNames(json::member(*document_, "domains"), true).value_or(QStringList{});
}

QStringList PublishedWhitelist::ageExemptSuffixes() const {
    return validNames(json::member(*document_, "age_exempt_suffixes"), false)
        .value_or(QStringList{});
}

bool PublishedWhitelist::sameContent(const PublishedWhitelist& other) const {
    // Both lists are put as separate elements into one array, so the boundary between them counts:
    // [["a"],["b"]] differs from [["a","b"],[]].
    const auto content = [](const json::Value& document) {
        json::Value pair = json::Value::array();
        pair.push_back(document.at("domains"));
        pair.push_back(document.at("age_exempt_suffixes"));
        return json::writeCompact(pair);
    };
    return content(*document_) == content(*other.document_);
}

// --- BlocklistManifest --------------------------------------------------------------------

std::optional<BlocklistManifest> BlocklistManifest::fromJson(const json::Value& document) {
    if (!document.is_object()) return std::nullopt;
    const auto version = textOf(json::member(document, "version"));
    if (!version) return std::nullopt;
    const json::Value* count = json::member(document, "count");
    if (!count || !count->is_number_integer()) return std::nullopt;
    std::int64_t countValue = 0;
    if (count->is_number_unsigned()) {
        const auto unsignedCount = count->get<std::uint64_t>();
        // An unsigned value above INT64_MAX does not fit the signed field, so 9223372036854775808
        // is refused before the cast instead of turning negative.
        if (unsignedCount > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        countValue = static_cast<std::int64_t>(unsignedCount);
    } else {
        countValue = count->get<std::int64_t>();
    }
    if (countValue < 0) return std::nullopt;
    const json::Value* sha = json::member(document, "sha256");
    if (!sha || !sha->is_string()) return std::nullopt;
    const auto& shaText = sha->get_ref<const std::string&>();
    if (shaText.size() != 64 || !std::all_of(shaText.begin(), shaText.end(), [](char c) {
            return isAsciiDigit(c) || (c >= 'a' && c <= 'f');
        })) {
        return std::nullopt;
    }
    return BlocklistManifest{*version, countValue, QString::fromStdString(shaText)};
}

std::optional<BlocklistManifest> BlocklistManifest::fromBytes(const QByteArray& bytes) {
    if (bytes.size() > kMaxSmallFileBytes) return std::nullopt;
    auto value = parseBytes(bytes, kMaxSmallFileBytes);
    if (!value) return std::nullopt;
    return fromJson(*value);
}

// --- Records ------------------------------------------------------------------------------

std::optional<AntiPhishingLookup> AntiPhishingLookup::fromJson(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto service = textOf(json::member(value, "service"));
    const json::Value* ok = json::member(value, "ok");
    if (!service || !ok || !ok->is_boolean()) return std::nullopt;
    // Only "service" and "ok" are required; an "error" that is absent or not text leaves that
    // field empty and keeps the lookup.
    return AntiPhishingLookup{*service, ok->get<bool>(), textOf(json::member(value, "error"))};
}

std::optional<AntiPhishingRecord> AntiPhishingRecord::fromJsonLine(std::string_view line) {
    json::Value value;
    try {
        // The line's own length is the limit, so size alone never rejects it; readRecords has
        // already bounded how much text can arrive.
        value = json::parse(line, line.size());
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    const auto timeText = textOf(json::member(value, "time"));
    const auto time = timeText ? parseAntiPhishingTime(*timeText) : std::nullopt;
    const auto domain = textOf(json::member(value, "domain"));
    const auto result = textOf(json::member(value, "result"));
    const auto step = textOf(json::member(value, "step"));
    if (!time || !domain || !result || !step) return std::nullopt;
    AntiPhishingRecord record{
        *time, *domain, *result, *step, textOf(json::member(value, "registered")), {}};
    if (const json::Value* lookups = json::member(value, "lookups");
        lookups && lookups->is_array()) {
        for (const auto& element : *lookups) {
            // A malformed lookup is dropped by itself and the record stays, because the lookups
            // are only detail beside the four required fields.
            if (auto lookup = AntiPhishingLookup::fromJson(element)) {
                record.lookups.push_back(std::move(*lookup));
            }
        }
    }
    return record;
}

// --- AntiPhishingStore --------------------------------------------------------------------

AntiPhishingStore::AntiPhishingStore(QString directory, QString allowedRoot,
                                     std::shared_ptr<async::Clock> clock)
    : directory_(std::move(directory)),
      allowedRoot_(std::move(allowedRoot)),
      clock_(clock ? std::move(clock) : async::Clock::system()) {}

bool AntiPhishingStore::isAcceptableDirectory(const QString& directory,
                                              const QString& allowedRoot) {
    if (allowedRoot.isEmpty() || !allowedRoot.startsWith(QLatin1Char('/'))) return false;
    if (!directory.startsWith(QLatin1Char('/'))) return false;
    // No "." or ".." segments: the path must say plainly where it is.
    const auto segments = directory.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const auto& segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
    }
    // cleanPath removes doubled and trailing slashes, so "/data/app/" and "/data/app" count as the
    // same root in the prefix test.
    const QString root = QDir::cleanPath(allowedRoot);
    const QString cleaned = QDir::cleanPath(directory);
    // The added slash makes whole segments match: with root "/data/app", "/data/app/x" passes
    // while "/data/app2/x" and the root itself fail. A root of "/" would need a path starting with
    // "//", which accepts nothing.
    if (!cleaned.startsWith(root + QLatin1Char('/')) || cleaned.size() <= root.size() + 1) {
        return false;
    }
    const QFileInfo rootInfo(root);
    if (!rootInfo.isDir()) return false;
    // Every existing step from the root down must be a real directory, not a link.
    const auto below = cleaned.mid(root.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path = root;
    for (const auto& segment : below) {
        path += QLatin1Char('/') + segment;
        const QFileInfo info(path);
        // This must precede the exists() test, which follows links: a link with a missing target
        // would otherwise look like a step not yet created and be accepted.
        if (info.isSymLink()) return false;
        // Nothing can exist below a missing step, so the remaining segments need no check.
        if (!info.exists()) return true;
        if (!info.isDir()) return false;
    }
    return true;
}

QString AntiPhishingStore::pathOf(const char* name) const {
    return directory_ + QLatin1Char('/') + QLatin1String(name);
}

QCoro::Task<std::optional<AntiPhishingConfig>> AntiPhishingStore::readConfig() const {
    const auto document = readJsonObject(pathOf(kConfigFile), kMaxSmallFileBytes);
    if (!document) co_return std::nullopt;
    AntiPhishingConfig config;
    const json::Value* enabled = json::member(*document, "enabled");
    // Anything but a plain true means off, whereas idnAlerts below stays on unless it is a plain
    // false. Both match the defaults of the struct. A file that can't be used gives none instead,
    // so a caller can tell it from a config that is switched off.
    config.enabled = enabled && enabled->is_boolean() && enabled->get<bool>();
    if (const json::Value* hosts = json::member(*document, "ownHosts");
        hosts && hosts->is_array()) {
        for (const auto& host : *hosts) {
            if (host.is_string())
                config.ownHosts.append(QString::fromStdString(host.get<std::string>()));
        }
    }
    const json::Value* idn = json::member(*document, "idnAlerts");
    config.idnAlerts = !(idn && idn->is_boolean() && !idn->get<bool>());
    co_return config;
}

QCoro::Task<std::optional<PublishedWhitelist>> AntiPhishingStore::readPublishedWhitelist() const {
    const auto document = readJsonObject(pathOf(kWhitelistFile), kMaxPublishedWhitelistBytes);
    if (!document) co_return std::nullopt;
    // A document that fails the format checks gives none, the same as a missing file.
    co_return PublishedWhitelist::fromJson(*document);
}

QCoro::Task<std::optional<BlocklistManifest>> AntiPhishingStore::readBlocklistManifest() const {
    const auto document = readJsonObject(pathOf(kBlocklistManifestFile), kMaxSmallFileBytes);
    if (!document) co_return std::nullopt;
    co_return BlocklistManifest::fromJson(*document);
}

QCoro::Task<QStringList> AntiPhishingStore::readUserWhitelist() const {
    QStringList domains;
    const auto document = readJsonObject(pathOf(kUserWhitelistFile), kMaxUserFileBytes);
    if (!document) co_return domains;
    if (const json::Value* list = json::member(*document, "domains"); list && list->is_array()) {
        for (const auto& domain : *list) {
            if (domain.is_string())
                domains.append(QString::fromStdString(domain.get<std::string>()));
        }
    }
    co_return domains;
}

QCoro::Task<AntiPhishingAcknowledgements> AntiPhishingStore::readAcknowledged() const {
    AntiPhishingAcknowledgements acknowledged;
    const auto document = readJsonObject(pathOf(kAcknowledgedFile), kMaxUserFileBytes);
    if (!document) co_return acknowledged;
    const json::Value* domains = json::member(*document, "domains");
    if (!domains || !domains->is_object()) co_return acknowledged;
    for (auto it = domains->begin(); it != domains->end(); ++it) {
        const auto text = textOf(&it.value());
        if (!text) continue;
        // An entry whose time can't be read is left out, so its domain counts as not acknowledged;
        // the other entries are kept.
        if (auto time = parseAntiPhishingTime(*text)) {
            acknowledged[QString::fromStdString(it.key())] = *time;
        }
    }
    co_return acknowledged;
}

QCoro::Task<std::vector<AntiPhishingRecord>> AntiPhishingStore::readRecords() const {
    std::vector<AntiPhishingRecord> records;
    QFile file(pathOf(kRecordsFile));
    if (!file.exists()) co_return records;
    // An absent file just means there are no records, but one that exists and can't be read is
    // reported, so that a failure is not shown as an empty history.
    if (!file.open(QIODevice::ReadOnly)) throw CodedError(kStoreReadFailedCode);
    // The newest lines are at the end: a file above the bound is read from where its last
    // kMaxRecordsBytes begin, without the line cut there.
    const qint64 size = file.size();
    const bool cut = size > kMaxRecordsBytes;
    if (cut && !file.seek(size - kMaxRecordsBytes)) throw CodedError(kStoreReadFailedCode);
    QByteArray bytes = file.read(kMaxRecordsBytes);
    if (file.error() != QFileDevice::NoError) throw CodedError(kStoreReadFailedCode);
    qsizetype start = 0;
    if (cut) {
        const auto firstBreak = bytes.indexOf('\n');
        // If the tail holds no line break, it is all one cut line; starting at the end then skips
        // the loop and gives no records.
        start = firstBreak < 0 ? bytes.size() : firstBreak + 1;
    }
    const std::int64_t nowMs = clock_->wallNowMs();
    const std::int64_t oldestMs = nowMs - kRecordWindowSeconds * 1000;
    while (start < bytes.size()) {
        auto end = bytes.indexOf('\n', start);
        // The last line counts even without a line break. `start` then moves past the end and the
        // loop stops.
        if (end < 0) end = bytes.size();
        const std::string_view line(bytes.constData() + start,
                                    static_cast<std::size_t>(end - start));
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        // A line the native side got wrong is skipped; the others still count.
        auto record = AntiPhishingRecord::fromJsonLine(line);
        // The limit is exclusive: a record exactly 1,209,600,000 ms old is dropped, one a
        // millisecond younger is kept.
        if (!record || record->time.toMSecsSinceEpoch() <= oldestMs) continue;
        records.push_back(std::move(*record));
    }
    // The stable sort leaves records with equal times in the order of the file.
    std::stable_sort(
        records.begin(), records.end(),
        [](const AntiPhishingRecord& a, const AntiPhishingRecord& b) { return a.time > b.time; });
    co_return records;
}

QCoro::Task<std::int64_t> AntiPhishingStore::readWhitelistPasses() const {
    const auto document = readJsonObject(pathOf(kCountersFile), kMaxSmallFileBytes);
    if (!document) co_return 0;
    const json::Value* passes = json::member(*document, "whitelistPasses");
    if (!passes || !passes->is_number_integer()) co_return 0;
    try {
        co_return json::asInt(*passes);
    } catch (const json::JsonError&) {
        co_return 0;
    }
}

// An alert at 10:00:00.700 is stored as acknowledged at 10:00:00; compared with its fraction it
// would stay unread for good. The domain is looked up by its exact text, so it must be spelled as
// it was when acknowledged.
bool AntiPhishingStore::isRead(const AntiPhishingRecord& record,
                               const AntiPhishingAcknowledgements& acknowledged) {
    const auto found = acknowledged.find(record.domain);
    if (found == acknowledged.end()) return false;
    // Acknowledgements keep whole seconds, alert times may carry fractions: compare at the
    // precision the acknowledgement has.
    return wholeSecond(record.time) <= wholeSecond(found->second);
}

QCoro::Task<void> AntiPhishingStore::writeConfig(AntiPhishingConfig config) const {
    json::Value document = json::Value::object();
    document["version"] = 1;
    document["enabled"] = config.enabled;
    document["ownHosts"] = textList(config.ownHosts);
    document["idnAlerts"] = config.idnAlerts;
    writeAtomically(directory_, kConfigFile, compactBytes(document));
    co_return;
}

QCoro::Task<void> AntiPhishingStore::installPublishedWhitelist(QByteArray bytes) const {
    // The parsed list serves only as a check and is dropped; what reaches the disk is the bytes as
    // received, with their own formatting and extra keys.
    if (!PublishedWhitelist::fromBytes(bytes)) {
        throw AntiPhishingFormatError(kInvalidWhitelistCode, "Invalid whitelist");
    }
    writeAtomically(directory_, kWhitelistFile, bytes);
    co_return;
}

QCoro::Task<void> AntiPhishingStore::installBlocklist(QByteArray listBytes,
                                                      QByteArray manifestBytes) const {
    // Data before manifest: a manifest never describes data that is not there.
    writeAtomically(directory_, kBlocklistDataFile, listBytes);
    writeAtomically(directory_, kBlocklistManifestFile, manifestBytes);
    // The legacy files go only after both new files are in place, so a failed write leaves them
    // there.
    removeIfPresent(pathOf(kLegacyBlocklistDataFile));
    removeIfPresent(pathOf(kLegacyBlocklistManifestFile));
    co_return;
}

namespace {

QByteArray userWhitelistBytes(const QStringList& domains) {
    json::Value document = json::Value::object();
    document["version"] = 1;
    document["domains"] = textList(domains);
    return compactBytes(document);
}

}  // namespace

QCoro::Task<void> AntiPhishingStore::addToUserWhitelist(QString domain) const {
    // " Example.COM " is stored as "example.com", so spellings that differ only in case or outer
    // spaces give one entry. Blank input changes nothing.
    const QString normalised = domain.trimmed().toLower();
    if (normalised.isEmpty()) co_return;
    auto reading = readUserWhitelist();
    QStringList domains = co_await std::move(reading);
    if (domains.contains(normalised)) co_return;
    domains.append(normalised);
    // Ascending by UTF-16 code units.
    std::sort(domains.begin(), domains.end(),
              [](const QString& a, const QString& b) { return QStringView(a).compare(b) < 0; });
    writeAtomically(directory_, kUserWhitelistFile, userWhitelistBytes(domains));
}

QCoro::Task<void> AntiPhishingStore::removeFromUserWhitelist(QString domain) const {
    auto reading = readUserWhitelist();
    QStringList domains = co_await std::move(reading);
    // Removes every entry equal to the given text, so the domain must be passed as it is stored.
    // The file is written again even when nothing matched.
    domains.removeAll(domain);
    writeAtomically(directory_, kUserWhitelistFile, userWhitelistBytes(domains));
}

QCoro::Task<void> AntiPhishingStore::acknowledge(QString domain, QDateTime time) const {
    auto reading = readAcknowledged();
    AntiPhishingAcknowledgements acknowledged = co_await std::move(reading);
    const QDateTime stored = wholeSecond(time);
    const auto found = acknowledged.find(domain);
    // An acknowledgement only moves forward. With 10:00:05 stored, acknowledging 10:00:03.9
    // changes nothing; taking the older time would make the alerts in between unread again.
    if (found != acknowledged.end() && stored <= wholeSecond(found->second)) co_return;
    acknowledged[domain] = stored;
    json::Value domains = json::Value::object();
    for (const auto& entry : acknowledged) {
        domains[entry.first.toStdString()] = antiPhishingTimeText(entry.second).toStdString();
    }
    json::Value document = json::Value::object();
    document["version"] = 1;
    document["domains"] = std::move(domains);
    writeAtomically(directory_, kAcknowledgedFile, compactBytes(document));
}

QCoro::Task<void> AntiPhishingStore::clear() const {
    // This has to come before the directory is listed, since everything after it deletes.
    if (!isAcceptableDirectory(directory_, allowedRoot_)) throw CodedError(kStorePathRejectedCode);
    static const QSet<QString> kept{QLatin1String(kAgeCacheFile), QLatin1String(kBlocklistDataFile),
                                    QLatin1String(kBlocklistManifestFile),
                                    QLatin1String(kWhitelistFile)};
    const QDir directory(directory_);
    if (directory.exists()) {
        // Hidden entries are included so that leftover temporary files, whose names begin with a
        // dot, go as well. Leaving out "." and ".." keeps the loop away from the directory itself
        // and its parent.
        const auto entries = directory.entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                     QDir::System | QDir::NoDotAndDotDot);
        for (const auto& entry : entries) {
            if (kept.contains(entry.fileName())) continue;
            // A link goes as a link; only a real directory is emptied.
            const bool removed = entry.isDir() && !entry.isSymLink()
                                     ? QDir(entry.filePath()).removeRecursively()
                                     : QFile::remove(entry.filePath());
            // The first failure ends the run: what is already deleted stays deleted and the config
            // is not written, but the call can be repeated.
            if (!removed) writeFailed();
        }
    }
    // The config comes last because it is not among the kept names and the loop would delete it.
    // If the directory did not exist, this write creates it.
    auto writing = writeConfig(AntiPhishingConfig{false, {}, true});
    co_await std::move(writing);
}

}  // namespace zorv::anti_phishing
