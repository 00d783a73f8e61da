/*
 * Runs the real shortcut notifier and the real bridge against scripted neighbours. A test sets the
 * fields of ShortcutWorld first and then calls build(), which installs the catalog handlers,
 * creates the container from the overrides and reads the account and IPv6 setting before the
 * notifier. From there calls travel through the bridge to the fake host, whose handlers change
 * FakeCatalog in place and answer from it. The host and the shortcut providers share one manual
 * clock, and settle() gives queued work a chance to run before a test looks at the result.
 */
#pragma once

// What the shortcut controller and page tests share: a scripted native catalog on the fake
// native host, a preparer that records what it prepares, a cleanup coordinator that confirms a
// generation, and a container under the identity the test chooses.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/features/settings/providers/ipv6_provider.h"
#include "client/features/shortcuts/zorv_shortcut_bridge.h"
#include "client/features/shortcuts/zorv_shortcut_preferences.h"
#include "client/features/shortcuts/zorv_shortcut_provider.h"
#include "client/features/shortcuts/zorv_shortcut_snapshot_preparer.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/providers/vpn_platform_providers.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/async/serial_queue.h"
#include "platform/json/json_write.h"
#include "platform/providers/providers.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/storage_memory_preferences.h"

namespace zorv::vpn::shortcut_test {

using namespace std::chrono_literals;
using json::Value;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;

inline constexpr const char* kSid = "u1";
// The default generation both in catalog records and in the coordinator's answer, so default
// records belong to the default account unless a test changes one side.
inline constexpr const char* kGeneration = "gen-1";

inline subscription::ProxyNodePtr makeNode(const char* label, const char* address, int port = 443,
                                           bool ipv6Variant = false) {
    subscription::ProxyNode::Fields f;
    f.protocol = subscription::ProxyProtocol::shadowsocks;
    f.label = label;
    f.address = address;
    f.port = port;
    f.password = "pw";
    f.method = "aes-128-gcm";
    subscription::ProxyNode node(f);
    // The variant is derived from the finished node by the production method, so whatever marks a
    // node as an IPv6 variant is not imitated here.
    if (ipv6Variant) return std::make_shared<const subscription::ProxyNode>(node.toIpv6Variant("2001:db8::1"));
    return std::make_shared<const subscription::ProxyNode>(node);
}

inline subscription::NodeList listOf(std::vector<subscription::ProxyNodePtr> nodes) {
    return std::make_shared<const std::vector<subscription::ProxyNodePtr>>(std::move(nodes));
}

inline auth::UserModel makeUser(const char* sid, bool blocked = false) {
    auth::UserModel::Fields f;
    f.sid = QString::fromLatin1(sid);
    f.email = QStringLiteral("user@example.test");
    f.token = QStringLiteral("T1");
    // The expiry date is 1 January of 2000 or 2099, far enough from the present on either side
    // that the result does not hinge on the day the test runs.
    const auto year = blocked ? std::chrono::year{2000} : std::chrono::year{2099};
    f.expireDate = auth::AccountDateTime{std::chrono::sys_days{year / 1 / 1}};
    return auth::UserModel(f);
}

// The native catalog: its assignments (maps with their revision), its transaction state and
// its last success, served on the VPN bridge channel as the native side does.
struct FakeCatalog {
    Value assignments = Value::array();
    std::string catalogState = "ready";
    // Left out of the state map while empty. The begin handler does not fill it, so a test that
    // needs an open transaction sets this and catalogState itself; a commit clears it.
    std::optional<std::string> transactionId;
    std::int64_t catalogRevision = 3;
    Value lastSuccess = nullptr;
    bool beginReply = true;
    // When false, a write is answered with null and leaves the catalog as it was, which is how a
    // test scripts a refused write.
    bool writeReply = true;
    bool stageReply = true;
    // Incremented before use, so the first stored record gets revision 11. Starting at 10 keeps
    // new revisions above the defaults of 1 and 5 used by the record builders.
    std::int64_t nextRevision = 10;

    static Value record(int slot, const std::string& key, const std::string& name,
                        const std::string& state = "ready", std::int64_t revision = 1,
                        Value reason = nullptr, const std::string& sid = kSid,
                        const std::string& generation = kGeneration) {
        // "h:443#v6" has 8 characters, so the comparison starts at 5 and matches. The length test
        // comes first because size() - 3 would wrap around for a shorter key and make compare
        // throw.
        const bool v6 = key.size() > 3 && key.compare(key.size() - 3, 3, "#v6") == 0;
        Value map{{"schemaVersion", 1},        {"slot", slot},        {"accountSid", sid},
                  {"accountGeneration", generation}, {"nodeKey", key},  {"displayName", name},
                  {"isIpv6Variant", v6},       {"state", state},      {"revision", revision}};
        // An absent reason is a missing key here, not a null value, the same form that put()
        // leaves in the catalog.
        if (!reason.is_null()) map["unavailableReason"] = reason;
        return map;
    }
    static Value last(const std::string& key, std::int64_t revision = 5,
                      const std::string& sid = kSid) {
        return Value{{"schemaVersion", 1}, {"accountSid", sid},  {"accountGeneration", kGeneration},
                     {"nodeKey", key},     {"displayName", key}, {"revision", revision},
                     {"connectedAtMs", 777}};
    }

    // Built anew for each reply, so a handler that changes the catalog first answers with the
    // state after the change.
    Value stateMap() const {
        Value map{{"schemaVersion", 1},
                  {"assignments", assignments},
                  {"lastSuccess", lastSuccess},
                  {"catalogState", catalogState},
                  {"catalogRevision", catalogRevision}};
        if (transactionId) map["transactionId"] = *transactionId;
        return map;
    }
    // Turns a request record into a stored one: fields that belong to the request, such as the
    // configuration and the expected revisions, are dropped, and the given revision is set. The
    // expected revisions are not compared with what is stored, so a conflict has to be scripted
    // through the replies.
    void put(const Value& record, std::int64_t revision) {
        Value stored = record;
        stored.erase("expectedRevision");
        stored.erase("replacingSlot");
        stored.erase("replacingExpectedRevision");
        stored.erase("xrayConfig");
        stored.erase("preparedAtMs");
        stored.erase("preResolvedAtMs");
        stored["revision"] = revision;
        if (stored.contains("unavailableReason") && stored["unavailableReason"].is_null()) {
            stored.erase("unavailableReason");
        }
        // Removing the old record first keeps one record per slot. The new one goes to the end, so
        // the list is in order of writing, not of slot number.
        remove(stored["slot"].get<int>());
        assignments.push_back(stored);
    }
    // Rebuilds the list without the slot; a slot that is not there leaves the contents unchanged.
    void remove(int slot) {
        Value kept = Value::array();
        for (const auto& a : assignments)
            if (a["slot"].get<int>() != slot) kept.push_back(a);
        assignments = kept;
    }

    // The handlers capture this object by pointer, so it must stay at its address for as long as
    // the host can be called. They read the fields when a call arrives, which lets a test change
    // replies between calls.
    void install(FakeNativeHost& host) {
        const std::string channel = kVpnBridgeChannel;
        host.on(channel, kReadShortcutAssignments,
                [this](const FakeNativeHost::Call&) { return Reply::value(assignments); });
        host.on(channel, kReadShortcutReconcileState,
                [this](const FakeNativeHost::Call&) { return Reply::value(stateMap()); });
        host.on(channel, kBeginShortcutCatalogReconcile, [this](const FakeNativeHost::Call&) {
            return Reply::value(beginReply);
        });
        host.on(channel, kReconcileShortcutCatalog, [this](const FakeNativeHost::Call& call) {
            const Value& commit = *call.args;
            // Tombstones stay until a commit names their slot.
            Value kept = Value::array();
            // Drops the stored records except tombstones the commit does not name. With slot 1
            // ready and slots 2 and 3 tombstoned, a commit naming 1 and 3 keeps 2 as it is, then
            // stores 1 and 3 with revisions 11 and 12 if nothing was written before. A ready slot
            // missing from the commit disappears.
            for (const auto& a : assignments) {
                bool named = false;
                for (const auto& c : commit["assignments"]) named = named || c["slot"] == a["slot"];
                if (a["state"] == "tombstoned" && !named) kept.push_back(a);
            }
            assignments = kept;
            for (const auto& a : commit["assignments"]) put(a, ++nextRevision);
            // "keep" matches neither branch and leaves the last success alone. An update draws its
            // revision from the same counter after the assignments, so it is higher than theirs.
            const std::string action = commit["lastAction"].get<std::string>();
            if (action == "remove") lastSuccess = nullptr;
            if (action == "update") {
                Value updated = commit["lastSuccess"];
                updated["schemaVersion"] = 1;
                updated["revision"] = ++nextRevision;
                lastSuccess = updated;
            }
            // The commit closes the transaction: the state is ready again, the id is gone and the
            // catalog revision goes up, from 3 to 4 the first time. The reply is built afterwards
            // and shows all of this.
            catalogState = "ready";
            transactionId.reset();
            ++catalogRevision;
            return Reply::value(stateMap());
        });
        host.on(channel, kWriteShortcutAssignment, [this](const FakeNativeHost::Call& call) {
            if (!writeReply) return Reply::value(nullptr);
            const Value& record = *call.args;
            // A move frees its source slot before the target is written, so the node is not left
            // in both. For replacingSlot 3 and slot 1, slot 3 is emptied and slot 1 takes the
            // record. The catalog revision stays the same for single writes and clears.
            if (record.contains("replacingSlot")) remove(record["replacingSlot"].get<int>());
            put(record, ++nextRevision);
            return Reply::value(stateMap());
        });
        host.on(channel, kClearShortcutAssignment, [this](const FakeNativeHost::Call& call) {
            remove((*call.args)["slot"].get<int>());
            return Reply::value(stateMap());
        });
        // Gives the scripted answer without touching the catalog; a test checks the staged node
        // through the recorded call.
        host.on(channel, kStageShortcutRecentNode,
                [this](const FakeNativeHost::Call&) { return Reply::value(stageReply); });
    }
};

// Prepares "cfg:<key>"; keys in `failing` fail; while `gate` is set every preparation waits
// for it.
class FakePreparer final : public ZorvShortcutSnapshotPreparer {
public:
    // Keys in the order preparation began, recorded before the gate and before a failure. A test
    // can therefore see that a preparation has started while it is still held.
    std::vector<std::string> prepared;
    std::set<std::string> failing;
    std::optional<async::Completer<void>> gate;

    QCoro::Task<ZorvPreparedShortcutSnapshot> prepare(subscription::ProxyNodePtr node,
                                                      GeoRegion) override {
        const std::string key = subscription::nodeKey(*node);
        prepared.push_back(key);
        // The future is taken before suspending, so a waiting preparation does not come back to
        // the optional, which a test may reset or replace meanwhile.
        if (gate) {
            auto open = gate->future();
            co_await open;
        }
        // Checked after the gate, so a test can still decide that a held preparation fails by
        // adding its key before opening the gate.
        if (failing.count(key) != 0) throw CodedError("prepare_boom");
        co_return ZorvPreparedShortcutSnapshot{QString::fromStdString("cfg:" + key), 100, 200};
    }
};

// A working coordinator that confirms `generation` and orders its steps.
class TestCoordinator final : public AccountRuntimeCleanupCoordinator {
public:
    // Given to eligible accounts only. Setting it to nullopt makes the coordinator confirm no
    // generation even for an eligible account.
    std::optional<QString> generation = QString::fromLatin1(kGeneration);
    bool persist = true;
    // Counts calls to serializeVoid; synchronizeAuthorization uses the same queue but is not
    // counted.
    int serialized = 0;

    void markAuthResolving() override {}
    void markAuthResolved(std::optional<QString>, bool) override {}
    QCoro::Task<void> transitionAuthorization(QString, bool, std::optional<QString>, bool) override {
        co_return;
    }
    QCoro::Task<std::optional<QString>> synchronizeAuthorization(QString, bool eligible) override {
        // Takes its turn behind steps already queued, so an authorization cannot overtake one that
        // is still running. The generation is read when the step runs, not when it was asked for,
        // so a change made in between is what the caller receives.
        auto answer = queue_.run([this, eligible]() -> QCoro::Task<std::optional<QString>> {
            co_return eligible ? generation : std::nullopt;
        });
        co_return co_await std::move(answer);
    }
    QCoro::Task<bool> ensureAppConnectReady(QString) override { co_return true; }
    bool canPersistAccountIntent(const QString& sid) const override {
        return persist && !sid.isEmpty();
    }
    QCoro::Task<AccountRuntimeCleanupResult> cleanup(std::optional<QString>,
                                                     AccountRuntimeCleanupReason,
                                                     bool) override {
        co_return AccountRuntimeCleanupResult::allClear();
    }
    QCoro::Task<void> retryPendingIfSafe() override { co_return; }
    bool shortcutRuntimeActive() const override { return true; }

protected:
    QCoro::Task<void> serializeVoid(Action action) override {
        // A plain function, not a coroutine, so the count rises at the call itself, even if the
        // action still waits in the queue.
        ++serialized;
        return queue_.run(std::move(action));
    }

private:
    async::SerialQueue queue_;
};

class TestAuth final : public auth::AuthNotifier {
public:
    // Used when the provider builds its value, so it must be set before the first read; publish()
    // is the way to change the account later.
    Account initial;
    void publish(Account account) {
        setState(providers::AsyncValue<Account>::data(std::move(account)));
    }

protected:
    QCoro::Task<Account> build(providers::Ref) override { co_return initial; }
};

class TestIpv6 final : public settings::Ipv6EnabledNotifier {
public:
    bool value = true;

protected:
    QCoro::Task<bool> build(providers::Ref) override { co_return value; }
};

// A container with the controller's neighbours replaced; `ios` selects the platform identity.
class ShortcutWorld {
public:
    // Read while overrides() runs, so a change after build() has no effect on the container.
    bool ios = true;
    bool ipv6 = true;
    // Read each time the resolver is called, so unlike the platform identity it can be changed
    // after build().
    GeoDecision decision{GeoRegion::global, GeoSource::freshProbe, true};
    auth::AuthNotifier::Account account = makeUser(kSid);

    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    // Built from the clock, so the clock must be declared above it. Members are destroyed in
    // reverse order, which lets the container go before the catalog and host that its providers
    // call into.
    FakeNativeHost host{*clock};
    FakeCatalog catalog;
    std::shared_ptr<testing::MemoryPreferences> store =
        std::make_shared<testing::MemoryPreferences>();
    std::shared_ptr<FakePreparer> preparer = std::make_shared<FakePreparer>();
    std::shared_ptr<TestCoordinator> coordinator = std::make_shared<TestCoordinator>();
    // Null until the auth provider creates its notifier during build(); tests publish account
    // changes through it.
    std::shared_ptr<TestAuth> auth;
    std::unique_ptr<providers::ProviderContainer> container;
    std::shared_ptr<ZorvShortcutNotifier> notifier;

    std::vector<providers::Override> overrides() {
        std::vector<providers::Override> list;
        list.push_back(vpnPlatformIsIOSProvider.overrideWithValue(ios));
        // The bridge is the real one, with the fake host behind its channel. The identity comes
        // through the provider, so the bridge sees the same platform as the rest of the container.
        list.push_back(zorvShortcutBridgeProvider.overrideWith([this](providers::Ref& ref) {
            const bool isIOS = ref.watch(vpnPlatformIsIOSProvider);
            return std::static_pointer_cast<ZorvShortcutNativeClient>(
                std::make_shared<ZorvShortcutBridge>([isIOS] { return isIOS; },
                                                     ZorvShortcutBridge::channelInvoker(host)));
        }));
        list.push_back(shared::preferencesProvider.overrideWithValue(
            std::static_pointer_cast<storage::Preferences>(store)));
        list.push_back(accountRuntimeCleanupCoordinatorProvider.overrideWithValue(
            std::static_pointer_cast<AccountRuntimeCleanupCoordinator>(coordinator)));
        // A factory rather than a fixed value: the account is copied when the notifier is made,
        // and the newest notifier is kept in auth for the test to reach.
        list.push_back(auth::authNotifierProvider.overrideWith([this] {
            auto made = std::make_shared<TestAuth>();
            made->initial = account;
            auth = made;
            return made;
        }));
        list.push_back(settings::ipv6EnabledProvider.overrideWith([this] {
            auto made = std::make_shared<TestIpv6>();
            made->value = ipv6;
            return made;
        }));
        list.push_back(zorvShortcutGeoResolverProvider.overrideWithValue(
            ZorvShortcutGeoResolver([this]() -> QCoro::Task<GeoDecision> { co_return decision; })));
        list.push_back(zorvShortcutSnapshotPreparerProvider.overrideWithValue(
            std::static_pointer_cast<ZorvShortcutSnapshotPreparer>(preparer)));
        list.push_back(zorvShortcutClockProvider.overrideWithValue(
            std::static_pointer_cast<async::Clock>(clock)));
        return list;
    }

    // The handlers go in before the container exists, so the first native call finds its answer.
    // The account and IPv6 setting are read and settled before the shortcut provider, so that it
    // starts from their values and not from loading states. The last settle() lets the notifier's
    // own start-up work run.
    void build() {
        catalog.install(host);
        container = std::make_unique<providers::ProviderContainer>(overrides());
        container->read(auth::authNotifierProvider);
        container->read(settings::ipv6EnabledProvider);
        settle();
        container->read(zorvShortcutProvider);
        notifier = container->notifier(zorvShortcutProvider);
        settle();
    }
    // The clock is flushed first, so that work it releases can run while events are pumped.
    void settle() {
        clock->flush();
        async::pumpEvents(5ms);
    }
    template <typename T>
    T run(QCoro::Task<T> task) {
        return async::runTask(std::move(task), 10s);
    }

    // Usable only after build(), because the notifier is null until then. The pointer refers to
    // the notifier's own state, so read it again after a change.
    const ZorvShortcutState* state() const { return notifier->currentState(); }
    // Names in the order the host received them, for tests that care about the sequence of native
    // calls.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& call : host.callsTo(kVpnBridgeChannel)) out.push_back(call.method);
        return out;
    }
    std::vector<FakeNativeHost::Call> callsOf(const std::string& method) const {
        std::vector<FakeNativeHost::Call> out;
        for (const auto& call : host.callsTo(kVpnBridgeChannel))
            if (call.method == method) out.push_back(call);
        return out;
    }
    // The shared slot document as stored ("" when missing).
    std::string sharedDocument() const {
        // A missing key and a stored empty text both give "". A value of another type makes
        // std::get throw, so it cannot pass for a missing document.
        const auto value = store->value(QString::fromLatin1(kShortcutSharedSlotsKey));
        if (!value) return "";
        return std::get<QString>(*value).toStdString();
    }
    // Writes to the store directly and without parsing, so a test can also plant text that is not
    // a valid document.
    void putSharedDocument(const std::string& text) {
        store->setValue(QString::fromLatin1(kShortcutSharedSlotsKey), QString::fromStdString(text));
    }
};

}  // namespace zorv::vpn::shortcut_test
