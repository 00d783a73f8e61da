/*
 * Builds a complete proxy session in one test process: the app's providers and bridge, the host
 * that runs the core as a child process, and the demo servers, account service and probe targets
 * on loopback. start() brings the parts up in order of dependency and returns once the controller
 * has published its first status; the destructor takes the app down before the host and the
 * servers. Host statuses are logged by a tap in front of the bridge, published ones by a listener
 * on the container. Waits turn the Qt event loop. Environment variables of the whole process are
 * changed along the way.
 */
#include "tests/support/vpn_world_fixture.h"

#include <dirent.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "client/core/app_lifecycle_provider.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/features/auth/services/zorv_account_runtime_cleanup.h"
#include "client/features/settings/providers/ipv6_provider.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/config/config_pre_resolver.h"
#include "client/features/vpn/config/vpn_config_builder.h"
#include "client/features/vpn/probes/connectivity_probe.h"
#include "client/features/vpn/probes/mac_proxy_health_probe.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/shared/api/api_client.h"
#include "client/shared/network/check_endpoint_override.h"
#include "client/shared/storage/preferences_provider.h"
#include "client/shared/storage/secure_storage_service.h"
#include "host/native_channel_router.h"
#include "host/vpn/proxy_session.h"
#include "host/vpn/vpn_bridge_host.h"
#include "platform/async/run_task.h"
#include "platform/channels/binary_messenger.h"
#include "platform/channels/host_messenger.h"
#include "platform/json/json_write.h"
#include "tests/host/vpn/vpn_host_test_support.h"
#include "tests/support/acct_service_fixture.h"
#include "tests/support/demo_servers.h"
#include "tests/support/dns_tcp_test_server.h"
#include "tests/support/https_test_server.h"
#include "tests/support/net_fakes.h"
#include "tests/support/net_test_peers.h"
#include "tests/support/storage_memory_preferences.h"
#include "tests/support/storage_memory_secure_storage.h"
#include "tests/support/system_fake_lifecycle.h"
#include "tests/support/test_ca.h"

namespace zorv::testing {

namespace {

using namespace std::chrono_literals;

// Publications and host statuses kept for the caller (a long soak must not grow the logs
// without bound).
constexpr std::size_t kPublicationLogLimit = 512;
constexpr std::size_t kHostStatusLogLimit = 512;
// The power button's debounce after a settled transition, and a margin over it.
constexpr auto kToggleQuietTime = vpn::VpnNotifier::kToggleDebounce + 150ms;
// How long the controller's first read of the host's status may take.
constexpr auto kControllerStartLimit = 30s;
// Sign-in and catalog requests against the account service on loopback.
constexpr auto kAccountRequestLimit = 30s;

// The probe targets' paths: the HTTP-204 check (an empty 204) and the trace endpoint (a 200
// with a body), as the public ones answer.
constexpr const char* kPrimaryPath = "/generate_204";
constexpr const char* kFallbackPath = "/cdn-cgi/trace";

// How often a wait looks at its condition when nothing else happens.
constexpr auto kWaitHeartbeat = 20ms;

// The rule files the build generates (geosite.dat, geoip.dat).
constexpr const char* kRuleFilesDir = ZORV_VPN_WORLD_RULE_FILES_DIR;

// Whatever name the API client asks for, the answer is loopback, so its requests reach the local
// account service without a real lookup.
QCoro::Task<std::optional<std::string>> loopbackLookup(std::string, vpn::GeoRegion, bool) {
    co_return std::string("127.0.0.1");
}
// A fixed answer keeps the region, and with it the client's choices, independent of the machine
// the test runs on.
QCoro::Task<vpn::GeoRegion> globalRegion() {
    co_return vpn::GeoRegion::global;
}
// Used as the stopForAccountChange hook: it completes at once, so an account change stops no
// session by this way.
QCoro::Task<void> nothingToStop() {
    co_return;
}

// A start of a world with the app's own checks: the app's proxy-mode document as the real
// builder makes it with the process's check setting, nothing taken out.
QCoro::Task<vpn::VpnPreparedStart> prepareAppDocument(subscription::ProxyNodePtr node,
                                                      QString assetDir) {
    vpn::VpnConfigOptions options;
    options.proxyMode = true;
    // The setting was put in place and verified by aimAppChecksAtDemoServers(), which startAll()
    // calls for a world with appChecks; only such a world prepares its starts here.
    options.checkEndpoints = vpn::checkEndpointOverride();
    vpn::VpnPreparedStart start;
    start.configJson = vpn::VpnConfigBuilder{}.build(*node, vpn::GeoRegion::global, options);
    start.assetDir = assetDir;
    start.serverIp = vpn::ConfigPreResolver::extractServerIp(start.configJson);
    co_return start;
}

// Every start of this world: the app's document with the private rule taken out, the build's
// rule files, and the node's address as its pre-resolved server address.
QCoro::Task<vpn::VpnPreparedStart> prepareTunnelOnly(subscription::ProxyNodePtr node,
                                                     QString assetDir) {
    vpn::VpnPreparedStart start;
    start.configJson = host::testing::tunnelOnlyDocument(*node);
    start.assetDir = assetDir;
    start.serverIp = vpn::ConfigPreResolver::extractServerIp(start.configJson);
    co_return start;
}

bool hasPrefix(const std::string& text, const std::string& prefix) {
    // An empty prefix counts as no match. compare() cuts the range to the text's length, so a text
    // shorter than the prefix just differs.
    return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}

// The process's command line with its NUL separators turned into spaces; empty when gone.
std::string commandLineOf(const std::string& pid) {
    // Files under /proc report no useful size, so the text is read to its end through iterators.
    // If the process has exited, the stream does not open and the result is empty.
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// The state letter comes after the command name, which stands in parentheses and may itself
// contain ")" or spaces, so the search runs from the end. In "42 (a) b) Z 1" the last ")" is at
// index 8 and the letter at index 10. A missing or too short line also counts as a zombie, so a
// process that vanished meanwhile is not taken for a running one.
bool isZombie(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

}  // namespace

// Turns the event loop until done() holds or the limit has passed. The condition is looked at
// before the deadline, so one that already holds succeeds even with a limit of 0, and one met
// during the last pass still counts. Because the loop blocks between events, a wait can overrun
// its limit by about one heartbeat plus the time the handlers take.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // To QDeadlineTimer a value of -1 means a deadline that does not expire.
    QDeadlineTimer deadline(limit.count());
    // Wakes the blocking wait below when no event of the world's own comes.
    QTimer heartbeat;
    heartbeat.setInterval(kWaitHeartbeat);
    heartbeat.start();
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The app's messenger with a tap on the host's status events: every status map the host pushes
// is kept as it was sent, before the bridge reads it.
class StatusTapMessenger final : public channels::BinaryMessenger {
public:
    explicit StatusTapMessenger(channels::BinaryMessenger& inner) : inner_(inner) {}

    QCoro::Task<std::string> send(std::string channel, std::string frame) override {
        return inner_.send(std::move(channel), std::move(frame));
    }

    void setHandler(const std::string& channel, FrameHandler handler) override {
        // Only a real handler on the bridge's event channel is wrapped. An empty one goes through
        // as it is, since a wrapper around it would look like a handler that is set.
        if (channel != vpn::kVpnBridgeEventsChannel || !handler) {
            inner_.setHandler(channel, std::move(handler));
            return;
        }
        // The wrapper holds plain pointers into this object, so it must not run once the tap is
        // gone. The destructor therefore disposes the bridge and pumps events before it resets the
        // tap.
        std::vector<channels::Value>* log = &statuses;
        std::vector<std::chrono::steady_clock::time_point>* arrivals = &times;
        inner_.setHandler(channel, [log, arrivals, handler](std::string frame) {
            // Parsing is done with exceptions off: a frame that is not valid JSON fails the
            // is_object() test, is not logged, and still reaches the handler unchanged.
            const auto value = channels::Value::parse(frame, nullptr, false);
            if (value.is_object() && value.contains("event") && value["event"].is_object() &&
                value["event"].contains("state")) {
                log->push_back(value["event"]);
                arrivals->push_back(std::chrono::steady_clock::now());
                // Both logs grow and shrink together, so an index means the same event in each.
                // The 513th entry pushes the oldest out of both.
                if (log->size() > kHostStatusLogLimit) {
                    log->erase(log->begin());
                    arrivals->erase(arrivals->begin());
                }
            }
            return handler(std::move(frame));
        });
    }

    std::vector<channels::Value> statuses;
    // When each of `statuses` reached the app's side.
    std::vector<std::chrono::steady_clock::time_point> times;

private:
    // Borrowed, so the wrapped messenger has to outlive the tap; the destructor resets tap_ before
    // appMessenger_.
    channels::BinaryMessenger& inner_;
};

// ------------------------------------------------------------------------------- start, end

VpnWorldFixture::VpnWorldFixture() = default;

std::unique_ptr<VpnWorldFixture> VpnWorldFixture::start(std::vector<providers::Override> extra,
                                                        VpnWorldOptions options) {
    std::unique_ptr<VpnWorldFixture> world(new VpnWorldFixture());
    world->extraOverrides_ = std::move(extra);
    world->options_ = options;
    // If this throws, the unique_ptr destroys the half-built world, so the destructor also has to
    // cope with members that were never set.
    world->startAll();
    return world;
}

// The order matters: the host needs the helper's options, the account service needs the demo
// nodes, the environment must be ready before a core can start, and the container needs the bridge
// and the probe targets. A failed step ends in a VpnWorldError that names it.
void VpnWorldFixture::startAll() {
    if (!hostWorkDir_.isValid()) throw VpnWorldError("no scratch directory for the host");
    if (!host::testing::listenersFree())
        throw VpnWorldError("something else listens on 127.0.0.1:2080 or 2081");

    helper_ = std::make_unique<host::testing::HelperInstallation>();
    if (!helper_->start()) throw VpnWorldError("the proxy-lease helper did not start");
    // Read before the host exists, so no session of this world can have changed these settings
    // yet.
    baseline_ = helper_->settingsBytes();

    // The demo servers on free ports (no other test's fixed ports matter), and the account
    // service's demo subscription pointing at them.
    try {
        servers_ = DemoServers::startOnFreePorts();
    } catch (const std::exception& e) {
        throw VpnWorldError(std::string("the demo servers did not start: ") + e.what());
    }
    accounts_ = std::make_unique<AccountServiceFixture>(host::account::AccountVariant::Active,
                                                        servers_->nodes());
    // The core is a child of this process: it verifies the trojan server against the test CA.
    if (qEnvironmentVariableIsSet("SSL_CERT_FILE")) previousCertFile_ = qgetenv("SSL_CERT_FILE");
    // A child process takes its environment when it is launched, so this has to be set before the
    // host starts a core. An earlier value was saved just above for the destructor to put back;
    // without one, the variable is removed there.
    qputenv("SSL_CERT_FILE", QByteArray::fromStdString(servers_->caFile()));
    // Has to come before anything in the process reads the check setting, because the first
    // reading stays in force.
    if (options_.appChecks) aimAppChecksAtDemoServers();

    probeTarget_ = std::make_unique<HttpsTestServer>(HttpsTestServer::Tls::Trusted);
    probeTarget_->setRoute(kPrimaryPath, HttpTestRoute::respond(204, ""));
    probeTarget_->setRoute(kFallbackPath, HttpTestRoute::respond(200, "fl=zorv\nip=127.0.0.1\n"));
    dnsTarget_ = std::make_unique<DnsTcpTestServer>();
    dnsTarget_->setScript(DnsTcpScript::answer(0, {{1, dnsTestAddressBytes("127.0.0.1")}}));

    // A call from the bridge passes the tap and the app's messenger to the router and the host;
    // status events come back along the same path. Each object is built on the one it refers to,
    // and the destructor undoes the chain in reverse.
    router_ = std::make_unique<host::NativeChannelRouter>();
    host::VpnHostOptions hostOptions = helper_->hostOptions();
    hostOptions.workDir = hostWorkDir_.path();
    host_ = std::make_unique<host::VpnBridgeHost>(*router_, hostOptions);
    appMessenger_ = std::make_unique<channels::HostMessenger>(router_->messenger());
    tap_ = std::make_unique<StatusTapMessenger>(*appMessenger_);
    bridge_ = std::make_shared<vpn::VpnBridgeImpl>(async::Clock::system(), *tap_, false);

    buildContainer();
    // The controller reads the host's status first; it is usable once it published that.
    auto first = container_->future(vpn::vpnNotifierProvider);
    // Only the arrival of a first value matters here, not what it says; a failure while waiting
    // for it is turned into a VpnWorldError.
    try {
        (void)runUntilDone(std::move(first), kControllerStartLimit);
    } catch (const std::exception& e) {
        throw VpnWorldError(std::string("the session controller did not start: ") + e.what());
    }
}

// Points the app's own checks at the demo servers through the variables the app reads, so that no
// provider has to be overridden for them.
void VpnWorldFixture::aimAppChecksAtDemoServers() {
    const demo::CheckServer& check = servers_->check();
    const std::string dnsServer = "127.0.0.1:" + std::to_string(servers_->dns().port());
    qputenv(vpn::kCheckPrimaryUrlEnv, QByteArray::fromStdString(check.primaryUrl()));
    qputenv(vpn::kCheckFallbackUrlEnv, QByteArray::fromStdString(check.fallbackUrl()));
    qputenv(vpn::kCheckDnsNameEnv, demo::kCheckDnsName);
    qputenv(vpn::kCheckCaFileEnv, QByteArray::fromStdString(servers_->caFile()));
    qputenv(vpn::kCheckDnsServerEnv, QByteArray::fromStdString(dnsServer));
    // Reads the setting back to see whether the values took. A second world in the same process
    // has demo servers on other ports, finds the first world's values here and throws instead of
    // checking against servers that are gone.
    const auto& endpoints = vpn::checkEndpointOverride();
    if (!endpoints || endpoints->primaryUrl != check.primaryUrl() ||
        endpoints->dnsServerPort != servers_->dns().port()) {
        throw VpnWorldError(
            "the process read its check setting before this world set it (one world with the "
            "app's own checks per process)");
    }
}

void VpnWorldFixture::buildContainer() {
    api::ApiClientDependencies deps;
    // Both addresses name the one local account service, and its CA file lets the client verify
    // that server.
    deps.endpoints = {accounts_->baseUrl(), accounts_->baseUrl(), accounts_->caFile()};
    deps.resolve = loopbackLookup;
    deps.region = [] { return globalRegion(); };
    deps.traceRecorder = [] { return diagnostics::LoginDiagnosticRecorder{}; };
    apiClient_ = std::make_unique<api::ApiClient>(std::move(deps));
    store_ = std::make_shared<MemorySecureStorage>();
    preferences_ = std::make_shared<MemoryPreferences>();
    // Written before the container exists, so the controller finds proxy mode at its first read.
    preferences_->setString(QString::fromLatin1(vpn::kVpnModePreference),
                            QString::fromLatin1(vpn::kVpnModeProxy));
    preferences_->setBool(settings::kEnableIpv6Preference, false);
    lifecycle_ = std::make_shared<FakeAppLifecycle>();

    // The hooks get fixed answers, so signing in does not depend on the machine's network or
    // device data, and diagnostic events are dropped.
    auth::AuthEnvironment environment;
    environment.clock = async::Clock::system();
    environment.hasGlobalIpv6 = [] { return false; };
    environment.deviceInfo = [] { return json::Value::object(); };
    environment.record = [](diagnostics::DiagnosticEvent, const json::Value&) {};
    environment.stopForAccountChange = [] { return nothingToStop(); };

    // The probes' public targets are settings: here the local HTTPS server and DNS server,
    // trusted through the test CA (verification stays on).
    const std::string primary = probeTarget_->url(kPrimaryPath);
    const std::string fallback = probeTarget_->url(kFallbackPath);
    // The same two targets go into two separate settings types, one for each probe, so a change of
    // target has to be made in both. They are used only without appChecks.
    vpn::MacProxyHealthSettings health;
    health.primaryUrl = primary;
    health.fallbackUrl = fallback;
    health.extraCaPem = testCertificates().caCertPem;
    health.extraCaPath = testCertificates().caCertPath;
    vpn::ConnectivityCheckEndpoints endpoints;
    endpoints.primaryUrl = primary;
    endpoints.fallbackUrl = fallback;
    endpoints.trustedCaFile = testCertificates().caCertPath;
    // This port and the SOCKS one below belong to the same server, so its query count covers both.
    endpoints.dnsPort = dnsTarget_->port();
    endpoints.socksDnsAddress = "127.0.0.1";
    endpoints.socksDnsPort = dnsTarget_->port();

    const QString assetDir = QString::fromLatin1(kRuleFilesDir);
    std::vector<providers::Override> overrides;
    // The container gets a plain pointer; the world owns the client and has to keep it until the
    // container is gone.
    overrides.push_back(api::apiClientProvider.overrideWithValue(apiClient_.get()));
    // The cast shares ownership: the fixture keeps the concrete object while the app uses the same
    // one through its interface, so a test sees what the app stored.
    overrides.push_back(shared::platformSecureStorageProvider.overrideWithValue(
        std::static_pointer_cast<storage::SecureStorage>(store_)));
    overrides.push_back(shared::preferencesProvider.overrideWithValue(
        std::static_pointer_cast<storage::Preferences>(preferences_)));
    overrides.push_back(core::appLifecycleProvider.overrideWithValue(
        std::static_pointer_cast<sys::AppLifecycle>(lifecycle_)));
    overrides.push_back(auth::authEnvironmentProvider.overrideWithValue(environment));
    overrides.push_back(auth::authLoginDiagnosticsFactoryProvider.overrideWithValue(
        auth::LoginDiagnosticsFactory([]() -> diagnostics::LoginTrace {
            return std::make_shared<diagnostics::AuthLoginDiagnostics>();
        })));
    // The app's own account cleanup coordinator, as start-up installs it.
    overrides.push_back(
        vpn::accountRuntimeCleanupCoordinatorProvider.overrideWith([](providers::Ref& ref) {
            return vpn::ZorvAccountRuntimeCleanupCoordinator::create(ref);
        }));
    overrides.push_back(vpn::vpnBridgeProvider.overrideWithValue(
        std::static_pointer_cast<vpn::VpnBridge>(bridge_)));
    // With the app's own checks, the app's own providers aim them (the process's setting).
    const bool appChecks = options_.appChecks;
    if (!appChecks) {
        overrides.push_back(vpn::macProxyHealthSettingsProvider.overrideWithValue(health));
        // The endpoints are captured by value, because the container can call this factory after
        // buildContainer() has returned.
        overrides.push_back(vpn::connectivityProbeProvider.overrideWith(
            [endpoints](providers::Ref&) -> std::shared_ptr<const vpn::ConnectivityProbe> {
                vpn::ConnectivityProbeSettings settings;
                settings.dnsServer = "127.0.0.1";
                vpn::ConnectivityProbeDependencies dependencies;
                dependencies.endpoints = endpoints;
                return std::make_shared<const vpn::ConnectivityProbe>(std::move(settings),
                                                                      std::move(dependencies));
            }));
    } else {
        // The app's probe tells a dead tunnel from a missing network by the interfaces: the
        // world is a machine with a network, also where the test runs with loopback alone.
        net::NetworkInterface lan;
        lan.name = "en0";
        lan.up = true;
        lan.running = true;
        // The address is from a block reserved for documentation, so it belongs to no real host.
        // The literal parses, hence the direct dereference.
        lan.addresses.push_back({*net::IpAddress::parse("192.0.2.10"), 24});
        overrides.push_back(vpn::connectivityInterfaceSourceProvider.overrideWithValue(
            std::static_pointer_cast<net::NetworkInterfaceSource>(
                std::make_shared<FakeInterfaceSource>(std::vector<net::NetworkInterface>{lan}))));
    }
    overrides.push_back(vpn::vpnStartPreparationOverrideProvider.overrideWithValue(
        std::optional<vpn::VpnStartPreparation>(vpn::VpnStartPreparation(
            [assetDir, appChecks](subscription::ProxyNodePtr node,
                                  const vpn::VpnConnectDeadline&) {
                // The lambda is not a coroutine itself. It passes its arguments by value to a free
                // function whose coroutine frame owns them, so a start in progress does not rely
                // on the lambda or its captures staying alive.
                return appChecks ? prepareAppDocument(std::move(node), assetDir)
                                 : prepareTunnelOnly(std::move(node), assetDir);
            }))));
    // The caller's overrides come after the world's own. They are moved out, so the emptied list
    // is cleared.
    for (auto& extra : extraOverrides_) overrides.push_back(std::move(extra));
    extraOverrides_.clear();
    container_ = std::make_unique<providers::ProviderContainer>(std::move(overrides));

    // The callback uses this world and, through recordPublication(), both probe targets. They are
    // therefore created before the container, and the destructor closes the listener before it
    // resets them.
    publicationListener_ = container_->listen(
        vpn::vpnNotifierProvider,
        [this](const std::optional<providers::AsyncValue<vpn::VpnStatusPtr>>&,
               const providers::AsyncValue<vpn::VpnStatusPtr>& next) { recordPublication(next); });
}

VpnWorldFixture::~VpnWorldFixture() {
    // Closed first, so statuses published while the app is being taken down are not recorded.
    publicationListener_.close();
    // The app first: its controller and bridge end while the host still answers them.
    container_.reset();
    if (bridge_) bridge_->dispose();
    // The stream's "cancel" and late replies are answered through the event loop.
    async::pumpEvents(100ms);
    bridge_.reset();
    tap_.reset();
    appMessenger_.reset();
    // The host kills a core that still runs; the helper gives the settings back once the
    // host's connection to it ends.
    host_.reset();
    async::pumpEvents(50ms);
    router_.reset();
    dnsTarget_.reset();
    probeTarget_.reset();
    accounts_.reset();
    servers_.reset();
    // The helper outlives the host and the servers, so it is still running to give the settings
    // back.
    helper_.reset();
    if (previousCertFile_) {
        qputenv("SSL_CERT_FILE", *previousCertFile_);
    } else {
        qunsetenv("SSL_CERT_FILE");
    }
}

// ---------------------------------------------------------------------------------- the app

std::shared_ptr<vpn::VpnNotifier> VpnWorldFixture::controller() {
    return container_->notifier(vpn::vpnNotifierProvider);
}

std::optional<std::string> VpnWorldFixture::signIn() {
    auto auth = container_->notifier(auth::authNotifierProvider);
    auto login = auth->login(QString::fromStdString(accounts_->email()),
                             QString::fromStdString(accounts_->password()));
    // The request and the service's answer need the event loop, so it is turned here until login()
    // completes, and the result is handed on unchanged.
    return runUntilDone(std::move(login), kAccountRequestLimit);
}

// Both catalogNode() and select() come through here, so neither needs the catalog to be loaded
// beforehand.
subscription::SubscriptionState VpnWorldFixture::loadCatalog() {
    return runUntilDone(container_->future(subscription::subscriptionNotifierProvider),
                        kAccountRequestLimit);
}

subscription::ProxyNodePtr VpnWorldFixture::catalogNode(subscription::ProxyProtocol protocol) {
    const subscription::SubscriptionState catalog = loadCatalog();
    if (!catalog.nodes) return nullptr;
    for (const auto& node : *catalog.nodes) {
        // The first match in catalog order wins; a protocol that is not there gives nullptr, which
        // select() then refuses.
        if (node->protocol() == protocol) return node;
    }
    return nullptr;
}

void VpnWorldFixture::select(const subscription::ProxyNodePtr& node) {
    const subscription::SubscriptionState catalog = loadCatalog();
    if (!catalog.nodes) throw VpnWorldError("the catalog has no nodes");
    // Compares pointers, not contents, so the node has to be one the current catalog holds, such
    // as a result of catalogNode(). A copy with equal fields is not found.
    const auto found = std::find(catalog.nodes->begin(), catalog.nodes->end(), node);
    if (found == catalog.nodes->end()) throw VpnWorldError("the node is not in the catalog");
    auto notifier = container_->notifier(subscription::subscriptionNotifierProvider);
    // The notifier selects by position: the third node in the catalog is passed as 2.
    runUntilDone(notifier->selectNode(static_cast<int>(found - catalog.nodes->begin())),
                 kAccountRequestLimit);
}

vpn::VpnStatusPtr VpnWorldFixture::published() const {
    // Kept in a local because valueOrNull() gives a pointer into it; the status pointer is copied
    // out before it goes. Without a value yet, or after a failure without one, the result is
    // nullptr.
    const auto value = container_->read(vpn::vpnNotifierProvider);
    const vpn::VpnStatusPtr* status = value.valueOrNull();
    return status ? *status : nullptr;
}

void VpnWorldFixture::recordPublication(const providers::AsyncValue<vpn::VpnStatusPtr>& next) {
    const vpn::VpnStatusPtr* status = next.valueOrNull();
    // States without a status are skipped, so a recorded publication has a non-null one and
    // firstPublication() can dereference it unchecked.
    if (!status || !*status) return;
    Publication publication;
    publication.status = *status;
    // The counters are taken at the moment of publication. A connected status with a count of 0
    // was thus published before any request had reached this target. With appChecks the app's
    // checks go to the demo servers and do not show up here.
    publication.probeRequests = probeTarget_->requestCount();
    publication.dnsQueries = dnsTarget_->queryCount();
    publication.at = std::chrono::steady_clock::now();
    // waitOutToggleDebounce() measures its quiet time from here.
    lastPublication_ = publication.at;
    publications_.push_back(std::move(publication));
    while (publications_.size() > kPublicationLogLimit) publications_.pop_front();
}

std::optional<VpnWorldFixture::Publication> VpnWorldFixture::firstPublication(
    const std::function<bool(const vpn::VpnStatus&)>& match) const {
    // Runs from the oldest entry still kept; after more than 512 publications the earliest ones
    // are gone and cannot match.
    for (const Publication& publication : publications_) {
        if (match(*publication.status)) return publication;
    }
    return std::nullopt;
}

// Looks at the current value only, once per pass of the event loop. A status that comes and goes
// between two looks is missed here, while firstPublication() can still find it in the log.
bool VpnWorldFixture::waitForPublished(const std::function<bool(const vpn::VpnStatus&)>& match,
                                       std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
            const vpn::VpnStatusPtr status = published();
            return status && match(*status);
        },
        limit);
}

// Each new publication starts the quiet time afresh. If the last one was 100 ms ago, the wait is
// kToggleQuietTime less 100 ms. One second beyond the full quiet time it gives up without an
// error.
void VpnWorldFixture::waitOutToggleDebounce() {
    (void)waitUntil(
        [&] { return std::chrono::steady_clock::now() - lastPublication_ >= kToggleQuietTime; },
        std::chrono::duration_cast<std::chrono::milliseconds>(kToggleQuietTime) + 1s);
}

// --------------------------------------------------------------------------------- the host

host::ProxySession& VpnWorldFixture::hostSession() {
    return host_->session();
}

qint64 VpnWorldFixture::corePid() {
    return host_->session().corePid();
}

const std::vector<channels::Value>& VpnWorldFixture::hostStatuses() const {
    // This is the live log, not a copy: it changes while the event loop turns, so references to
    // its elements must not be kept across a wait.
    return tap_->statuses;
}

const std::vector<std::chrono::steady_clock::time_point>& VpnWorldFixture::hostStatusTimes()
    const {
    return tap_->times;
}

void VpnWorldFixture::clearHostStatuses() {
    // Both logs are emptied together, or their indexes would no longer belong to the same event.
    tap_->statuses.clear();
    tap_->times.clear();
}

// Finds cores by their command line instead of asking the session for its pid, so one left over
// from an earlier start of this world shows up too. It relies on that command line naming a path
// inside the host's scratch directory.
std::vector<pid_t> VpnWorldFixture::coreProcesses() const {
    std::vector<pid_t> found;
    // The closing slash keeps a directory whose name merely begins the same from matching:
    // "/tmp/w1/" is not found in "/tmp/w12/x".
    const std::string marker = hostWorkDir_.path().toStdString() + "/";
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        // In /proc only the entries named by digits alone are processes; this also lets stol()
        // below convert the name without a check.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string command = commandLineOf(name);
        // A process that ends during the scan has an empty command line or counts as a zombie, and
        // is left out either way.
        if (command.find(marker) == std::string::npos || isZombie(name)) continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    ::closedir(proc);
    return found;
}

// -------------------------------------------------------------------------------- the peers

std::string VpnWorldFixture::fetchPage(bool throughSocks) {
    // The two branches use the core's two local ports, so a test can check both entrances. The
    // target is the demo page on loopback in either case.
    if (throughSocks) {
        return fetchThroughSocks5(kCoreSocksPort, "127.0.0.1", servers_->pagePort(),
                                  demo::kPagePath);
    }
    return fetchThroughHttpProxy(kCoreHttpPort, "127.0.0.1", servers_->pagePort(), demo::kPagePath);
}

bool VpnWorldFixture::carriesPage(const std::string& response) const {
    // Judges the response by its two ends: the status line must say 200 and the text must end with
    // the whole page, so a response cut short fails. The headers between are not looked at.
    return hasPrefix(response, "HTTP/1.1 200 ") && response.ends_with(servers_->pageBody());
}


// Has the signature that waitForPublished() and firstPublication() take as their match, so it can
// be passed to them by name, as can isDisconnected().
bool isConnected(const vpn::VpnStatus& status) {
    return status.state == vpn::VpnState::connected;
}

bool isDisconnected(const vpn::VpnStatus& status) {
    return status.state == vpn::VpnState::disconnected;
}

std::string describe(const vpn::VpnStatusPtr& status) {
    // A missing status still gives a readable word, so the text can go into a failure message
    // without a check.
    return status ? json::writeCompact(status->toMap()) : std::string("none");
}

std::string describe(const std::deque<VpnWorldFixture::Publication>& publications) {
    std::ostringstream text;
    // Each entry starts with its own line break, so the list can follow a message directly, and an
    // empty log adds nothing.
    for (const auto& publication : publications) text << "\n  " << describe(publication.status);
    return text.str();
}

}  // namespace zorv::testing
