#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/bridge/vpn_bridge.h"
#include "client/features/vpn/providers/vpn_session_control.h"
#include "client/shared/api/api_client.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "tests/support/acct_service_fixture.h"
#include "tests/support/fake_cleanup_coordinator.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/storage_memory_preferences.h"
#include "tests/support/storage_memory_secure_storage.h"

namespace zorv::subscription::testing {

using Json = nlohmann::ordered_json;

// The sign-in state holder reduced to its published account: the test signs accounts in and
// out directly.
class TestAuthNotifier final : public auth::AuthNotifier {
public:
    Account initial;
    void publishAccount(Account account) {
        setState(providers::AsyncValue<Account>::data(std::move(account)));
    }

protected:
    QCoro::Task<Account> build(providers::Ref) override { co_return initial; }
};

// The session controller's stop, counted; it raises while `failing` is set.
class RecordingSessionControl final : public vpn::VpnSessionControl {
public:
    int disconnects = 0;
    bool failing = false;
    QCoro::Task<void> disconnect(QString) override {
        ++disconnects;
        if (failing) throw CodedError("disconnect_failed");
        co_return;
    }
    vpn::VpnStatusPtr currentStatus() const override { return nullptr; }
};

// What the catalog's container is made of (the overrides of makeCatalogContainer).
struct CatalogParts {
    api::ApiClient* client = nullptr;
    std::shared_ptr<storage::SecureStorage> store;
    std::shared_ptr<storage::Preferences> preferences;
    std::shared_ptr<vpn::AccountRuntimeCleanupCoordinator> coordinator;
    std::shared_ptr<vpn::VpnBridge> bridge;
    std::shared_ptr<vpn::VpnSessionControl> session;
    async::Clock* clock = nullptr;
    std::optional<auth::UserModel> signedIn;
};
std::unique_ptr<providers::ProviderContainer> makeCatalogContainer(CatalogParts parts);

// One container wired for the node catalog: the account service stand-in over HTTPS on
// loopback (its demo account signed in, serving four loopback share links), the secure store
// and preferences in memory, the native host scripted for "getStatus" (disconnected unless a
// test says otherwise), the recording session control and a FIFO cleanup coordinator. The
// subscription request's time limit runs on a manual clock of its own.
class CatalogTest : public ::testing::Test {
protected:
    CatalogTest();
    ~CatalogTest() override;

    template <typename T>
    T run(QCoro::Task<T> task) {
        return async::runTask(std::move(task), std::chrono::seconds(20));
    }

    std::shared_ptr<SubscriptionNotifier> catalog();
    std::shared_ptr<TestAuthNotifier> auth();
    // The outcome of the catalog's current build.
    SubscriptionState load();
    // The published catalog (fails the test while loading or failed).
    SubscriptionState state();
    bool isLoading();

    // The demo account as the client holds it after a sign-in.
    auth::UserModel demoUser();
    // A new account at the service whose subscription serves `links`.
    auth::UserModel addAccount(const std::string& email, std::vector<std::string> links);
    // Replaces the share links of the demo account's subscription.
    void setDemoLinks(std::vector<std::string> links);
    // Signs `account` in (or out with none); the catalog's build follows the token change.
    void signIn(std::optional<auth::UserModel> account);

    // "getStatus" answers this map.
    void setStatus(Json status);
    void setIpv6(bool enabled);
    // Turns the event loop until nothing more happens soon (for work started without waiting).
    void settle();

    static std::vector<std::string> keysOf(const SubscriptionState& state);
    static std::string selectedKey(const SubscriptionState& state);
    std::optional<QString> globalSavedKey() const;
    std::optional<QString> accountSavedKey(const QString& sid);
    // The cache text the store holds, or none.
    std::optional<QString> cachedText() const;

    std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
    // Runs only the subscription request's time limit.
    std::shared_ptr<async::ManualClock> limitClock_ = std::make_shared<async::ManualClock>();
    ::zorv::testing::AccountServiceFixture service_;
    std::unique_ptr<api::ApiClient> client_;
    std::shared_ptr<::zorv::testing::MemorySecureStorage> store_ =
        std::make_shared<::zorv::testing::MemorySecureStorage>();
    std::shared_ptr<::zorv::testing::MemoryPreferences> preferences_ =
        std::make_shared<::zorv::testing::MemoryPreferences>();
    std::shared_ptr<::zorv::testing::FakeCleanupCoordinator> coordinator_ =
        std::make_shared<::zorv::testing::FakeCleanupCoordinator>();
    std::shared_ptr<RecordingSessionControl> session_ = std::make_shared<RecordingSessionControl>();
    ::zorv::testing::FakeNativeHost nativeHost_{*clock_};
    std::shared_ptr<vpn::VpnBridge> bridge_;
    std::unique_ptr<providers::ProviderContainer> container_;
};

}  // namespace zorv::subscription::testing
