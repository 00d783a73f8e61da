/*
 * Builds the surroundings of a sign-in test: one account service behind three loopback endpoints,
 * an API client with a scripted resolver, and a container made from parts that are kept for
 * rebuilding. The client and the notifier's environment call back into the fixture, so switches
 * such as globalIpv6_ work after construction and records collect in its members. Lookups and
 * cleanups can be held on completers, which a test or the destructor completes. The destructor
 * lets running work end before the container goes.
 */
#include "tests/client/features/auth/providers/auth_session_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "client/features/auth/repositories/auth_repository.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/shared/storage/secure_storage_service.h"
#include "platform/json/json_write.h"

namespace zorv::auth::testing {

namespace {

// Only a missing value becomes "-". An id that is present but empty gives an empty string, so the
// log tells the two apart.
std::string text(const std::optional<QString>& value) {
    return value ? value->toStdString() : std::string("-");
}

// The host is taken by value because the coroutine may be suspended long after the caller's string
// is gone.
QCoro::Task<std::optional<std::string>> answerLookup(ResolverScript* script, std::string host) {
    ++script->lookups;
    if (script->holdNext > 0) {
        // Counted down before suspending, so with holdNext at 1 a second lookup that starts
        // meanwhile is answered at once.
        --script->holdNext;
        async::Completer<std::optional<std::string>> gate;
        script->held.push_back(gate);
        // A held lookup returns whatever release() passes in, without looking at the host.
        co_return co_await gate.future();
    }
    if (host == "localhost") co_return std::string("127.0.0.1");
    co_return std::nullopt;
}

QCoro::Task<vpn::GeoRegion> globalRegion() { co_return vpn::GeoRegion::global; }

QCoro::Task<void> nothingToStop() { co_return; }

}  // namespace

// ---- RecordingCoordinator ----------------------------------------------------------------------

std::vector<std::string> RecordingCoordinator::callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& call : calls) {
        // rfind() with position 0 looks only at the start of the string, so this is a prefix test;
        // an empty prefix matches every call.
        if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
}

void RecordingCoordinator::releaseCleanups() {
    // The list is moved out first, because completing a gate may resume a coroutine that adds to
    // heldCleanups while this loop runs.
    auto held = std::move(heldCleanups);
    heldCleanups.clear();
    for (auto& cleanup : held) cleanup.complete(vpn::AccountRuntimeCleanupResult::allClear());
}

void RecordingCoordinator::markAuthResolving() { calls.push_back("resolving"); }

void RecordingCoordinator::markAuthResolved(std::optional<QString> accountSid, bool eligible) {
    // With no account and eligible false the entry is "resolved:-:0".
    calls.push_back("resolved:" + text(accountSid) + ":" + (eligible ? "1" : "0"));
}

QCoro::Task<void> RecordingCoordinator::transitionAuthorization(QString accountSid, bool eligible,
                                                                std::optional<QString> previousSid,
                                                                bool previousEligible) {
    calls.push_back("transition:" + accountSid.toStdString() + ":" + (eligible ? "1" : "0") + ":" +
                    text(previousSid) + ":" + (previousEligible ? "1" : "0"));
    co_return;
}

// Leaves no entry in the log, and neither do the two readiness checks below, so exact comparisons
// of the log do not show these calls.
QCoro::Task<std::optional<QString>> RecordingCoordinator::synchronizeAuthorization(QString, bool) {
    co_return std::nullopt;
}

QCoro::Task<bool> RecordingCoordinator::ensureAppConnectReady(QString accountSid) {
    co_return !accountSid.isEmpty();
}

bool RecordingCoordinator::canPersistAccountIntent(const QString& accountSid) const {
    return !accountSid.isEmpty();
}

// The entry is written before the choice to wait, so a held cleanup is already in the log.
// cleanupNeverEnds is read once per call; clearing it later does not free a cleanup that is
// waiting.
QCoro::Task<vpn::AccountRuntimeCleanupResult> RecordingCoordinator::cleanup(
    std::optional<QString> accountSid, vpn::AccountRuntimeCleanupReason reason,
    bool deletePreferences) {
    calls.push_back("cleanup:" + text(accountSid) + ":" + vpn::journalWord(reason) +
                    (deletePreferences ? ":delete" : ""));
    if (!cleanupNeverEnds) co_return cleanupResult;
    async::Completer<vpn::AccountRuntimeCleanupResult> gate;
    heldCleanups.push_back(gate);
    co_return co_await gate.future();
}

QCoro::Task<void> RecordingCoordinator::retryPendingIfSafe() {
    calls.push_back("retry");
    co_return;
}

// Runs the action straight away, with no queue to order it against others.
QCoro::Task<void> RecordingCoordinator::serializeVoid(Action action) { co_await action(); }

void ResolverScript::release() {
    // Moved out for the same reason as the held cleanups. holdNext is left as it is, so lookups
    // still to be held would need another release().
    auto gates = std::move(held);
    held.clear();
    for (auto& gate : gates) gate.complete(std::string("127.0.0.1"));
}

// ---- AuthSessionTest ---------------------------------------------------------------------------

AuthSessionTest::AuthSessionTest() {
    v6Server_ = &service_.addEndpoint("127.0.0.1");
    assignedServer_ = &service_.addEndpoint("::1");
    // The default endpoint is addressed by name so that it passes through the scripted resolver;
    // the other two URLs come from baseUrl().
    defaultUrl_ = service_.endpoint().localhostUrl();
    v6Url_ = v6Server_->baseUrl();
    assignedUrl_ = assignedServer_->baseUrl();

    api::ApiClientDependencies deps;
    // The assigned endpoint is not among these, so the client can learn of it only from the store
    // or from a reply of the service.
    deps.endpoints = {defaultUrl_, v6Url_, service_.caFile()};
    // A plain pointer is enough, since resolver_ is declared before client_ and so is destroyed
    // after it.
    ResolverScript* script = &resolver_;
    deps.resolve = [script](std::string host, vpn::GeoRegion, bool) {
        return answerLookup(script, std::move(host));
    };
    deps.region = [] { return globalRegion(); };
    deps.traceRecorder = [] { return diagnostics::LoginDiagnosticRecorder{}; };
    client_ = std::make_unique<api::ApiClient>(std::move(deps));

    // The reply is in place before a container exists, so the first setMode call already finds an
    // answer.
    nativeHost_.on(vpn::kVpnBridgeChannel, "setMode",
                   ::zorv::testing::FakeNativeHost::Reply::value(nullptr));
    bridge_ = std::make_shared<vpn::VpnBridgeImpl>(clock_, nativeHost_);

    AuthEnvironment environment;
    environment.clock = clock_;
    // Reads the member on each call, so a test can set globalIpv6_ at any time before the restore
    // asks.
    environment.hasGlobalIpv6 = [this] { return globalIpv6_; };
    environment.deviceInfo = [this] { return deviceInfo_; };
    environment.record = [this](diagnostics::DiagnosticEvent, const json::Value& data) {
        records_.push_back(data);
    };
    environment.stopForAccountChange = [this] {
        ++accountChangeStops_;
        return nothingToStop();
    };
    LoginDiagnosticsFactory traces = [this]() -> diagnostics::LoginTrace {
        return std::make_shared<diagnostics::AuthLoginDiagnostics>(
            [this](diagnostics::DiagnosticEvent, const Json& data) {
                traceRecords_.push_back(data);
            },
            "manual_login", clock_);
    };

    // Kept so that rebuildContainer() can wire a new container to the same objects.
    parts_ = {client_.get(), store_, preferences_, coordinator_, lifecycle_, bridge_, environment,
              traces};
    container_ = makeSessionContainer(parts_);
}

void AuthSessionTest::rebuildContainer(std::vector<providers::Override> extra) {
    // The old container goes before the new one is built. Its providers and their state are lost,
    // while the store, preferences and coordinator are shared and keep their contents.
    container_.reset();
    SessionParts parts = parts_;
    parts.extra = std::move(extra);
    container_ = makeSessionContainer(std::move(parts));
}

AuthSessionTest::~AuthSessionTest() {
    // Coroutines that still wait on a gate must be resumed here, while the members they use exist.
    coordinator_->releaseCleanups();
    resolver_.release();
    // Let whatever a test left running (a launch report, say) end against the live service
    // before it goes away: turn the loop until no new request has come for a while.
    QDeadlineTimer deadline(3000);
    std::size_t seen = service_.service().requests().size();
    // Ten turns of 20 ms without a new request, about 200 ms, count as quiet. A new request sets
    // the count back to 0, and the deadline ends the loop after 3 s in any case.
    int quietTurns = 0;
    while (quietTurns < 10 && !deadline.hasExpired()) {
        async::pumpEvents(std::chrono::milliseconds(20));
        const std::size_t now = service_.service().requests().size();
        quietTurns = now == seen ? quietTurns + 1 : 0;
        seen = now;
    }
    // Destroyed only after the loop, so work that was finishing could still reach its providers.
    container_.reset();
}

std::shared_ptr<AuthNotifier> AuthSessionTest::notifier() {
    return container_->notifier(authNotifierProvider);
}

std::optional<UserModel> AuthSessionTest::account() { return notifier()->account(); }

bool AuthSessionTest::isLoading() { return container_->read(authNotifierProvider).isLoading(); }

std::vector<std::string> AuthSessionTest::trail() {
    std::vector<std::string> out;
    for (const QString& code : container_->read(startupTrailProvider)) {
        out.push_back(code.toStdString());
    }
    return out;
}

std::shared_ptr<StartupDiagnostics> AuthSessionTest::facts() {
    return container_->read(startupDiagnosticsProvider);
}

bool AuthSessionTest::pumpUntil(const std::function<bool()>& done) {
    // The deadline runs on real time and is not moved by clock_->advance(). The condition is
    // tested before the deadline, so one that already holds returns true without turning the loop.
    QDeadlineTimer deadline(15000);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

UserModel AuthSessionTest::seedStoredSession() {
    AuthRepository repository(*client_);
    const UserModel user = run(repository.login(Json::object(), email(), password()));
    // The restore has to bring the token from the store; one left in the client would hide a
    // failure to do so.
    client_->clearToken();
    // The entries are written straight into the map, not through the storage interface.
    auto& items = store_->items();
    items[shared::secure_key::kJwtToken] = user.jwtToken();
    items[shared::secure_key::kSubToken] = user.token();
    items[shared::secure_key::kCachedUser] =
        QString::fromStdString(json::writeCompact(user.toJson()));
    items[shared::secure_key::kUserEmail] = email();
    items[shared::secure_key::kUserPassword] = password();
    return user;
}

void AuthSessionTest::changeDemoAccount(
    const std::function<void(host::account::AccountRecord&)>& change) {
    // Works on a copy, so the service sees the change only when the record is added again under
    // the same password. The demo account must still exist, as the lookup is dereferenced.
    auto record = *service_.service().account(service_.email());
    change(record);
    service_.service().addAccount(record, service_.password());
}

std::vector<std::string> AuthSessionTest::requests() {
    std::vector<std::string> out;
    for (const auto& request : service_.service().requests()) {
        out.push_back(request.method + " " + request.path);
    }
    return out;
}

std::vector<std::string> AuthSessionTest::stageRecords() const {
    std::vector<std::string> out;
    for (const Json& record : records_) {
        // A record with stage "restore" and status "started" becomes "restore:started"; a missing
        // field leaves its side of the colon empty.
        std::string line = record.value("stage", "") + ":" + record.value("status", "");
        // errorClass must hold a string when it is present, since get() throws on another type.
        if (record.contains("errorClass")) line += ":" + record["errorClass"].get<std::string>();
        out.push_back(line);
    }
    return out;
}

}  // namespace zorv::auth::testing
