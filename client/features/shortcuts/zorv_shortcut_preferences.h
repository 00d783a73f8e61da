#pragma once

#include <qcoro/qcorotask.h>
#include <QString>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/coded_error.h"
#include "platform/async/serial_queue.h"
#include "platform/providers/provider.h"
#include "platform/storage/preferences.h"

namespace zorv::vpn {

// Store keys of the three shortcut documents. The per-account keys are the prefix followed by
// the account sid's UTF-8 bytes in base64url with "=" padding.
inline constexpr const char* kShortcutSharedSlotsKey = "zorv_shortcut_shared_slots_v2";
inline constexpr const char* kShortcutNodePreferencesPrefix = "zorv_shortcut_node_preferences_v1.";
inline constexpr const char* kShortcutPendingCleanupPrefix = "zorv_shortcut_cleanup_pending_v1.";
// Where an unreadable entry under the pending-cleanup prefix is moved by the listing (see
// listPendingCleanups): this prefix followed by the base64url (with padding) of the UTF-8 of the
// entry's whole original key. Nothing reads these keys; they keep the damaged value for
// diagnosis instead of deleting it.
inline constexpr const char* kShortcutPendingQuarantinePrefix =
    "zorv_shortcut_cleanup_quarantine_v1.";

// Owner of a pending record made while nobody was signed in; never an account sid.
inline constexpr const char* kShortcutSignedOutOwner = "__signed_out__";
// Account of the record for runtime state that no account owned; a valid sid, never an owner.
inline constexpr const char* kShortcutOrphanedRuntimeAccount = "__orphaned_runtime__";

// The reasons a pending-cleanup record may carry.
inline constexpr const char* kShortcutCleanupSignedOut = "signed_out";
inline constexpr const char* kShortcutCleanupAccountChanged = "account_changed";
inline constexpr const char* kShortcutCleanupDeleteAccount = "delete_account";
inline constexpr const char* kShortcutCleanupNotEligible = "not_eligible";

// Failure codes.
inline constexpr const char* kShortcutSharedSlotsInvalid = "shortcut_shared_slots_invalid";
inline constexpr const char* kShortcutSharedSlotsInitializeFailed =
    "shortcut_shared_slots_initialize_failed";
inline constexpr const char* kShortcutPendingCleanupInvalid = "shortcut_pending_cleanup_invalid";

// Bounds of the stored documents' texts; anything longer cannot be a valid document.
inline constexpr std::size_t kShortcutDocumentMaxBytes = 256 * 1024;

// A stored document or a wire value that breaks its format. `source()` is the error that was
// met underneath (a JSON error, a wrong kind), or null when the format check itself failed.
class ZorvShortcutFormatError : public CodedError {
public:
    explicit ZorvShortcutFormatError(std::string code, std::exception_ptr source = nullptr)
        : CodedError(std::move(code)), source_(std::move(source)) {}
    const std::exception_ptr& source() const noexcept { return source_; }

private:
    std::exception_ptr source_;
};

// The user's choice for one favourite slot of the Control Center controls.
struct ZorvShortcutSharedSlotIntent {
    QString nodeKey;
    QString displayName;
    bool isIpv6Variant = false;

    bool operator==(const ZorvShortcutSharedSlotIntent&) const = default;
};

// Slot number (1..3) to its intent; only the slots that are set.
using ZorvShortcutSharedSlots = std::map<int, ZorvShortcutSharedSlotIntent>;

// An account's node preference as read; the empty preference has no last node.
struct ZorvShortcutAccountPreference {
    std::optional<QString> lastNodeKey;

    bool operator==(const ZorvShortcutAccountPreference&) const = default;
};

// One account cleanup that has not finished (the cleanup coordinator's journal entry).
struct ZorvShortcutPendingCleanup {
    QString accountSid;
    QString expectedOwnerSid;
    QString expectedGeneration;
    QString reason;
    bool deletePreferences = false;

    bool operator==(const ZorvShortcutPendingCleanup&) const = default;
};

// Validity rules. Lengths are bytes of the UTF-8 encoding (an unpaired surrogate counts as the
// three bytes of its replacement); characters are code points.
//
// Account sid: not empty, not kShortcutSignedOutOwner, at most 4096 bytes.
bool isValidShortcutAccountSid(const QString& sid);
// Node key "host:port" with an optional "#v6" suffix: not empty, at most 2048 bytes, no
// control character and no space of any kind; after dropping one trailing "#v6", a ":" after at
// least one character and not last; the text after the last ":" is a decimal port 1..65535
// (an optional leading "+", no leading "0"). The host is not examined, so an IPv6 address
// without brackets is accepted.
bool isValidShortcutNodeKey(const QString& nodeKey);
// Display name: not empty, at most 1024 bytes, no control character, U+007F, U+2028, U+2029.
bool isValidShortcutDisplayName(const QString& displayName);
// A valid node key and display name, and isIpv6Variant exactly when the key ends with "#v6".
bool isValidShortcutSharedIntent(const ZorvShortcutSharedSlotIntent& intent);
// 8-4-4-4-12 lower-case hexadecimal digits joined by "-", version nibble 4, variant 8/9/a/b.
bool isLowercaseUuidV4(const QString& text);
// Valid sid; owner kShortcutSignedOutOwner or a valid sid other than
// kShortcutOrphanedRuntimeAccount; lower-case UUID v4 generation; deletePreferences exactly for
// "delete_account"; "not_eligible" only with the account as its own owner; one of the four
// reasons.
bool isValidShortcutPendingCleanup(const ZorvShortcutPendingCleanup& record);

// Store keys of an account's documents.
QString shortcutNodePreferencesKey(const QString& accountSid);
QString shortcutPendingCleanupKey(const QString& accountSid);

// The three shortcut documents in the key-value preferences store:
//   shared slots {"version":2,"slots":{"1":{"nodeKey":..,"displayName":..,"isIpv6Variant":..},..}}
//   node pref.     {"version":1,"slots":{},"lastNodeKey":text|null}          (one per account)
//   pending        {"version":1,"accountSid":..,"expectedOwnerSid":..,"expectedGeneration":..,
//                   "reason":..,"deletePreferences":bool}                   (one per account)
// written as compact JSON with the keys in that order.
//
// Every operation runs in one first-in-first-out chain, reads included, and obtains the store
// at the start of its turn; a failing operation fails only its own caller. Checks that need no
// store (node key of setLastNodeKey, slot numbers and intent of the slot updates) answer at
// once without queuing. A false result or a failure means the step was not done; nothing here
// retries.
//
// Read-back: the shared slot document is written, the store reloaded from its backing storage
// and the text compared; removals reload and check that the key is gone. A reload that fails
// counts as "not confirmed". The node-preference and pending-cleanup writes report the store's
// own write result.
class ZorvShortcutPreferences {
public:
    using StoreSource = std::function<std::shared_ptr<storage::Preferences>()>;

    // `store` is asked for the store at the start of every queued operation; what it throws
    // fails that operation.
    explicit ZorvShortcutPreferences(StoreSource store);
    ~ZorvShortcutPreferences();
    ZorvShortcutPreferences(const ZorvShortcutPreferences&) = delete;
    ZorvShortcutPreferences& operator=(const ZorvShortcutPreferences&) = delete;

    // The account's last node, read leniently: an invalid sid gives the empty preference
    // without touching the store; a missing or damaged document, or one whose lastNodeKey is
    // not a valid node key, gives the empty preference. Then reads (or creates when missing)
    // the shared slot document as readSharedSlots does and fails with its error.
    QCoro::Task<ZorvShortcutAccountPreference> readAccount(QString accountSid);

    // Replaces the account's node-preference document with this last node (empty slots).
    // False for an invalid node key (at once) or sid; otherwise the store's write result.
    QCoro::Task<bool> setLastNodeKey(QString accountSid, QString nodeKey);

    // The shared slots. A missing document is written empty first and an empty map returned;
    // when that write is not confirmed: CodedError(kShortcutSharedSlotsInitializeFailed). A
    // present document that is not JSON fails with the JSON parser's error; one that breaks the
    // format (exact key sets, integer version 2, canonical slot keys "1".."3", valid intents,
    // no node key in two slots) fails with ZorvShortcutFormatError(kShortcutSharedSlotsInvalid).
    QCoro::Task<ZorvShortcutSharedSlots> readSharedSlots();

    // Puts `intent` in `slot`, removes `replacingSlot` (when given and different) and every
    // other slot holding the same node key, in one confirmed write. False at once for a slot or
    // replacingSlot outside 1..3 or an invalid intent; fails like readSharedSlots when the
    // stored document is damaged (a missing one counts as empty).
    QCoro::Task<bool> assignSharedSlot(ZorvShortcutSharedSlotIntent intent, int slot,
                                       std::optional<int> replacingSlot = std::nullopt);
    // Removes `slot` in one confirmed write; false at once outside 1..3.
    QCoro::Task<bool> clearSharedSlot(int slot);

    // Writes the record under its account's key; false for an invalid record (nothing
    // written), otherwise the store's write result.
    QCoro::Task<bool> writePendingCleanup(ZorvShortcutPendingCleanup record);
    // The account's record, or none for an invalid sid or a missing record. A stored text that
    // is not JSON fails with the JSON parser's error; any other fault (key set, version, a
    // different accountSid, a record that is not valid) with
    // ZorvShortcutFormatError(kShortcutPendingCleanupInvalid).
    QCoro::Task<std::optional<ZorvShortcutPendingCleanup>> readPendingCleanup(QString accountSid);
    // Removes the account's record and answers whether the key is absent after a reload (also
    // true when there was none). False for an invalid sid.
    QCoro::Task<bool> removePendingCleanupWithReadback(QString accountSid);
    // The same for the account's node-preference document.
    QCoro::Task<bool> removeAccountWithReadback(QString accountSid);

    // Every pending record, sorted by accountSid in UTF-16 code-unit order.
    //
    // Every key under kShortcutPendingCleanupPrefix must be the canonical key of a valid sid
    // (strict base64url with padding, strict UTF-8) and hold a record that reads strictly; when
    // any does not, the listing fails with ZorvShortcutFormatError(kShortcutPendingCleanupInvalid)
    // whose source is the first fault met, so no caller ever acts on a journal it could not
    // read whole.
    //
    // An unreadable entry can never be replayed, though, and left in place it would fail every
    // later listing, which keeps node selection from saving a choice and the cleanup coordinator
    // from replaying the sound records, for good. So before failing, the listing moves each
    // unreadable entry out of the journal: its value is copied unchanged to
    // kShortcutPendingQuarantinePrefix + base64url(original key), then the original key is
    // removed and the store reloaded. An entry is only removed once its copy is written, so
    // nothing is lost; when the copy or the removal fails, the entry stays and the next listing
    // fails and tries again. The failing call is the only one that sees the damaged entry;
    // once moved, later listings give the sound records.
    QCoro::Task<std::vector<ZorvShortcutPendingCleanup>> listPendingCleanups();

private:
    struct Core;
    std::shared_ptr<Core> core_;
    async::SerialQueue queue_;
};

// The one ZorvShortcutPreferences of a provider container, made on first read. It obtains the
// store from preferencesProvider at each operation.
extern const providers::Provider<std::shared_ptr<ZorvShortcutPreferences>>
    zorvShortcutPreferencesProvider;

}  // namespace zorv::vpn
