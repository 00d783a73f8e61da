/*
 * Sets up a catalog under test with a real API client talking to a local test service, a bridge on
 * a fake native host, and in-memory collaborators joined in one provider container. Tests change
 * accounts, links, status or preferences through the helpers, let pending work run, and then read
 * the catalog's state or what it saved. The fixture owns the parts and the container refers to
 * some of them by raw pointer, so the container is released first on teardown.
 */
#include "tests/client/features/subscription/providers/catalog_fixture.h"

#include "client/features/settings/providers/ipv6_provider.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/shortcuts/zorv_shortcut_preferences.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/shared/storage/preferences_provider.h"
#include "client/shared/storage/secure_storage_service.h"
#include "host/account_service/account_record.h"

namespace zorv::subscription::testing {

namespace {

// Finishes at once without an address, so the client gets no lookup result from here.
QCoro::Task<std::optional<std::string>> noLookup(std::string, vpn::GeoRegion, bool) {
    co_return std::nullopt;
}

QCoro::Task<vpn::GeoRegion> globalRegion() {
    co_return vpn::GeoRegion::global;
}

auth::UserModel userOf(const host::account::AccountRecord& record) {
    auth::UserModel::Fields fields;
    fields.email = QString::fromStdString(record.email);
    fields.sid = QString::fromStdString(record.sid);
    fields.token = QString::fromStdString(record.subscriptionToken);
    // The token is derived from the sid, so accounts with different sids get different tokens:
    // "s1" would give "jwt-of-s1".
    fields.jwtToken = QStringLiteral("jwt-of-") + fields.sid;
    return auth::UserModel(fields);
}

}  // namespace

CatalogTest::CatalogTest() {
    api::ApiClientDependencies deps;
    deps.endpoints = {service_.baseUrl(), service_.baseUrl(), service_.caFile()};
    deps.resolve = noLookup;
    deps.region = [] { return globalRegion(); };
    deps.traceRecorder = [] { return diagnostics::LoginDiagnosticRecorder{}; };
    client_ = std::make_unique<api::ApiClient>(std::move(deps));

    // The reply is registered before the bridge is created, so a status query from the bridge
    // finds an answer from the start.
    setStatus({{"state", "disconnected"}});
    bridge_ = std::make_shared<vpn::VpnBridgeImpl>(clock_, nativeHost_);
    // The preference is stored before the container exists, so providers created later start with
    // IPv6 off.
    preferences_->setBool(settings::kEnableIpv6Preference, false);

    CatalogParts parts;
    // Ownership of the client stays with the fixture, and the same holds for limitClock_ below.
    parts.client = client_.get();
    parts.store = store_;
    parts.preferences = preferences_;
    parts.coordinator = coordinator_;
    parts.bridge = bridge_;
    parts.session = session_;
    parts.clock = limitClock_.get();
    parts.signedIn = demoUser();
    container_ = makeCatalogContainer(std::move(parts));
}

CatalogTest::~CatalogTest() {
    coordinator_->releaseAll();
    // A request the catalog stopped waiting for runs on against a silent endpoint: dropping
    // the endpoint's connections ends it, so nothing is left waiting when the process ends.
    service_.endpoint().close();
    // Closing the connections produces events that still need the event loop, so they get time to
    // run while the container and its notifiers exist.
    async::pumpEvents(std::chrono::milliseconds(200));
    container_.reset();
}

std::shared_ptr<SubscriptionNotifier> CatalogTest::catalog() {
    return container_->notifier(subscriptionNotifierProvider);
}

std::shared_ptr<TestAuthNotifier> CatalogTest::auth() {
    // The static cast is valid because makeCatalogContainer overrides this provider with a factory
    // that creates a TestAuthNotifier.
    return std::static_pointer_cast<TestAuthNotifier>(
        container_->notifier(auth::authNotifierProvider));
}

SubscriptionState CatalogTest::load() {
    // Waits for the catalog's future, unlike state() and isLoading(), which look at the present
    // value without waiting. A test that needs a finished load calls this first.
    return run(container_->future(subscriptionNotifierProvider));
}

SubscriptionState CatalogTest::state() {
    return container_->read(subscriptionNotifierProvider).value();
}

bool CatalogTest::isLoading() {
    return container_->read(subscriptionNotifierProvider).isLoading();
}

auth::UserModel CatalogTest::demoUser() {
    // The lookup result is dereferenced unchecked, so the service must still hold an account for
    // its own email.
    return userOf(*service_.service().account(service_.email()));
}

// Registers the account with the service but does not sign it in. The returned user can be passed
// to signIn() to switch to it.
auth::UserModel CatalogTest::addAccount(const std::string& email, std::vector<std::string> links) {
    auto record = host::account::makeAccount(email, host::account::AccountVariant::Active,
                                             std::chrono::system_clock::now(), std::move(links));
    service_.service().addAccount(record, "other-password");
    return userOf(record);
}

void CatalogTest::setDemoLinks(std::vector<std::string> links) {
    // Works on a copy of the present record, so the email, sid and tokens stay the same and only
    // the links differ when it is added again.
    auto record = *service_.service().account(service_.email());
    record.shareLinks = std::move(links);
    service_.service().addAccount(record, service_.password());
}

void CatalogTest::signIn(std::optional<auth::UserModel> account) {
    auth()->publishAccount(std::move(account));
}

void CatalogTest::setStatus(Json status) {
    nativeHost_.on(vpn::kVpnBridgeChannel, "getStatus",
                   ::zorv::testing::FakeNativeHost::Reply::value(std::move(status)));
}

void CatalogTest::setIpv6(bool enabled) {
    run(container_->notifier(settings::ipv6EnabledProvider)->set(enabled));
    // Storing the setting can start further work in the catalog, so that work gets a chance to run
    // before the caller looks at the state.
    settle();
}

// Clock work and event loop work can trigger each other. The first flush releases what is already
// waiting, the pump handles the events that follow, and the second flush releases what those
// events scheduled.
void CatalogTest::settle() {
    clock_->flush();
    async::pumpEvents(std::chrono::milliseconds(20));
    clock_->flush();
}

std::vector<std::string> CatalogTest::keysOf(const SubscriptionState& state) {
    std::vector<std::string> keys;
    for (const auto& node : *state.nodes) keys.push_back(nodeKey(*node));
    return keys;
}

std::string CatalogTest::selectedKey(const SubscriptionState& state) {
    // Node keys contain a colon, so "-" can't be mistaken for the key of a selected node.
    return state.selectedNode ? nodeKey(*state.selectedNode) : std::string("-");
}

std::optional<QString> CatalogTest::globalSavedKey() const {
    // Reads the preference shared by all accounts, while accountSavedKey() looks up the key stored
    // for one sid.
    return preferences_->getString(QString::fromLatin1(auth::kSelectedNodePreference));
}

std::optional<QString> CatalogTest::accountSavedKey(const QString& sid) {
    auto preferences = container_->read(vpn::zorvShortcutPreferencesProvider);
    return run(preferences->readAccount(sid)).lastNodeKey;
}

std::optional<QString> CatalogTest::cachedText() const {
    // Looks straight into the store's items to return the raw cache text without parsing it. A
    // missing entry gives nullopt, which differs from a cached empty list, stored as "[]".
    auto& items = store_->items();
    const auto found = items.find(QString::fromLatin1(shared::secure_key::kCachedNodes));
    if (found == items.end()) return std::nullopt;
    return found->second;
}

}  // namespace zorv::subscription::testing
