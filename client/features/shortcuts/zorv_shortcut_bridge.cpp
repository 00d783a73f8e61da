/*
 * Translates between the client's shortcut records and the JSON maps of the native catalog, and
 * sends the calls over the VPN bridge channel. Incoming values pass through small integer and text
 * readers into a lenient slot parser or a strict reconcile-state parser; outgoing records become
 * maps through their toMap methods. Public operations turn their arguments into JSON at once and
 * queue a closure, which checks platform support and then makes the call when its turn comes. The
 * closures hold the shared core, which keeps the invoker and the one support answer. The
 * operations return raw maps, so parsing them is left to the caller.
 */
#include "client/features/shortcuts/zorv_shortcut_bridge.h"

#include <QStringDecoder>
#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

#include "client/features/shortcuts/zorv_shortcut_preferences.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "platform/async/completer.h"
#include "platform/channels/method_channel.h"
#include "platform/json/json_read.h"
#include "platform/json/json_write.h"

namespace zorv::vpn {

namespace {

// Written into the records built by toMap and demanded of the reconcile state read back, so both
// directions change together.
constexpr std::int64_t kSchemaVersion = 1;

// A decimal integer with an optional sign, ASCII digits only, that fits in 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches the empty text as well as a lone sign, since the sign is already removed.
    if (text.empty()) return std::nullopt;
    // Only one sign was stripped, so "--5" and "+-5" fail here, as do spaces and a decimal point.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parsed as unsigned so that the most negative value still fits.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // A magnitude beyond 64 unsigned bits is reported through the error code, not wrapped.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > kMax) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    // The negative side reaches one further: "-9223372036854775808" has magnitude kMax + 1 and is
    // accepted, while the same digits without the sign are rejected above.
    if (magnitude > kMax + 1) return std::nullopt;
    // The lowest value is returned directly, because its magnitude does not fit in a signed
    // integer and so cannot be cast and negated.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
}

// A JSON integer that fits in 64 bits (a decimal such as 5.0 is not one).
std::optional<std::int64_t> integerOf(const json::Value& value) {
    if (!value.is_number_integer()) return std::nullopt;
    // The JSON library can hold a non-negative integer as unsigned, so the upper bound is tested
    // before the cast; 9223372036854775808 would otherwise turn negative.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(unsignedValue);
    }
    return value.get<std::int64_t>();
}

// A JSON text as a QString, keeping a leading U+FEFF that QString::fromUtf8 would drop.
QString textOf(const std::string& utf8Text) {
    // Stateless, since each text is complete in itself and no partial sequence is to be carried
    // into another call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(utf8Text.data(), static_cast<qsizetype>(utf8Text.size())));
}

// A missing or null member gives an empty text, while a present member of another kind fails in
// asString.
QString optionalText(const json::Value& map, const char* key) {
    const json::Value* value = json::presentMember(map, key);
    return value ? textOf(json::asString(*value)) : QString();
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Marked noreturn because the parser below dereferences pointers straight after the checks that
// end here.
[[noreturn]] void reconcileInvalid() {
    throw ZorvShortcutFormatError(kShortcutReconcileStateInvalid);
}

// Turns a reply of any other kind, null included, into none, so callers need not tell the cases
// apart.
std::optional<json::Value> mapOrNone(const json::Value& reply) {
    if (!reply.is_object()) return std::nullopt;
    return reply;
}

}  // namespace

const char* wireName(ZorvShortcutSnapshotState state) {
    switch (state) {
        case ZorvShortcutSnapshotState::ready:
            return "ready";
        case ZorvShortcutSnapshotState::preparing:
            return "preparing";
        case ZorvShortcutSnapshotState::unavailable:
            return "unavailable";
        case ZorvShortcutSnapshotState::tombstoned:
            return "tombstoned";
    }
    // Reached only by a value outside the enumerators, which then reads as the state that offers
    // nothing.
    return "unavailable";
}

ZorvShortcutSnapshotState parseShortcutSnapshotState(const json::Value& value) {
    if (!value.is_string()) return ZorvShortcutSnapshotState::unavailable;
    const auto& text = value.get_ref<const std::string&>();
    // Unavailable is left out of the list because the fallthrough returns it anyway. The
    // comparison is exact, so "Ready" is also unavailable.
    for (auto state : {ZorvShortcutSnapshotState::ready, ZorvShortcutSnapshotState::preparing,
                       ZorvShortcutSnapshotState::tombstoned}) {
        if (text == wireName(state)) return state;
    }
    return ZorvShortcutSnapshotState::unavailable;
}

// Both readers return none on failure, so a wrong kind, a malformed text and an overflow share one
// error with the negative check. "+7" gives 7 and "-0" gives 0, while "-1" and 7.0 throw.
std::int64_t wireInt(const json::Value& value) {
    std::optional<std::int64_t> parsed;
    if (value.is_number_integer()) {
        parsed = integerOf(value);
    } else if (value.is_string()) {
        parsed = parseDecimal(value.get_ref<const std::string&>());
    }
    if (!parsed || *parsed < 0) throw ZorvShortcutFormatError(kShortcutIntegerInvalid);
    return *parsed;
}

// Starts from the member defaults and overwrites only what is present, so a partial map still
// yields a usable slot. Errors here are JsonError, not the ZorvShortcutFormatError of the
// reconcile parser, and a caller catching one does not catch the other.
ZorvShortcutSlot ZorvShortcutSlot::fromMap(const json::Value& map) {
    if (!map.is_object()) throw json::JsonError(json::kWrongType);
    ZorvShortcutSlot slot;
    if (const json::Value* number = json::presentMember(map, "slot")) {
        slot.slot = json::asTruncatedInt(*number);
    }
    slot.accountSid = optionalText(map, "accountSid");
    slot.nodeKey = optionalText(map, "nodeKey");
    slot.displayName = optionalText(map, "displayName");
    if (const json::Value* ipv6 = json::presentMember(map, "isIpv6Variant")) {
        slot.isIpv6Variant = json::asBool(*ipv6);
    }
    if (const json::Value* revision = json::presentMember(map, "revision")) {
        // wireInt is not used because it throws: here a malformed revision becomes 0. Negative
        // values also pass, so "-3" gives -3, and a number such as 5.0 gives 0.
        std::optional<std::int64_t> parsed;
        if (revision->is_number_integer()) {
            parsed = integerOf(*revision);
        } else if (revision->is_string()) {
            parsed = parseDecimal(revision->get_ref<const std::string&>());
        }
        slot.revision = parsed.value_or(0);
    }
    if (const json::Value* state = json::presentMember(map, "state")) {
        slot.state = parseShortcutSnapshotState(*state);
    }
    if (const json::Value* reason = json::presentMember(map, "unavailableReason")) {
        slot.unavailableReason = textOf(json::asString(*reason));
    }
    return slot;
}

// All or nothing: the first rule broken throws, and no partly filled state reaches the caller.
// Every failure carries the same code, so the code does not tell which member was at fault.
ZorvNativeReconcileState ZorvNativeReconcileState::fromMap(const json::Value& map) {
    if (!map.is_object()) reconcileInvalid();
    const json::Value* version = json::presentMember(map, "schemaVersion");
    const json::Value* assignments = json::presentMember(map, "assignments");
    // integerOf gives none for a text or a decimal, and none differs from every number, so "1" and
    // 1.0 are refused along with 2.
    if (!version || integerOf(*version) != kSchemaVersion) reconcileInvalid();
    if (!assignments || !assignments->is_array()) reconcileInvalid();

    ZorvNativeReconcileState state;
    const json::Value* catalogState = json::presentMember(map, "catalogState");
    if (!catalogState || !catalogState->is_string()) reconcileInvalid();
    state.catalogState = textOf(catalogState->get<std::string>());
    const bool ready = state.catalogState == QLatin1String("ready");
    // Only two texts pass, so from here on not ready means preparing, which the transaction check
    // below relies on.
    if (!ready && state.catalogState != QLatin1String("preparing")) reconcileInvalid();

    const json::Value* revision = json::presentMember(map, "catalogRevision");
    try {
        // A missing revision is passed on as null, so it takes the same failing path in wireInt as
        // a malformed one.
        state.catalogRevision = wireInt(revision ? *revision : json::Value(nullptr));
    } catch (const ZorvShortcutFormatError&) {
        // Callers see the single reconcile code, with the integer error attached as the cause.
        throw ZorvShortcutFormatError(kShortcutReconcileStateInvalid, std::current_exception());
    }

    const json::Value* transactionId = json::presentMember(map, "transactionId");
    if (ready) {
        // A finished catalog must not name an open transaction; a state claiming both is refused
        // rather than half trusted.
        if (transactionId) reconcileInvalid();
    } else {
        if (!transactionId || !transactionId->is_string() ||
            transactionId->get_ref<const std::string&>().empty()) {
            reconcileInvalid();
        }
        state.transactionId = textOf(transactionId->get<std::string>());
    }

    // One element that is not a map rejects the whole state, unlike readAssignments, which skips
    // such elements. The maps' own members are not checked here.
    for (const json::Value& element : *assignments) {
        if (!element.is_object()) reconcileInvalid();
        state.assignments.push_back(element);
    }

    if (const json::Value* lastSuccess = json::presentMember(map, "lastSuccess")) {
        if (!lastSuccess->is_object()) reconcileInvalid();
        state.lastSuccess = *lastSuccess;
    }
    return state;
}

// The values are written as they stand: slot range, state and reason are not checked, so whoever
// fills the record has to keep them valid.
json::Value ZorvShortcutAssignmentRecord::toMap() const {
    json::Value map = json::Value::object();
    map["schemaVersion"] = kSchemaVersion;
    map["slot"] = slot;
    map["accountSid"] = utf8(accountSid);
    map["accountGeneration"] = utf8(accountGeneration);
    map["nodeKey"] = utf8(nodeKey);
    map["displayName"] = utf8(displayName);
    map["isIpv6Variant"] = isIpv6Variant;
    map["xrayConfig"] = utf8(xrayConfig);
    map["preparedAtMs"] = preparedAtMs;
    map["preResolvedAtMs"] = preResolvedAtMs;
    map["state"] = wireName(state);
    // The key is written even when there is no reason, so the map has the same shape for a ready
    // and an unavailable slot.
    map["unavailableReason"] = json::textOrNull(
        unavailableReason ? std::optional(utf8(*unavailableReason)) : std::nullopt);
    map["expectedRevision"] = expectedRevision;
    // These two keys appear together or not at all. When a node moves from slot 1 to slot 3, slot
    // is 3 and replacingSlot is 1, each with its own expected revision.
    if (replacing) {
        map["replacingSlot"] = replacing->slot;
        map["replacingExpectedRevision"] = replacing->expectedRevision;
    }
    return map;
}

json::Value ZorvShortcutSlotClearRecord::toMap() const {
    json::Value map = json::Value::object();
    map["schemaVersion"] = kSchemaVersion;
    map["slot"] = slot;
    map["accountSid"] = utf8(accountSid);
    map["accountGeneration"] = utf8(accountGeneration);
    map["nodeKey"] = utf8(nodeKey);
    map["updatedAtMs"] = updatedAtMs;
    map["expectedRevision"] = expectedRevision;
    return map;
}

json::Value ZorvShortcutLastSuccessRecord::toMap() const {
    json::Value map = json::Value::object();
    map["schemaVersion"] = kSchemaVersion;
    map["accountSid"] = utf8(accountSid);
    map["accountGeneration"] = utf8(accountGeneration);
    map["nodeKey"] = utf8(nodeKey);
    map["displayName"] = utf8(displayName);
    map["xrayConfig"] = utf8(xrayConfig);
    map["connectedAtMs"] = connectedAtMs;
    map["expectedRevision"] = expectedRevision;
    return map;
}

// Nests the maps of the assignment and last-success records, so each nested map repeats its own
// account fields and schemaVersion. Assignments keep the order of the vector, and an empty vector
// gives an empty list rather than a missing key.
json::Value ZorvShortcutCatalogCommit::toMap() const {
    json::Value map = json::Value::object();
    map["schemaVersion"] = kSchemaVersion;
    map["accountSid"] = utf8(accountSid);
    map["accountGeneration"] = utf8(accountGeneration);
    map["transactionId"] = utf8(transactionId);
    map["updatedAtMs"] = updatedAtMs;
    json::Value list = json::Value::array();
    for (const auto& assignment : assignments) list.push_back(assignment.toMap());
    map["assignments"] = std::move(list);
    map["lastAction"] = utf8(lastAction);
    // Written as null when there is no record, so the key itself is present for each lastAction.
    map["lastSuccess"] = lastSuccess ? lastSuccess->toMap() : json::Value(nullptr);
    map["lastExpectedRevision"] = lastExpectedRevision;
    return map;
}

// --- ZorvShortcutBridge ---------------------------------------------------------------------

struct ZorvShortcutBridge::Core {
    PlatformCheck isIOS;
    NativeInvoker invoke;
    // Empty until support is first asked for, then kept for as long as the core lives.
    std::optional<async::Future<bool>> support;

    // The first call runs the check; every later call shares its outcome.
    async::Future<bool> supportFuture() {
        if (!support) {
            async::Completer<bool> done;
            // Stored before the check runs, so that a failure below is kept just like an answer.
            support = done.future();
            try {
                // An empty check counts as not supported instead of throwing on the call.
                done.complete(isIOS && isIOS());
            } catch (...) {
                // The exception is shared as well: the check is not tried again, and each later
                // caller gets the same failure.
                done.completeError(std::current_exception());
            }
        }
        return *support;
    }

    // Static and given the core by value, like the other coroutines here: the coroutine's own
    // reference keeps the core alive across a suspension, even if the bridge is destroyed
    // meanwhile.
    static QCoro::Task<bool> supported(std::shared_ptr<Core> core) {
        auto future = core->supportFuture();
        const bool answer = co_await future;
        co_return answer;
    }

    // Errors from the invoker pass through unchanged and end up in the task of the operation that
    // made the call.
    static QCoro::Task<json::Value> call(std::shared_ptr<Core> core, std::string method,
                                         std::optional<json::Value> arguments) {
        auto task = core->invoke(std::move(method), std::move(arguments));
        json::Value reply = co_await task;
        co_return reply;
    }

    // A call whose reply is kept when it is a map; none without support or for another reply.
    static QCoro::Task<std::optional<json::Value>> callForMap(
        std::shared_ptr<Core> core, std::string method, std::optional<json::Value> arguments) {
        auto check = supported(core);
        // Without support the answer is the same none as for a reply that is not a map, so a
        // caller that must tell them apart has to ask isSupported().
        if (!co_await check) co_return std::optional<json::Value>{};
        auto task = call(core, std::move(method), std::move(arguments));
        const json::Value reply = co_await task;
        co_return mapOrNone(reply);
    }

    // A call that succeeds only with the reply true. `isCurrent`, when given, is asked before
    // the support check and again just before the call.
    static QCoro::Task<bool> callForTrue(std::shared_ptr<Core> core, std::string method,
                                         std::optional<json::Value> arguments,
                                         CurrencyCheck isCurrent) {
        // Runs when the queue reaches this operation, not when it was requested, so work that went
        // stale while waiting is dropped here.
        if (isCurrent && !isCurrent()) co_return false;
        auto check = supported(core);
        if (!co_await check) co_return false;
        // Asked again because the wait for the support answer may have suspended, and the state
        // behind the check can change in that time.
        if (isCurrent && !isCurrent()) co_return false;
        auto task = call(core, std::move(method), std::move(arguments));
        const json::Value reply = co_await task;
        // The kind is tested first, as get<bool> throws on anything else; replies such as 1 or
        // "true" count as false.
        co_return reply.is_boolean() && reply.get<bool>();
    }

    static QCoro::Task<std::vector<json::Value>> readAssignments(std::shared_ptr<Core> core) {
        std::vector<json::Value> out;
        auto check = supported(core);
        if (!co_await check) co_return out;
        auto task = call(core, kReadShortcutAssignments, std::nullopt);
        const json::Value reply = co_await task;
        if (reply.is_array()) {
            for (const json::Value& element : reply) {
                // Elements of another kind are skipped, so [{...}, null, 5] yields one map and
                // positions in the result may differ from those in the reply.
                if (element.is_object()) out.push_back(element);
            }
        }
        co_return out;
    }
};

ZorvShortcutBridge::ZorvShortcutBridge(PlatformCheck isIOS, NativeInvoker invoke)
    : core_(std::make_shared<Core>(Core{std::move(isIOS), std::move(invoke), std::nullopt})) {}

ZorvShortcutBridge::NativeInvoker ZorvShortcutBridge::channelInvoker(
    channels::BinaryMessenger& messenger) {
    // The lambda keeps its own copy of the channel, so the invoker stays usable after this
    // function returns.
    channels::MethodChannel channel(kVpnBridgeChannel, messenger);
    return [channel](std::string method, std::optional<json::Value> arguments) {
        // The two overloads keep a call without arguments apart from one whose argument is an
        // explicit null.
        return arguments ? channel.invoke(std::move(method), std::move(*arguments))
                         : channel.invoke(std::move(method));
    };
}

// Bypasses the queue, so a caller gets the answer without waiting behind a slow channel call.
QCoro::Task<bool> ZorvShortcutBridge::isSupported() {
    return Core::supported(core_);
}

QCoro::Task<std::vector<json::Value>> ZorvShortcutBridge::readAssignments() {
    // The closure captures the core rather than this, so a queued operation does not reach back
    // into the bridge object.
    return queue_.run([core = core_]() { return Core::readAssignments(core); });
}

QCoro::Task<std::optional<json::Value>> ZorvShortcutBridge::readReconcileState() {
    return queue_.run([core = core_]() {
        return Core::callForMap(core, kReadShortcutReconcileState, std::nullopt);
    });
}

// The record is built before queueing, so it shows the arguments as they were at the call.
// expectedCatalogRevision is passed on unchecked; a reply other than true, such as a refusal,
// comes back as false.
QCoro::Task<bool> ZorvShortcutBridge::beginCatalogReconcile(QString accountGeneration,
                                                            QString accountSid,
                                                            std::int64_t expectedCatalogRevision,
                                                            QString transactionId,
                                                            std::int64_t updatedAtMs) {
    json::Value record = json::Value::object();
    record["accountSid"] = utf8(accountSid);
    record["accountGeneration"] = utf8(accountGeneration);
    record["transactionId"] = utf8(transactionId);
    record["expectedCatalogRevision"] = expectedCatalogRevision;
    record["updatedAtMs"] = updatedAtMs;
    return queue_.run([core = core_, record]() {
        // The empty last argument is a check that is not set, so both currency tests are skipped.
        return Core::callForTrue(core, kBeginShortcutCatalogReconcile, record, {});
    });
}

QCoro::Task<std::optional<json::Value>> ZorvShortcutBridge::reconcileCatalog(
    ZorvShortcutCatalogCommit commit) {
    // The commit is flattened to JSON in the capture, at once and on the caller's side; a failure
    // in toMap would therefore surface here and not from the returned task.
    return queue_.run([core = core_, record = commit.toMap()]() {
        return Core::callForMap(core, kReconcileShortcutCatalog, record);
    });
}

QCoro::Task<std::optional<json::Value>> ZorvShortcutBridge::writeAssignment(
    ZorvShortcutAssignmentRecord record) {
    // Shares the queue with the catalog commits, so a single-slot write waits for a commit
    // requested before it and cannot overlap it.
    return queue_.run([core = core_, map = record.toMap()]() {
        return Core::callForMap(core, kWriteShortcutAssignment, map);
    });
}

QCoro::Task<std::optional<json::Value>> ZorvShortcutBridge::clearAssignment(
    ZorvShortcutSlotClearRecord record) {
    // Sends a record rather than just a slot number: the node key and expected revision travel
    // with it.
    return queue_.run([core = core_, map = record.toMap()]() {
        return Core::callForMap(core, kClearShortcutAssignment, map);
    });
}

QCoro::Task<bool> ZorvShortcutBridge::stageRecentNode(QString configJson, CurrencyCheck isCurrent,
                                                      QString nodeKey, QString serverName) {
    json::Value record = json::Value::object();
    record["configJson"] = utf8(configJson);
    record["serverName"] = utf8(serverName);
    record["nodeKey"] = utf8(nodeKey);
    // A missing check is replaced by one that always agrees, so the operation runs
    // unconditionally.
    if (!isCurrent) isCurrent = [] { return true; };
    // The check is copied into the closure and may run much later, so whatever it refers to must
    // live until the operation ends.
    return queue_.run([core = core_, record, isCurrent]() {
        return Core::callForTrue(core, kStageShortcutRecentNode, record, isCurrent);
    });
}

QCoro::Task<bool> ZorvShortcutBridge::prepareForAppStart(CurrencyCheck isCurrent) {
    if (!isCurrent) isCurrent = [] { return true; };
    // Sends no arguments. Being queued, it runs after operations requested earlier on this bridge,
    // whether those succeeded or failed.
    return queue_.run([core = core_, isCurrent]() {
        return Core::callForTrue(core, kPrepareShortcutsForAppStart, std::nullopt, isCurrent);
    });
}

QCoro::Task<std::optional<json::Value>> ZorvShortcutBridge::consumeControlStopMarker() {
    // Takes its turn in the queue like the reads and writes, so it can be delayed by whatever was
    // requested before it.
    return queue_.run([core = core_]() {
        return Core::callForMap(core, kConsumeControlStopMarker, std::nullopt);
    });
}

const providers::Provider<std::shared_ptr<ZorvShortcutNativeClient>> zorvShortcutBridgeProvider{
    "zorvShortcutBridge", [](providers::Ref& ref) {
        // Captured by value in the check below, so one bridge answers the same for its whole life,
        // in keeping with the support answer it stores.
        const bool isIOS = ref.watch(vpnPlatformIsIOSProvider);
        // Cast to the interface so that the lambda returns the provider's declared type and users
        // depend only on the abstract client.
        return std::static_pointer_cast<ZorvShortcutNativeClient>(
            std::make_shared<ZorvShortcutBridge>([isIOS]() { return isIOS; },
                                                 ZorvShortcutBridge::channelInvoker()));
    }};

}  // namespace zorv::vpn
