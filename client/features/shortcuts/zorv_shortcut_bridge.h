#pragma once

#include <qcoro/qcorotask.h>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/serial_queue.h"
#include "platform/channels/binary_messenger.h"
#include "platform/json/json_error.h"
#include "platform/providers/provider.h"

namespace zorv::vpn {

// Failure codes of the wire parsing (both raised as ZorvShortcutFormatError).
inline constexpr const char* kShortcutReconcileStateInvalid = "shortcut_reconcile_state_invalid";
inline constexpr const char* kShortcutIntegerInvalid = "shortcut_integer_invalid";

// Methods of the native shortcut catalog on the VPN bridge channel.
inline constexpr const char* kReadShortcutAssignments = "readShortcutAssignments";
inline constexpr const char* kReadShortcutReconcileState = "readShortcutReconcileState";
inline constexpr const char* kBeginShortcutCatalogReconcile = "beginShortcutCatalogReconcile";
inline constexpr const char* kReconcileShortcutCatalog = "reconcileShortcutCatalog";
inline constexpr const char* kWriteShortcutAssignment = "writeShortcutAssignment";
inline constexpr const char* kClearShortcutAssignment = "clearShortcutAssignment";
inline constexpr const char* kStageShortcutRecentNode = "stageShortcutRecentNode";
inline constexpr const char* kPrepareShortcutsForAppStart = "prepareShortcutsForAppStart";
inline constexpr const char* kConsumeControlStopMarker = "consumeControlStopMarker";

// State of one native catalog slot; the wire value is the member's name.
enum class ZorvShortcutSnapshotState { ready, preparing, unavailable, tombstoned };

const char* wireName(ZorvShortcutSnapshotState state);
// The member whose name the value is; anything else (another text, another kind) is
// `unavailable`.
ZorvShortcutSnapshotState parseShortcutSnapshotState(const json::Value& value);

// A non-negative integer from the wire: an integer as it is, or a text of decimal digits (an
// optional sign). Anything else (a decimal such as 1.5, null, a negative value, a number that
// does not fit in 64 bits) fails with ZorvShortcutFormatError(kShortcutIntegerInvalid).
std::int64_t wireInt(const json::Value& value);

// One assignment of the native catalog as the controller and the screens see it. Lenient about
// what is missing, strict about kinds.
struct ZorvShortcutSlot {
    std::int64_t slot = 0;
    QString accountSid;
    QString nodeKey;
    QString displayName;
    bool isIpv6Variant = false;
    std::int64_t revision = 0;
    ZorvShortcutSnapshotState state = ZorvShortcutSnapshotState::unavailable;
    std::optional<QString> unavailableReason;

    bool operator==(const ZorvShortcutSlot&) const = default;

    // Missing or null values give the defaults above. "slot" is a number (a decimal is
    // truncated); "revision" is an integer, or any other value's text parsed as an integer, and
    // 0 when that fails; "state" is read by parseShortcutSnapshotState. A present value of
    // the wrong kind under "slot", "accountSid", "nodeKey", "displayName", "isIpv6Variant" or
    // "unavailableReason", or a `map` that is not a map, fails with json::JsonError
    // (json::kWrongType).
    static ZorvShortcutSlot fromMap(const json::Value& map);
};

// The native catalog's transaction state, parsed strictly.
struct ZorvNativeReconcileState {
    std::vector<json::Value> assignments;    // maps
    std::optional<json::Value> lastSuccess;  // a map
    QString catalogState;                    // "ready" or "preparing"
    std::int64_t catalogRevision = 0;
    std::optional<QString> transactionId;  // only while "preparing", then non-empty

    // Fails with ZorvShortcutFormatError(kShortcutReconcileStateInvalid) unless: "schemaVersion"
    // is the integer 1 and "assignments" a list of maps; "catalogState" is "ready" (with a null
    // or absent "transactionId") or "preparing" (with a non-empty text "transactionId");
    // "catalogRevision" is a non-negative integer or decimal text; "lastSuccess" is absent,
    // null or a map.
    static ZorvNativeReconcileState fromMap(const json::Value& map);
};

// Wire records the client builds. toMap() writes the keys in the order the native side
// documents them.

// One slot assignment: sent alone by writeAssignment and inside a catalog commit.
struct ZorvShortcutAssignmentRecord {
    // Set when the write moves the node out of another live slot.
    struct Replacing {
        int slot = 0;
        std::int64_t expectedRevision = 0;
    };

    int slot = 0;  // 1..3
    QString accountSid;
    QString accountGeneration;
    QString nodeKey;
    QString displayName;
    bool isIpv6Variant = false;
    QString xrayConfig;  // empty for an unavailable slot
    std::int64_t preparedAtMs = 0;
    std::int64_t preResolvedAtMs = 0;
    ZorvShortcutSnapshotState state = ZorvShortcutSnapshotState::ready;  // ready or unavailable
    std::optional<QString> unavailableReason;  // "node_missing", "ipv6_disabled" or null
    std::int64_t expectedRevision = 0;         // 0 for a slot the catalog does not hold
    std::optional<Replacing> replacing;

    json::Value toMap() const;
};

struct ZorvShortcutSlotClearRecord {
    int slot = 0;
    QString accountSid;
    QString accountGeneration;
    QString nodeKey;
    std::int64_t updatedAtMs = 0;
    std::int64_t expectedRevision = 0;

    json::Value toMap() const;
};

// The last successful connection, as the client hands it to the catalog.
struct ZorvShortcutLastSuccessRecord {
    QString accountSid;
    QString accountGeneration;
    QString nodeKey;
    QString displayName;
    QString xrayConfig;
    std::int64_t connectedAtMs = 0;
    std::int64_t expectedRevision = 0;

    json::Value toMap() const;
};

struct ZorvShortcutCatalogCommit {
    QString accountSid;
    QString accountGeneration;
    QString transactionId;
    std::int64_t updatedAtMs = 0;
    std::vector<ZorvShortcutAssignmentRecord> assignments;
    QString lastAction;  // "keep", "remove" or "update"
    std::optional<ZorvShortcutLastSuccessRecord> lastSuccess;
    std::int64_t lastExpectedRevision = 0;

    json::Value toMap() const;
};

// The client side of the native Control Center shortcut catalog. Every operation but
// isSupported runs in one first-in-first-out chain (at most one call on the channel at a time)
// and checks support first; without support it answers its unsupported value (empty list,
// none, false) and calls nothing. A failing channel call fails only its own operation. Replies
// of an unexpected kind are not errors: a non-list reads as an empty list, a non-map as none,
// anything but true as false.
class ZorvShortcutNativeClient {
public:
    using CurrencyCheck = std::function<bool()>;

    virtual ~ZorvShortcutNativeClient() = default;

    // Computed once and shared by every caller.
    virtual QCoro::Task<bool> isSupported() = 0;
    // The reply's map elements in order.
    virtual QCoro::Task<std::vector<json::Value>> readAssignments() = 0;
    // The reply map, to be parsed with ZorvNativeReconcileState::fromMap.
    virtual QCoro::Task<std::optional<json::Value>> readReconcileState() = 0;
    virtual QCoro::Task<bool> beginCatalogReconcile(QString accountGeneration, QString accountSid,
                                                    std::int64_t expectedCatalogRevision,
                                                    QString transactionId,
                                                    std::int64_t updatedAtMs) = 0;
    virtual QCoro::Task<std::optional<json::Value>> reconcileCatalog(
        ZorvShortcutCatalogCommit commit) = 0;
    virtual QCoro::Task<std::optional<json::Value>> writeAssignment(
        ZorvShortcutAssignmentRecord record) = 0;
    virtual QCoro::Task<std::optional<json::Value>> clearAssignment(
        ZorvShortcutSlotClearRecord record) = 0;
    // `isCurrent` is asked before the support check and again just before the call; false
    // gives false without a call.
    virtual QCoro::Task<bool> stageRecentNode(QString configJson, CurrencyCheck isCurrent,
                                              QString nodeKey, QString serverName) = 0;
    virtual QCoro::Task<bool> prepareForAppStart(CurrencyCheck isCurrent) = 0;
    // A map with "stoppedAtMs" when the last native stop came from the Control Center.
    virtual QCoro::Task<std::optional<json::Value>> consumeControlStopMarker() = 0;
};

// ZorvShortcutNativeClient on the VPN bridge's method channel. Supported only under the iOS
// platform identity: the support check asks the platform check and, when it answers false as
// it does in this build, answers false without any call. Under the iOS identity the catalog
// is taken to be present and each native method answers for itself.
class ZorvShortcutBridge final : public ZorvShortcutNativeClient {
public:
    using PlatformCheck = std::function<bool()>;
    // Sends one method-codec call; an empty `arguments` sends no argument. Fails with the
    // channel's error (a platform error, a missing native handler).
    using NativeInvoker = std::function<QCoro::Task<json::Value>(
        std::string method, std::optional<json::Value> arguments)>;

    ZorvShortcutBridge(PlatformCheck isIOS, NativeInvoker invoke);

    // The invoker on the VPN bridge channel of `messenger` (which must outlive the calls).
    static NativeInvoker channelInvoker(
        channels::BinaryMessenger& messenger = channels::defaultMessenger());

    QCoro::Task<bool> isSupported() override;
    QCoro::Task<std::vector<json::Value>> readAssignments() override;
    QCoro::Task<std::optional<json::Value>> readReconcileState() override;
    QCoro::Task<bool> beginCatalogReconcile(QString accountGeneration, QString accountSid,
                                            std::int64_t expectedCatalogRevision,
                                            QString transactionId,
                                            std::int64_t updatedAtMs) override;
    QCoro::Task<std::optional<json::Value>> reconcileCatalog(
        ZorvShortcutCatalogCommit commit) override;
    QCoro::Task<std::optional<json::Value>> writeAssignment(
        ZorvShortcutAssignmentRecord record) override;
    QCoro::Task<std::optional<json::Value>> clearAssignment(
        ZorvShortcutSlotClearRecord record) override;
    QCoro::Task<bool> stageRecentNode(QString configJson, CurrencyCheck isCurrent, QString nodeKey,
                                      QString serverName) override;
    QCoro::Task<bool> prepareForAppStart(CurrencyCheck isCurrent) override;
    QCoro::Task<std::optional<json::Value>> consumeControlStopMarker() override;

private:
    struct Core;
    std::shared_ptr<Core> core_;
    async::SerialQueue queue_;
};

// The one shortcut client of a provider container: a ZorvShortcutBridge with the platform's
// iOS check on the default messenger. Tests override it.
extern const providers::Provider<std::shared_ptr<ZorvShortcutNativeClient>>
    zorvShortcutBridgeProvider;

}  // namespace zorv::vpn
