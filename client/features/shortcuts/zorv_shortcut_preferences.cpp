/*
 * Keeps three kinds of JSON text in a key-value preference store: one slot document shared by all
 * accounts, a last-node document per account, and a pending-cleanup record per account. Public
 * methods pass a step to the queue, some after checking arguments; the step fetches the store,
 * then reads or writes it without suspending. Per-account keys are a prefix plus the base64url of
 * the account sid, so a key can be turned back into its sid. Reading differs by document: the
 * shared slots and cleanup records are strict and throw, while the last-node document falls back
 * to an empty preference. The same validity rules guard both writing and reading, so the encoders
 * and decoders have to change together.
 */
#include "client/features/shortcuts/zorv_shortcut_preferences.h"

#include <QByteArray>
#include <QtGlobal>
#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/json/json_parse.h"
#include "platform/json/json_write.h"
#include "platform/json/utf8.h"

namespace zorv::vpn {

namespace {

// The three limits count UTF-8 bytes, not QString units, so a text of 600 two-byte letters (1200
// bytes) is too long for a display name.
constexpr std::size_t kMaxAccountSidBytes = 4096;
constexpr std::size_t kMaxNodeKeyBytes = 2048;
constexpr std::size_t kMaxDisplayNameBytes = 1024;
constexpr int kFirstSlot = 1;
constexpr int kLastSlot = 3;
// Each version is written by its encoder and demanded exactly by its decoder. Raising one makes
// documents already stored unreadable: shared slots then throw, a node preference reads as empty,
// and listing moves a cleanup record to quarantine.
constexpr std::int64_t kSharedVersion = 2;
constexpr std::int64_t kNodePreferencesVersion = 1;
constexpr std::int64_t kPendingVersion = 1;
const QString kIpv6Suffix = QStringLiteral("#v6");

// Calls `visit` with every code point of `text`; a valid surrogate pair is one code point, an
// unpaired surrogate is itself. Stops early when `visit` answers false.
template <typename F>
bool allCodePoints(const QString& text, F visit) {
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        char32_t cp = text[i].unicode();
        // The bounds test comes before the look at the next unit, so a high surrogate at the very
        // end is passed on as itself. For a pair such as D83D DE00 the visitor gets U+1F600 once,
        // and the extra increment skips the low half.
        if (QChar::isHighSurrogate(cp) && i + 1 < size && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        if (!visit(cp)) return false;
    }
    return true;
}

// Counts the bytes encodeUtf8 would produce without building them. An unpaired surrogate falls in
// the three-byte range, which matches the U+FFFD written in its place; the two functions must stay
// in step or the limits would not fit the stored text.
std::size_t utf8Length(const QString& text) {
    std::size_t bytes = 0;
    allCodePoints(text, [&bytes](char32_t cp) {
        bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        return true;
    });
    return bytes;
}

// Rejects ASCII controls, DEL and the Unicode white space characters, so a node key holds no blank
// of any width. The visitor in isValidShortcutNodeKey negates this, which ends the scan at the
// first hit.
bool forbiddenInNodeKey(char32_t cp) {
    if (cp <= 0x20 || cp == 0x7F || cp == 0x85 || cp == 0xA0 || cp == 0x1680) return true;
    if (cp >= 0x2000 && cp <= 0x200A) return true;
    return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Looser than the node key rule: ordinary and non-breaking spaces are fine in a name, but
// controls, DEL and the line and paragraph separators are not.
bool forbiddenInDisplayName(char32_t cp) {
    return cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029;
}

// A decimal integer with an optional leading "+", ASCII digits only, within 1..65535.
bool isPortNumber(QStringView text) {
    if (text.startsWith(QLatin1Char('+'))) text = text.mid(1);
    if (text.isEmpty()) return false;
    std::int64_t value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        value = value * 10 + (c.unicode() - '0');
        // Leaving as soon as the limit is passed keeps the value small, so a digit string of any
        // length cannot overflow it. "65536" fails on its fifth digit.
        if (value > 65535) return false;
    }
    // Only the lower bound is left to test here; "0" gets this far and fails.
    return value >= 1;
}

// Uppercase A to F is refused on purpose of the lowercase UUID rule, so one identifier has a
// single spelling and can be compared as plain text.
bool isLowerHex(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
}

// UTF-8 with an unpaired surrogate written as U+FFFD (three bytes, as the length rules count
// it), so that such a text can never share its encoding with a text holding a literal "?".
QByteArray encodeUtf8(const QString& text) {
    QByteArray out;
    allCodePoints(text, [&out](char32_t cp) {
        // allCodePoints joins valid pairs, so a value in the surrogate range here is an unpaired
        // one.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        if (cp < 0x80) {
            out.append(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // The lead byte carries the high bits and each following byte six more. U+00E9 gives
            // C0|3 = C3, then 80|29 = A9.
            out.append(static_cast<char>(0xC0 | (cp >> 6)));
            out.append(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.append(static_cast<char>(0xE0 | (cp >> 12)));
            out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.append(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.append(static_cast<char>(0xF0 | (cp >> 18)));
            out.append(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.append(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        return true;
    });
    return out;
}

// Uses "-" and "_" in place of "+" and "/" and keeps the trailing "=". canonicalPendingSid
// compares keys against this exact form, so dropping the padding would make stored keys
// unrecognisable.
QString base64UrlPadded(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

// Strict UTF-8 to text; none when the bytes are not strict UTF-8. A leading byte order mark
// is kept as a character.
std::optional<QString> decodeStrictUtf8(const QByteArray& bytes) {
    const auto codePoints = json::decodeUtf8(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!codePoints) return std::nullopt;
    QString out;
    for (const char32_t cp : *codePoints) {
        // Code points from U+10000 up do not fit one QChar and are split into a pair, the reverse
        // of the joining in allCodePoints.
        if (QChar::requiresSurrogates(cp)) {
            out.append(QChar(QChar::highSurrogate(cp)));
            out.append(QChar(QChar::lowSurrogate(cp)));
        } else {
            out.append(QChar(static_cast<char16_t>(cp)));
        }
    }
    return out;
}

// --- JSON helpers ---------------------------------------------------------------------------

bool hasExactKeys(const json::Value& object, std::initializer_list<const char*> keys) {
    // Equal size plus the presence of each wanted key rules out extra members, provided the caller
    // lists no key twice.
    if (!object.is_object() || object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(),
                       [&object](const char* key) { return object.contains(key); });
}

// An integer literal equal to `expected` (a decimal such as 2.0 is not an integer).
bool isIntegerEqual(const json::Value& value, std::int64_t expected) {
    if (!value.is_number_integer()) return false;
    // The unsigned case is compared as unsigned, so a huge stored number cannot wrap into a match.
    // Testing expected >= 0 first keeps a negative one from being cast to a large positive.
    if (value.is_number_unsigned()) {
        return expected >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
    }
    return value.get<std::int64_t>() == expected;
}

// JSON texts are valid UTF-8; decoded here rather than by QString::fromUtf8, which would drop
// a leading U+FEFF that belongs to the value.
QString textOf(const json::Value& value) {
    // Needs a string value; callers test is_string() before they get here.
    const auto& bytes = value.get_ref<const std::string&>();
    return decodeStrictUtf8(QByteArray::fromStdString(bytes))
        .value_or(QString::fromStdString(bytes));
}

// Goes through encodeUtf8, so the JSON writer gets valid UTF-8 even when the text holds an
// unpaired surrogate.
std::string utf8(const QString& text) {
    return encodeUtf8(text).toStdString();
}

// Turns the stored text back into bytes and hands the parser the document size limit. Parse errors
// leave here untouched; only the lenient reader swallows them.
json::Value parseStored(const QString& text) {
    const std::string bytes = utf8(text);
    return json::parse(bytes, kShortcutDocumentMaxBytes);
}

QString compactText(const json::Value& document) {
    return QString::fromStdString(json::writeCompact(document));
}

// The stored text under `key`, none when absent. A value of another kind is not a document.
std::optional<QString> storedText(const storage::Preferences& store, const QString& key,
                                  const char* wrongKindCode) {
    const auto stored = store.value(key);
    if (!stored) return std::nullopt;
    // The store can hold values of several types under a key. Absent and wrong type are kept
    // apart: the first is a normal empty answer, the second an error with the caller's code.
    const auto* text = std::get_if<QString>(&*stored);
    if (!text) throw ZorvShortcutFormatError(wrongKindCode);
    return *text;
}

// --- shared slot document -------------------------------------------------------------------

[[noreturn]] void sharedInvalid() {
    throw ZorvShortcutFormatError(kShortcutSharedSlotsInvalid);
}

// Turns a parsed document into the slot map and rejects the whole document on the first deviation,
// so callers never see a partly read map. An empty "slots" object is valid and gives an empty map.
ZorvShortcutSharedSlots decodeShared(const json::Value& document) {
    if (!hasExactKeys(document, {"version", "slots"})) sharedInvalid();
    if (!isIntegerEqual(document.at("version"), kSharedVersion)) sharedInvalid();
    const json::Value& slotMap = document.at("slots");
    if (!slotMap.is_object()) sharedInvalid();
    ZorvShortcutSharedSlots out;
    for (auto it = slotMap.begin(); it != slotMap.end(); ++it) {
        const std::string& key = it.key();
        // Just the one-character keys "1" to "3" pass, so "01" or "+1" cannot name a slot a second
        // time.
        if (key.size() != 1 || key[0] < '0' + kFirstSlot || key[0] > '0' + kLastSlot) {
            sharedInvalid();
        }
        const int slot = key[0] - '0';
        const json::Value& entry = it.value();
        if (!hasExactKeys(entry, {"nodeKey", "displayName", "isIpv6Variant"})) sharedInvalid();
        const json::Value& nodeKey = entry.at("nodeKey");
        const json::Value& displayName = entry.at("displayName");
        const json::Value& ipv6 = entry.at("isIpv6Variant");
        if (!nodeKey.is_string() || !displayName.is_string() || !ipv6.is_boolean()) {
            sharedInvalid();
        }
        ZorvShortcutSharedSlotIntent intent{textOf(nodeKey), textOf(displayName), ipv6.get<bool>()};
        if (!isValidShortcutSharedIntent(intent)) sharedInvalid();
        // A node may occupy one slot at most. assignSharedSlot upholds this when writing; a
        // document that breaks it is refused here.
        for (const auto& [other, held] : out) {
            if (held.nodeKey == intent.nodeKey) sharedInvalid();
        }
        out[slot] = std::move(intent);
    }
    return out;
}

QString encodeShared(const ZorvShortcutSharedSlots& slotMap) {
    json::Value document = json::Value::object();
    document["version"] = kSharedVersion;
    json::Value entries = json::Value::object();
    // Walks the slot range rather than the map, so an entry outside 1 to 3 would not be written. A
    // free slot is left out, not stored as null.
    for (int slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        const auto found = slotMap.find(slot);
        if (found == slotMap.end()) continue;
        json::Value entry = json::Value::object();
        entry["nodeKey"] = utf8(found->second.nodeKey);
        entry["displayName"] = utf8(found->second.displayName);
        entry["isIpv6Variant"] = found->second.isIpv6Variant;
        entries[std::to_string(slot)] = std::move(entry);
    }
    document["slots"] = std::move(entries);
    return compactText(document);
}

// Strict read: none when absent.
std::optional<ZorvShortcutSharedSlots> readSharedUnlocked(const storage::Preferences& store) {
    const auto text = storedText(store, kShortcutSharedSlotsKey, kShortcutSharedSlotsInvalid);
    if (!text) return std::nullopt;
    const json::Value document = parseStored(*text);  // the parser's own error, unchanged
    // Decoding sits inside the try but parsing does not. A format error passes as it is, and any
    // other exception raised while decoding is wrapped under the shared-slots code with the
    // original kept as its cause.
    try {
        return decodeShared(document);
    } catch (const ZorvShortcutFormatError&) {
        throw;
    } catch (...) {
        throw ZorvShortcutFormatError(kShortcutSharedSlotsInvalid, std::current_exception());
    }
}

// Writes, reloads and compares; true only when the store took the write and the backing storage
// gives back exactly the written text.
bool writeSharedUnlocked(storage::Preferences& store, const ZorvShortcutSharedSlots& slotMap) {
    // The text is kept so that the read-back can be compared with precisely what was sent.
    const QString text = encodeShared(slotMap);
    bool written = false;
    try {
        written = store.setString(kShortcutSharedSlotsKey, text);
    } catch (...) {
        // After a throwing write the store is reloaded, so that its view comes from the backing
        // storage again before the error goes on to the caller.
        store.reload();
        throw;
    }
    const bool reloaded = store.reload();
    // All three conditions are needed: a write can be accepted and still not be what a reload
    // returns. False means the new state is unconfirmed, not that the old one is intact.
    return written && reloaded && store.getString(kShortcutSharedSlotsKey) == text;
}

// Only an absent document is replaced by an empty one. A damaged document throws out of the read
// before the write is reached, so it is not overwritten.
ZorvShortcutSharedSlots readOrInitializeSharedUnlocked(storage::Preferences& store) {
    if (auto slotMap = readSharedUnlocked(store)) return *slotMap;
    if (!writeSharedUnlocked(store, {})) throw CodedError(kShortcutSharedSlotsInitializeFailed);
    return {};
}

// --- node-preference document ---------------------------------------------------------------

ZorvShortcutAccountPreference readNodePreferenceLenient(const storage::Preferences& store,
                                                        const QString& accountSid) {
    try {
        const auto stored = store.getString(shortcutNodePreferencesKey(accountSid));
        if (!stored) return {};
        const json::Value document = parseStored(*stored);
        if (!hasExactKeys(document, {"version", "slots", "lastNodeKey"})) return {};
        if (!isIntegerEqual(document.at("version"), kNodePreferencesVersion)) return {};
        // The contents of "slots" are not looked at, but it must be an object;
        // encodeNodePreference writes an empty one to satisfy this.
        if (!document.at("slots").is_object()) return {};
        const json::Value& last = document.at("lastNodeKey");
        if (!last.is_string()) return {};
        QString nodeKey = textOf(last);
        if (!isValidShortcutNodeKey(nodeKey)) return {};
        return {std::move(nodeKey)};
    } catch (...) {
        return {};
    }
}

QString encodeNodePreference(const QString& nodeKey) {
    json::Value document = json::Value::object();
    document["version"] = kNodePreferencesVersion;
    document["slots"] = json::Value::object();
    document["lastNodeKey"] = utf8(nodeKey);
    return compactText(document);
}

// --- pending-cleanup records ----------------------------------------------------------------

[[noreturn]] void pendingInvalid() {
    throw ZorvShortcutFormatError(kShortcutPendingCleanupInvalid);
}

// Checks shape before content: first the exact keys, then the version and the kinds, so that
// textOf and get<bool> below meet only the types they expect.
ZorvShortcutPendingCleanup decodePending(const json::Value& document, const QString& accountSid) {
    if (!hasExactKeys(document, {"version", "accountSid", "expectedOwnerSid", "expectedGeneration",
                                 "reason", "deletePreferences"})) {
        pendingInvalid();
    }
    if (!isIntegerEqual(document.at("version"), kPendingVersion)) pendingInvalid();
    for (const char* key : {"accountSid", "expectedOwnerSid", "expectedGeneration", "reason"}) {
        if (!document.at(key).is_string()) pendingInvalid();
    }
    if (!document.at("deletePreferences").is_boolean()) pendingInvalid();
    ZorvShortcutPendingCleanup record{
        textOf(document.at("accountSid")), textOf(document.at("expectedOwnerSid")),
        textOf(document.at("expectedGeneration")), textOf(document.at("reason")),
        document.at("deletePreferences").get<bool>()};
    // The sid inside the record must equal the one its key was built from, so a record copied
    // under another account's key is not acted on for that account.
    if (record.accountSid != accountSid || !isValidShortcutPendingCleanup(record)) {
        pendingInvalid();
    }
    return record;
}

QString encodePending(const ZorvShortcutPendingCleanup& record) {
    json::Value document = json::Value::object();
    document["version"] = kPendingVersion;
    document["accountSid"] = utf8(record.accountSid);
    document["expectedOwnerSid"] = utf8(record.expectedOwnerSid);
    document["expectedGeneration"] = utf8(record.expectedGeneration);
    document["reason"] = utf8(record.reason);
    document["deletePreferences"] = record.deletePreferences;
    return compactText(document);
}

// Unlike the shared slots, errors from decoding are not wrapped here; they reach the caller as
// thrown.
std::optional<ZorvShortcutPendingCleanup> readPendingUnlocked(const storage::Preferences& store,
                                                              const QString& accountSid) {
    const auto text =
        storedText(store, shortcutPendingCleanupKey(accountSid), kShortcutPendingCleanupInvalid);
    if (!text) return std::nullopt;
    const json::Value document = parseStored(*text);  // the parser's own error, unchanged
    return decodePending(document, accountSid);
}

// The sid whose canonical key `key` is; throws when the suffix is not strict base64url with
// padding of the strict UTF-8 of a valid sid.
QString canonicalPendingSid(const QString& key) {
    static const qsizetype kPrefixLength =
        QString::fromLatin1(kShortcutPendingCleanupPrefix).size();
    const QString suffix = key.mid(kPrefixLength);
    // Checked before toLatin1, which would replace characters it cannot represent and so lose what
    // the key really held.
    for (QChar c : suffix) {
        if (c.unicode() > 0x7F) pendingInvalid();
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        suffix.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) pendingInvalid();
    const auto sid = decodeStrictUtf8(*decoded);
    // Applies the account sid rules to the decoded form; the length is taken from the decoded
    // bytes, which are already UTF-8.
    if (!sid || sid->isEmpty() || *sid == QLatin1String(kShortcutSignedOutOwner) ||
        decoded.decoded.size() > static_cast<qsizetype>(kMaxAccountSidBytes)) {
        pendingInvalid();
    }
    // Different suffixes can decode to the same bytes: "YQ==" and "YR==" both carry "a", since the
    // low bits of the second character are unused. Encoding the sid again and comparing lets just
    // the canonical "YQ==" through.
    if (shortcutPendingCleanupKey(*sid) != key) pendingInvalid();
    return *sid;
}

// Removes an entry that reloads and reads back the same way, after its value was copied to its
// quarantine key and read back. True when the entry is gone and its copy is kept.
bool quarantinePendingEntry(storage::Preferences& store, const QString& key) {
    try {
        const auto value = store.value(key);
        if (!value) return !store.contains(key);
        // The whole original key is encoded into the target, so entries with different keys do not
        // overwrite each other's copies, and the source key can be recovered from the quarantine
        // key.
        const QString target =
            QLatin1String(kShortcutPendingQuarantinePrefix) + base64UrlPadded(encodeUtf8(key));
        // The copy must survive a reload before the original is removed. If any part fails, the
        // original stays where it is and the function answers false. The value is copied with its
        // type, so an entry that is not text can be quarantined as well.
        if (!store.setValue(target, *value) || !store.reload() || store.value(target) != value) {
            return false;
        }
        store.remove(key);
        return store.reload() && !store.contains(key);
    } catch (...) {
        return false;
    }
}

// Wraps a plain value in a task, so that a method which is not itself a coroutine can answer at
// once without using the queue.
template <typename T>
QCoro::Task<T> readyValue(T value) {
    co_return value;
}

}  // namespace

// --- validity rules -------------------------------------------------------------------------

bool isValidShortcutAccountSid(const QString& sid) {
    return !sid.isEmpty() && sid != QLatin1String(kShortcutSignedOutOwner) &&
           utf8Length(sid) <= kMaxAccountSidBytes;
}

// Accepts host, colon and port, with an optional "#v6" at the end. For "host:443#v6" the suffix is
// cut, the last colon is at index 4 and the port is "443".
bool isValidShortcutNodeKey(const QString& nodeKey) {
    if (nodeKey.isEmpty() || utf8Length(nodeKey) > kMaxNodeKeyBytes) return false;
    if (!allCodePoints(nodeKey, [](char32_t cp) { return !forbiddenInNodeKey(cp); })) return false;
    QStringView rest(nodeKey);
    if (rest.endsWith(kIpv6Suffix)) rest.chop(kIpv6Suffix.size());
    // The last colon is used because the host part may hold colons itself, as in "[::1]:443".
    const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
    // Index -1 means no colon and 0 an empty host; a colon in last place means an empty port.
    if (colon <= 0 || colon == rest.size() - 1) return false;
    const QStringView port = rest.mid(colon + 1);
    // "0443" is refused so that a port has no zero-padded spelling; a lone "0" passes here and is
    // turned down by the range test.
    if (port.startsWith(QLatin1Char('0')) && port != QLatin1String("0")) return false;
    return isPortNumber(port);
}

bool isValidShortcutDisplayName(const QString& displayName) {
    return !displayName.isEmpty() && utf8Length(displayName) <= kMaxDisplayNameBytes &&
           allCodePoints(displayName, [](char32_t cp) { return !forbiddenInDisplayName(cp); });
}

// The flag repeats what the node key's suffix says, and the two must agree: "host:443#v6" needs
// true and "host:443" needs false.
bool isValidShortcutSharedIntent(const ZorvShortcutSharedSlotIntent& intent) {
    return isValidShortcutNodeKey(intent.nodeKey) &&
           isValidShortcutDisplayName(intent.displayName) &&
           intent.isIpv6Variant == intent.nodeKey.endsWith(kIpv6Suffix);
}

// Accepts the form xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx, where N is 8, 9, a or b. The length test
// comes first and makes the fixed positions read below valid.
bool isLowercaseUuidV4(const QString& text) {
    if (text.size() != 36) return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != QLatin1Char('-') : !isLowerHex(text[i])) return false;
    }
    const QChar variant = text[19];
    return text[14] == QLatin1Char('4') &&
           (variant == QLatin1Char('8') || variant == QLatin1Char('9') ||
            variant == QLatin1Char('a') || variant == QLatin1Char('b'));
}

// The fields are checked against each other as well as alone. The owner may be the signed-out
// marker but not the orphaned one, while the account must be a real sid and may be the orphaned
// one.
bool isValidShortcutPendingCleanup(const ZorvShortcutPendingCleanup& record) {
    const bool ownerValid =
        record.expectedOwnerSid == QLatin1String(kShortcutSignedOutOwner) ||
        (record.expectedOwnerSid != QLatin1String(kShortcutOrphanedRuntimeAccount) &&
         isValidShortcutAccountSid(record.expectedOwnerSid));
    if (!ownerValid || !isValidShortcutAccountSid(record.accountSid)) return false;
    if (!isLowercaseUuidV4(record.expectedGeneration)) return false;
    // The delete flag has to be true for the account-deletion reason and false for the others, so
    // neither field can ask for a deletion alone.
    const bool deleting = record.reason == QLatin1String(kShortcutCleanupDeleteAccount);
    if (record.deletePreferences != deleting) return false;
    // This reason requires the owner to be the account itself, which also shuts out the signed-out
    // and orphaned markers, because the tests above allow neither in both fields.
    if (record.reason == QLatin1String(kShortcutCleanupNotEligible)) {
        return record.expectedOwnerSid == record.accountSid;
    }
    // Any reason other than the four known ones makes the record invalid.
    return deleting || record.reason == QLatin1String(kShortcutCleanupSignedOut) ||
           record.reason == QLatin1String(kShortcutCleanupAccountChanged);
}

// Built on encodeUtf8, so two sids differing only in which unpaired surrogate they hold would
// share a key. Changing the encoding would cut off the documents already stored.
QString shortcutNodePreferencesKey(const QString& accountSid) {
    return QLatin1String(kShortcutNodePreferencesPrefix) + base64UrlPadded(encodeUtf8(accountSid));
}

QString shortcutPendingCleanupKey(const QString& accountSid) {
    return QLatin1String(kShortcutPendingCleanupPrefix) + base64UrlPadded(encodeUtf8(accountSid));
}

// --- ZorvShortcutPreferences ----------------------------------------------------------------

struct ZorvShortcutPreferences::Core {
    StoreSource source;

    // Asks the source at each step instead of keeping the store, and turns a null answer into a
    // coded error, so the steps can use the pointer without testing it.
    std::shared_ptr<storage::Preferences> store() const {
        auto store = source();
        if (!store) throw CodedError("preferences_unavailable");
        return store;
    }

    // The queued steps. Each obtains the store first and works on it synchronously.
    static QCoro::Task<ZorvShortcutAccountPreference> readAccount(std::shared_ptr<Core> core,
                                                                  QString accountSid) {
        if (!isValidShortcutAccountSid(accountSid)) co_return ZorvShortcutAccountPreference{};
        const auto store = core->store();
        ZorvShortcutAccountPreference preference = readNodePreferenceLenient(*store, accountSid);
        // Called for its effect: it creates the shared document if absent. A damaged one, or a
        // failed first write, throws here, and the preference read above is then not returned.
        readOrInitializeSharedUnlocked(*store);
        co_return preference;
    }

    static QCoro::Task<bool> setLastNodeKey(std::shared_ptr<Core> core, QString accountSid,
                                            QString nodeKey) {
        if (!isValidShortcutAccountSid(accountSid)) co_return false;
        const auto store = core->store();
        // Replaces the whole document. The answer is the store's own result, without the reload
        // and comparison done for shared slots.
        co_return store->setString(shortcutNodePreferencesKey(accountSid),
                                   encodeNodePreference(nodeKey));
    }

    static QCoro::Task<ZorvShortcutSharedSlots> readSharedSlots(std::shared_ptr<Core> core) {
        const auto store = core->store();
        co_return readOrInitializeSharedUnlocked(*store);
    }

    static QCoro::Task<bool> assignSharedSlot(std::shared_ptr<Core> core,
                                              ZorvShortcutSharedSlotIntent intent, int slot,
                                              std::optional<int> replacingSlot) {
        const auto store = core->store();
        // An absent document counts as no slots, and the write below creates it. A damaged one
        // throws before anything changes.
        ZorvShortcutSharedSlots slotMap =
            readSharedUnlocked(*store).value_or(ZorvShortcutSharedSlots{});
        if (replacingSlot && *replacingSlot != slot) slotMap.erase(*replacingSlot);
        // Moves a node instead of duplicating it. With 1=A and 2=B, assigning A to slot 2 erases
        // slot 1 and overwrites B, leaving 2=A. Without this the next strict read would reject the
        // document for holding A twice.
        for (auto it = slotMap.begin(); it != slotMap.end();) {
            if (it->first != slot && it->second.nodeKey == intent.nodeKey) {
                it = slotMap.erase(it);
            } else {
                ++it;
            }
        }
        slotMap[slot] = std::move(intent);
        co_return writeSharedUnlocked(*store, slotMap);
    }

    static QCoro::Task<bool> clearSharedSlot(std::shared_ptr<Core> core, int slot) {
        const auto store = core->store();
        // Clearing a slot that is already empty still writes and verifies the document.
        ZorvShortcutSharedSlots slotMap =
            readSharedUnlocked(*store).value_or(ZorvShortcutSharedSlots{});
        slotMap.erase(slot);
        co_return writeSharedUnlocked(*store, slotMap);
    }

    // Validated inside the step, before the store is fetched, so an invalid record gives false
    // even when no store is available.
    static QCoro::Task<bool> writePendingCleanup(std::shared_ptr<Core> core,
                                                 ZorvShortcutPendingCleanup record) {
        if (!isValidShortcutPendingCleanup(record)) co_return false;
        const auto store = core->store();
        co_return store->setString(shortcutPendingCleanupKey(record.accountSid),
                                   encodePending(record));
    }

    static QCoro::Task<std::optional<ZorvShortcutPendingCleanup>> readPendingCleanup(
        std::shared_ptr<Core> core, QString accountSid) {
        if (!isValidShortcutAccountSid(accountSid)) {
            co_return std::optional<ZorvShortcutPendingCleanup>{};
        }
        const auto store = core->store();
        co_return readPendingUnlocked(*store, accountSid);
    }

    // The flag picks the cleanup record or the node preference; the other one is left alone.
    // Success is judged by the key being absent after a reload, not by the removal call itself.
    static QCoro::Task<bool> removeWithReadback(std::shared_ptr<Core> core, QString accountSid,
                                                bool pendingRecord) {
        if (!isValidShortcutAccountSid(accountSid)) co_return false;
        const auto store = core->store();
        const QString key = pendingRecord ? shortcutPendingCleanupKey(accountSid)
                                          : shortcutNodePreferencesKey(accountSid);
        store->remove(key);
        co_return store->reload() && !store->contains(key);
    }

    // Returns all records, or throws if even one entry was bad. Bad entries are quarantined before
    // the throw and good ones stay in the store, so a later call can succeed once quarantine has
    // worked.
    static QCoro::Task<std::vector<ZorvShortcutPendingCleanup>> listPendingCleanups(
        std::shared_ptr<Core> core) {
        const auto store = core->store();
        std::vector<ZorvShortcutPendingCleanup> kept;
        std::vector<QString> unreadable;
        std::exception_ptr firstFault;
        for (const QString& key : store->keys()) {
            if (!key.startsWith(QLatin1String(kShortcutPendingCleanupPrefix))) continue;
            try {
                const QString sid = canonicalPendingSid(key);
                auto record = readPendingUnlocked(*store, sid);
                if (!record) pendingInvalid();  // listed but not readable under its own key
                kept.push_back(std::move(*record));
            } catch (...) {
                // Only the first fault is kept, as the cause of the error thrown later; the loop
                // goes on so that all bad entries are found in one pass.
                if (!firstFault) firstFault = std::current_exception();
                unreadable.push_back(key);
            }
        }
        if (!unreadable.empty()) {
            // Done after the scan, so the store's keys are not changed while they are being
            // walked.
            for (const QString& key : unreadable) {
                if (quarantinePendingEntry(*store, key)) {
                    qWarning("[Shortcut] pending_cleanup_quarantined");
                } else {
                    qWarning("[Shortcut] pending_cleanup_quarantine_failed");
                }
            }
            throw ZorvShortcutFormatError(kShortcutPendingCleanupInvalid, firstFault);
        }
        // Orders by sid, so the result does not depend on the order in which the store lists its
        // keys.
        std::sort(kept.begin(), kept.end(),
                  [](const ZorvShortcutPendingCleanup& a, const ZorvShortcutPendingCleanup& b) {
                      return a.accountSid < b.accountSid;
                  });
        co_return kept;
    }
};

ZorvShortcutPreferences::ZorvShortcutPreferences(StoreSource store)
    : core_(std::make_shared<Core>(Core{std::move(store)})) {}

ZorvShortcutPreferences::~ZorvShortcutPreferences() = default;

QCoro::Task<ZorvShortcutAccountPreference> ZorvShortcutPreferences::readAccount(
    QString accountSid) {
    // The lambda copies the core pointer, so a step that runs after this object is gone still has
    // its state. It is a plain function calling a static coroutine, so the coroutine does not
    // refer to the lambda's captures.
    return queue_.run([core = core_, accountSid]() { return Core::readAccount(core, accountSid); });
}

QCoro::Task<bool> ZorvShortcutPreferences::setLastNodeKey(QString accountSid, QString nodeKey) {
    // The node key is checked here, ahead of the queue; the account sid is checked within the
    // step. Both give false.
    if (!isValidShortcutNodeKey(nodeKey)) return readyValue(false);
    return queue_.run([core = core_, accountSid, nodeKey]() {
        return Core::setLastNodeKey(core, accountSid, nodeKey);
    });
}

QCoro::Task<ZorvShortcutSharedSlots> ZorvShortcutPreferences::readSharedSlots() {
    return queue_.run([core = core_]() { return Core::readSharedSlots(core); });
}

QCoro::Task<bool> ZorvShortcutPreferences::assignSharedSlot(ZorvShortcutSharedSlotIntent intent,
                                                            int slot,
                                                            std::optional<int> replacingSlot) {
    // Bad slots and intents are answered without queuing. The step relies on this, since it does
    // no range or validity test of its own before writing.
    const auto inRange = [](int n) { return n >= kFirstSlot && n <= kLastSlot; };
    if (!inRange(slot) || (replacingSlot && !inRange(*replacingSlot)) ||
        !isValidShortcutSharedIntent(intent)) {
        return readyValue(false);
    }
    return queue_.run([core = core_, intent, slot, replacingSlot]() {
        return Core::assignSharedSlot(core, intent, slot, replacingSlot);
    });
}

QCoro::Task<bool> ZorvShortcutPreferences::clearSharedSlot(int slot) {
    // The range test belongs here because the step erases whatever slot number it gets.
    if (slot < kFirstSlot || slot > kLastSlot) return readyValue(false);
    return queue_.run([core = core_, slot]() { return Core::clearSharedSlot(core, slot); });
}

QCoro::Task<bool> ZorvShortcutPreferences::writePendingCleanup(ZorvShortcutPendingCleanup record) {
    return queue_.run([core = core_, record]() { return Core::writePendingCleanup(core, record); });
}

QCoro::Task<std::optional<ZorvShortcutPendingCleanup>> ZorvShortcutPreferences::readPendingCleanup(
    QString accountSid) {
    return queue_.run(
        [core = core_, accountSid]() { return Core::readPendingCleanup(core, accountSid); });
}

// Differs from removeAccountWithReadback just in the flag, so an account's cleanup record and its
// preferences are removed by separate calls.
QCoro::Task<bool> ZorvShortcutPreferences::removePendingCleanupWithReadback(QString accountSid) {
    return queue_.run(
        [core = core_, accountSid]() { return Core::removeWithReadback(core, accountSid, true); });
}

QCoro::Task<bool> ZorvShortcutPreferences::removeAccountWithReadback(QString accountSid) {
    return queue_.run(
        [core = core_, accountSid]() { return Core::removeWithReadback(core, accountSid, false); });
}

QCoro::Task<std::vector<ZorvShortcutPendingCleanup>>
ZorvShortcutPreferences::listPendingCleanups() {
    return queue_.run([core = core_]() { return Core::listPendingCleanups(core); });
}

}  // namespace zorv::vpn
