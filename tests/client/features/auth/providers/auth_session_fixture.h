#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/auth/providers/startup_diagnostics.h"
#include "client/features/vpn/bridge/vpn_bridge.h"
#include "client/shared/api/api_client.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "tests/support/acct_service_fixture.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/storage_memory_preferences.h"
#include "tests/support/storage_memory_secure_storage.h"
#include "tests/support/system_fake_lifecycle.h"

namespace zorv::auth::testing {

using Json = nlohmann::ordered_json;

// Coordinator that logs every call as text ("resolving", "resolved:<sid|->:<0|1>",
// "transition:<sid>:<0|1>:<previous|->:<0|1>", "cleanup:<sid|->:<journal word>[:delete]",
// "retry") and answers cleanups with `cleanupResult`, or never while `cleanupNeverEnds`.
class RecordingCoordinator final : public vpn::AccountRuntimeCleanupCoordinator {
public:
    std::vector<std::string> calls;
    vpn::AccountRuntimeCleanupResult cleanupResult = vpn::AccountRuntimeCleanupResult::allClear();
    bool cleanupNeverEnds = false;
    std::vector<async::Completer<vpn::AccountRuntimeCleanupResult>> heldCleanups;

    // Calls that start with `prefix`.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const;
    // Ends every held cleanup (all clear), so no coroutine is left waiting.
    void releaseCleanups();

    void markAuthResolving() override;
    void markAuthResolved(std::optional<QString> accountSid, bool eligible) override;
    QCoro::Task<void> transitionAuthorization(QString accountSid, bool eligible,
                                              std::optional<QString> previousSid,
                                              bool previousEligible) override;
    QCoro::Task<std::optional<QString>> synchronizeAuthorization(QString, bool) override;
    QCoro::Task<bool> ensureAppConnectReady(QString accountSid) override;
    bool canPersistAccountIntent(const QString& accountSid) const override;
    QCoro::Task<vpn::AccountRuntimeCleanupResult> cleanup(std::optional<QString> accountSid,
                                                          vpn::AccountRuntimeCleanupReason reason,
                                                          bool deletePreferences) override;
    QCoro::Task<void> retryPendingIfSafe() override;
    bool shortcutRuntimeActive() const override { return false; }

protected:
    QCoro::Task<void> serializeVoid(Action action) override;
};

// Answers the API client's resolver warm-up: "localhost" is 127.0.0.1; the next `holdNext`
// lookups wait until release().
struct ResolverScript {
    int holdNext = 0;
    std::vector<async::Completer<std::optional<std::string>>> held;
    int lookups = 0;

    void release();
};

// What the container of a sign-in test is wired with.
struct SessionParts {
    api::ApiClient* client;
    std::shared_ptr<storage::SecureStorage> store;
    std::shared_ptr<storage::Preferences> preferences;
    std::shared_ptr<RecordingCoordinator> coordinator;
    std::shared_ptr<sys::AppLifecycle> lifecycle;
    std::shared_ptr<vpn::VpnBridge> bridge;
    AuthEnvironment environment;
    LoginDiagnosticsFactory traces;
    // Further overrides, after the ones above.
    std::vector<providers::Override> extra = {};
};
std::unique_ptr<providers::ProviderContainer> makeSessionContainer(SessionParts parts);

// One container wired for the sign-in state holder. The account service serves three
// endpoints on loopback: the default one under the name "localhost" (resolved by the warm-up),
// the IPv6 one on 127.0.0.1 (a candidate while `globalIpv6`) and a third on ::1 that stands for
// an endpoint the service assigns.
class AuthSessionTest : public ::testing::Test {
protected:
    AuthSessionTest();
    ~AuthSessionTest() override;

    // The holder (built on first use) and the state of the other providers.
    std::shared_ptr<AuthNotifier> notifier();
    std::optional<UserModel> account();
    bool isLoading();
    std::vector<std::string> trail();
    std::shared_ptr<StartupDiagnostics> facts();

    // Makes the container anew with `extra` overrides besides the session's own.
    void rebuildContainer(std::vector<providers::Override> extra);

    // Runs a task of the holder on the event loop (under a watchdog).
    template <typename T>
    T run(QCoro::Task<T> task) {
        return async::runTask(std::move(task), std::chrono::seconds(20));
    }
    // Turns the event loop until `done` holds (false after a watchdog of real time).
    bool pumpUntil(const std::function<bool()>& done);

    // Signs the demo account in at the service and stores what a previous run would have left:
    // the token, the subscription token, the cached account, the e-mail and the password.
    UserModel seedStoredSession();
    // Changes the demo account at the service (its tokens are revoked).
    void changeDemoAccount(const std::function<void(host::account::AccountRecord&)>& change);
    QString email() const { return QString::fromStdString(service_.email()); }
    QString password() const { return QString::fromStdString(service_.password()); }
    std::string defaultEndpoint() const { return defaultUrl_; }
    std::string v6Endpoint() const { return v6Url_; }
    std::string assignedEndpoint() const { return assignedUrl_; }
    // Paths of the requests the service received, e.g. "POST /users/report".
    std::vector<std::string> requests();
    // "auth.stage" records of the holder as "stage:status[:errorClass]".
    std::vector<std::string> stageRecords() const;

    // Wall time starts at the real time, so the service's account dates are current.
    std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    ::zorv::testing::AccountServiceFixture service_;
    host::account::AccountServiceServer* v6Server_ = nullptr;
    host::account::AccountServiceServer* assignedServer_ = nullptr;
    std::string defaultUrl_;
    std::string v6Url_;
    std::string assignedUrl_;
    ResolverScript resolver_;
    std::unique_ptr<api::ApiClient> client_;
    std::shared_ptr<::zorv::testing::MemorySecureStorage> store_ =
        std::make_shared<::zorv::testing::MemorySecureStorage>();
    std::shared_ptr<::zorv::testing::MemoryPreferences> preferences_ =
        std::make_shared<::zorv::testing::MemoryPreferences>();
    std::shared_ptr<RecordingCoordinator> coordinator_ = std::make_shared<RecordingCoordinator>();
    std::shared_ptr<::zorv::testing::FakeAppLifecycle> lifecycle_ =
        std::make_shared<::zorv::testing::FakeAppLifecycle>();
    ::zorv::testing::FakeNativeHost nativeHost_{*clock_};
    std::shared_ptr<vpn::VpnBridge> bridge_;
    bool globalIpv6_ = false;
    Json deviceInfo_ = {{"os", "macos"}, {"platform", "macos-universal"}};
    std::vector<Json> records_;       // "auth.stage" records of the holder
    std::vector<Json> traceRecords_;  // records of the manual-login traces
    int accountChangeStops_ = 0;
    SessionParts parts_{};
    std::unique_ptr<providers::ProviderContainer> container_;
};

}  // namespace zorv::auth::testing
