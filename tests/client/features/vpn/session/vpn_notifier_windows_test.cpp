// The session controller's diagnostic observations under the Windows identity, over the real
// bridge and the scriptable native host on a manual clock: the readiness gate in front of the
// in-tunnel probes, the in-tunnel DNS probe, the DNS/HTTPS comparison matrix and the proxy HTTPS
// comparison, with the probes made harmless (peers that never answer); and under the macOS
// identity, that none of them starts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "client/features/vpn/probes/proxy_https_diagnostic_probe.h"
#include "client/features/vpn/probes/tun_dns_diagnostic_probe.h"
#include "client/features/vpn/probes/tun_dns_https_comparison_probe.h"
#include "client/shared/diagnostics/diagnostic_service.h"
#include "tests/support/diag_native_recorder.h"
#include "client/features/vpn/probes/tun_https_observation.h"
#include "client/shared/diagnostics/diagnostic_safe_data.h"
#include "client/shared/diagnostics/tun_diagnostic_observation.h"
#include "tests/client/features/vpn/session/vpn_notifier_fixture.h"
#include "tests/support/net_test_peers.h"

namespace zorv::vpn::notifier_test {
namespace {

// An in-tunnel observation lease that keeps its records.
class KeepingLease final : public diagnostics::TunDiagnosticObservationLease {
public:
    bool isActive() const override { return !disposed; }
    void record(const json::Value& data) override {
        if (!disposed) recorded.push_back(data);
    }
    std::function<void()> listenRevocation(std::function<void(const std::string&)>) override {
        return [] {};
    }
    void dispose() override { disposed = true; }

    // The records of `stage`.
    std::vector<json::Value> stage(const std::string& name) const {
        std::vector<json::Value> found;
        for (const auto& r : recorded)
            if (r.value("stage", "") == name) found.push_back(r);
        return found;
    }
    bool disposed = false;
    std::vector<json::Value> recorded;
};

class KeepingSource final : public diagnostics::TunDiagnosticObservationSource {
public:
    explicit KeepingSource(const async::Clock& clock) : clock_(clock) {}
    std::function<void()> listen(std::function<void()>) override { return [] {}; }
    std::shared_ptr<diagnostics::TunDiagnosticObservationLease> captureLease() override {
        auto lease = std::make_shared<KeepingLease>();
        leases.push_back(lease);
        capturedAt = clock_.now();
        return lease;
    }
    std::vector<std::shared_ptr<KeepingLease>> leases;
    async::MonoTime capturedAt{};

private:
    const async::Clock& clock_;
};

// A system resolver that never answers.
class SilentResolver final : public net::SystemResolver {
public:
    QCoro::Task<std::vector<net::IpAddress>> lookup(std::string, net::AddressFamily) override {
        pending.emplace_back();
        return async::toTask(pending.back().future());
    }
    std::vector<async::Completer<std::vector<net::IpAddress>>> pending;
};

// A UDP port on loopback that takes datagrams and never answers.
class SilentUdpPeer {
public:
    SilentUdpPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~SilentUdpPeer() { ::close(fd_); }
    SilentUdpPeer(const SilentUdpPeer&) = delete;
    SilentUdpPeer& operator=(const SilentUdpPeer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The diagnostics service that grants the comparison runs their observation leases, recording,
// over a native recorder of its own.
struct RecordingService {
    explicit RecordingService(std::shared_ptr<async::ManualClock> clock) : host(*clock), native(host, *clock) {
        diagnostics::DiagnosticServiceDeps deps;
        deps.messenger = &host;
        deps.preferences = [this]() -> std::shared_ptr<storage::Preferences> { return prefs; };
        deps.clock = clock;
        deps.random = [](std::uint8_t* bytes, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
        };
        deps.deviceInfo = [] { return Value::object(); };
        deps.keyId = "test-key-id";
        deps.publicKey = "TESTPUBLICKEY";
        service = diagnostics::DiagnosticService::create(std::move(deps));
        async::runTask(service->setRecording(true), 5s);
    }
    FakeNativeHost host;
    testing::DiagNativeRecorder native;
    std::shared_ptr<testing::MemoryPreferences> prefs = std::make_shared<testing::MemoryPreferences>();
    std::shared_ptr<diagnostics::DiagnosticService> service;
};

class VpnWindowsObservationTest : public VpnNotifierTest {
public:
    void SetUp() override {
        windowsIdentity = true;
        VpnNotifierTest::SetUp();
        scriptWindowsStatus();
    }
    void TearDown() override {
        VpnNotifierTest::TearDown();
        finishPendingWork();
    }

    // Lets what the probes left running end: the silent resolver's lookups fail, and the
    // sockets deliver their outcomes.
    void finishPendingWork() {
        auto pending = std::move(resolver->pending);
        resolver->pending.clear();
        for (auto& lookup : pending) lookup.completeError(CodedError("test_finished"));
        for (int i = 0; i < 5; ++i) {
            async::pumpEvents(std::chrono::milliseconds(20));
            clock->advance(60s);
        }
    }

    // The native host reports `nativeState` for the attempt generation it was last told.
    void scriptWindowsStatus() {
        answer("getStatus", [this](const FakeNativeHost::Call&) {
            return Reply::value(windowsStatus(nativeState));
        });
        answer("connect", [this](const FakeNativeHost::Call&) {
            nativeState = "connected";
            return Reply::value(nullptr);
        });
        answer("disconnect", [this](const FakeNativeHost::Call&) {
            nativeState = "disconnected";
            return Reply::value(nullptr);
        });
        answer("setTunAddressObservation", [this](const FakeNativeHost::Call& call) {
            const bool on = call.args && (*call.args)["enabled"] == true;
            switches.push_back(on ? "on" : "off");
            if (!switchOnWorks) return Reply::error("E_FAIL");
            return Reply::value(Value{{"windowsDiagnosticGeneration", generation()},
                                      {"observationId", 9}});
        });
    }
    std::int64_t generation() const {
        std::int64_t last = 0;
        for (const auto& call : host->callsTo(kVpnBridgeChannel))
            if (call.args && call.args->is_object() && call.args->contains("windowsDiagnosticGeneration"))
                last = (*call.args)["windowsDiagnosticGeneration"].get<std::int64_t>();
        return last;
    }
    Value windowsStatus(const std::string& state) const {
        return status(state.c_str(), {{"windowsDiagnosticGeneration", generation()},
                                      {"nativeStopped", state != "connected"}});
    }
    void pushAddress(const char* family, const char* addressStatus) {
        push(Value{{"event", "tun_address_observation"},
                   {"windowsDiagnosticGeneration", generation()},
                   {"observationId", 9},
                   {"attempt", 1},
                   {"addressFamily", family},
                   {"status", addressStatus},
                   {"cause", "sample"}});
    }

    // The probes of the session, made harmless: HTTPS endpoints nobody answers on, a DNS probe
    // whose resolver never answers (it ends at its 4 s budget).
    void harmlessProbes() {
        source = std::make_shared<KeepingSource>(*clock);
        extraOverrides.push_back(diagnostics::tunDiagnosticObservationSourceProvider.overrideWithValue(
            std::static_pointer_cast<diagnostics::TunDiagnosticObservationSource>(source)));
        TunHttpsObservationDependencies https;
        https.endpoints.primaryUrl = "https://127.0.0.1:1/generate_204";
        https.endpoints.fallbackUrl = "https://127.0.0.1:1/";
        https.clock = clock;
        extraOverrides.push_back(tunHttpsObservationProvider.overrideWithValue(
            std::make_shared<const TunHttpsObservation>(4s, 4s, https)));
        TunDnsDiagnosticDependencies dns;
        dns.clock = clock;
        dns.resolver = resolver;
        dns.queryId = [] { return std::uint16_t{0x1234}; };
        extraOverrides.push_back(tunDnsDiagnosticProbeProvider.overrideWithValue(
            std::make_shared<const TunDnsDiagnosticProbe>(
                4s, net::IpAddress::parse("127.0.0.1").value(), udpPeer.port(), dns)));
        extraOverrides.push_back(vpnObservationLeaseProvider.overrideWithValue(
            VpnObservationLeaseSource([this]() -> std::shared_ptr<diagnostics::DiagnosticObservationLease> {
                ++comparisonLeaseRequests;
                return nullptr;
            })));
    }

    // The comparison runs get real observation leases; their probes reach nobody: the matrix's
    // resolver never answers and its connections fail, the proxy listener is closed.
    void comparisonProbes() {
        extraOverrides.pop_back();  // the refusing lease source of harmlessProbes
        diagnostics = std::make_unique<RecordingService>(clock);
        extraOverrides.push_back(vpnObservationLeaseProvider.overrideWithValue(
            VpnObservationLeaseSource([this]() {
                ++comparisonLeaseRequests;
                auto granted = diagnostics->service->captureObservationLease();
                if (granted) comparisonLeases.push_back(granted);
                return granted;
            })));
        TunDnsHttpsComparisonDependencies matrix;
        matrix.clock = clock;
        matrix.resolver = resolver;
        matrix.connect = [](const net::IpAddress&, std::uint16_t) {
            TunDiagnosticConnectionTask task;
            task.socket = []() -> QCoro::Task<std::unique_ptr<net::TcpSocket>> {
                throw CodedError("connection_refused");
                co_return std::unique_ptr<net::TcpSocket>{};
            }();
            task.cancel = [] {};
            return task;
        };
        extraOverrides.push_back(tunDnsHttpsComparisonProbeProvider.overrideWithValue(
            std::make_shared<const TunDnsHttpsComparisonProbe>(std::nullopt, false, matrix)));
        ProxyHttpsDiagnosticDependencies proxy;
        proxy.clock = clock;
        proxy.listener =
            net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), closedProxyListener_.port()};
        extraOverrides.push_back(proxyHttpsDiagnosticProbeProvider.overrideWithValue(
            std::make_shared<const ProxyHttpsDiagnosticProbe>(
                ProxyHttpsDiagnosticProbe::defaultTargets(), 4s, 8s, proxy)));
    }

    // The controller's records of `stage` as "status/source/cause".
    std::vector<std::string> runRecords(const std::string& stage) const {
        std::vector<std::string> found;
        for (const auto& [kind, data] : records) {
            if (data.value("stage", "") != stage) continue;
            found.push_back(data.value("status", "") + "/" + data.value("source", "") + "/" +
                            data.value("cause", "-"));
        }
        return found;
    }

    // Connects a tun session and lets it be verified.
    void connectTun() {
        start(notifier->toggle());
        advance(2s);
    }

    // Moves the clock to `after` past the moment the in-tunnel lease was taken.
    void advanceSinceLease(async::Duration after) {
        advance(source->capturedAt + after - clock->now());
    }
    // A fresh controller and native host for the next row of a table.
    void again() {
        restart();
        nativeState = "disconnected";
        switches.clear();
        finishPendingWork();
        comparisonLeaseRequests = 0;
        scriptWindowsStatus();
    }

    std::shared_ptr<KeepingLease> lease() const {
        return source && !source->leases.empty() ? source->leases.back() : nullptr;
    }

    std::string nativeState = "disconnected";
    bool switchOnWorks = true;
    std::vector<std::string> switches;
    std::shared_ptr<KeepingSource> source;
    std::shared_ptr<SilentResolver> resolver = std::make_shared<SilentResolver>();
    SilentUdpPeer udpPeer;
    // Where the proxy diagnostic finds no listener.
    testing::ClosedTcpPort closedProxyListener_;
    int comparisonLeaseRequests = 0;
    std::unique_ptr<RecordingService> diagnostics;
    std::vector<std::shared_ptr<diagnostics::DiagnosticObservationLease>> comparisonLeases;
};

TEST_F(VpnWindowsObservationTest, TheProbesWaitForTheTunnelAddress) {
    harmlessProbes();
    build("tun");
    connectTun();
    ASSERT_EQ(shown(), "connected");
    ASSERT_NE(lease(), nullptr);
    EXPECT_EQ(switches, (std::vector<std::string>{"on"}));
    // Nothing runs before the IPv4 address is ready; the native observations are recorded.
    pushAddress("ipv6", "ready");
    pushAddress("ipv4", "pending");
    EXPECT_TRUE(lease()->stage("diagnostic_readiness.gate").empty());
    EXPECT_TRUE(lease()->stage("diagnostic_tun_dns").empty());
    EXPECT_EQ(lease()->stage("tun.address_readiness").size(), 2u);

    pushAddress("ipv4", "ready");
    const auto gate = lease()->stage("diagnostic_readiness.gate");
    ASSERT_EQ(gate.size(), 1u);
    EXPECT_EQ(gate[0]["status"], "ready");
    EXPECT_EQ(gate[0]["cause"], "ipv4_ready");
    EXPECT_TRUE(gate[0].contains("connectionId"));
    EXPECT_EQ(gate[0]["dnsQueryStrategy"], "unavailable");
    // The in-tunnel DNS probe asks the system resolver at once; the HTTPS observation starts.
    EXPECT_EQ(resolver->pending.size(), 1u);
    EXPECT_FALSE(lease()->stage("diagnostic_tun_https").empty());

    // Retired once both runs have ended (the DNS run at its 4 s budget) and 5 s have passed.
    advance(4s);
    EXPECT_FALSE(lease()->disposed);
    advance(1s);
    EXPECT_TRUE(lease()->disposed);
    EXPECT_FALSE(lease()->stage("diagnostic_tun_dns").empty());
    for (const auto& record : lease()->recorded)
        EXPECT_TRUE(diagnostics::isSafeDiagnosticData(record)) << record.dump();
    // The address observation is switched off with the observation.
    EXPECT_EQ(switches, (std::vector<std::string>{"on", "off"}));
}

TEST_F(VpnWindowsObservationTest, WithoutReadinessTheProbesStartAtTheDeadline) {
    struct Case {
        const char* name;
        bool switchOnWorks;
        const char* address;  // IPv4 status reported before the deadline, if any
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"no_report", true, nullptr, "deadline_ipv4_unknown"},
        {"pending", true, "pending", "deadline_ipv4_pending"},
        {"switch_on_failed", false, nullptr, "deadline_ipv4_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        switchOnWorks = c.switchOnWorks;
        harmlessProbes();
        build("tun");
        connectTun();
        ASSERT_EQ(shown(), "connected");
        if (c.address) pushAddress("ipv4", c.address);
        advanceSinceLease(4499ms);
        EXPECT_TRUE(lease()->stage("diagnostic_readiness.gate").empty());
        advance(1ms);
        const auto gate = lease()->stage("diagnostic_readiness.gate");
        ASSERT_EQ(gate.size(), 1u);
        EXPECT_EQ(gate[0]["status"], "timeout");
        EXPECT_EQ(gate[0]["cause"], c.cause);
        EXPECT_EQ(resolver->pending.size(), 1u);
        again();
    }
}

TEST_F(VpnWindowsObservationTest, AnEndedSessionCancelsTheGateAndTheProbes) {
    harmlessProbes();
    build("tun");
    connectTun();
    ASSERT_NE(lease(), nullptr);
    // Ended before the address is ready: the gate never starts the probes.
    start(notifier->disconnect());
    advance(1s);
    EXPECT_TRUE(lease()->disposed);
    EXPECT_EQ(switches, (std::vector<std::string>{"on", "off"}));
    advance(5s);
    EXPECT_TRUE(lease()->stage("diagnostic_readiness.gate").empty());
    EXPECT_TRUE(resolver->pending.empty());

    // Ended while the DNS probe runs: it closes with the observation's reason.
    again();
    harmlessProbes();
    build("tun");
    connectTun();
    pushAddress("ipv4", "ready");
    ASSERT_EQ(resolver->pending.size(), 1u);
    start(notifier->disconnect());
    advance(1s);
    EXPECT_TRUE(lease()->disposed);
    const auto dns = lease()->stage("diagnostic_tun_dns");
    ASSERT_FALSE(dns.empty());
}

TEST_F(VpnWindowsObservationTest, TheMatrixRunsOnceAfterTheProbesAndClosesOnce) {
    harmlessProbes();
    comparisonProbes();
    build("tun");
    connectTun();
    EXPECT_EQ(comparisonLeaseRequests, 0);  // not before the in-tunnel probes
    pushAddress("ipv4", "ready");
    ASSERT_EQ(comparisonLeases.size(), 1u);
    EXPECT_EQ(runRecords("diagnostic_dns_https_compare.run"),
              (std::vector<std::string>{"scheduled/app_tun_matrix/-"}));
    // The run's own records carry the controller's keys.
    settle();
    bool enriched = false;
    for (const auto& [kind, data] : records) {
        if (data.value("stage", "").rfind("diagnostic_dns_https_compare", 0) != 0) continue;
        EXPECT_TRUE(data.contains("operationId")) << data.dump();
        EXPECT_TRUE(diagnostics::isSafeDiagnosticData(data)) << data.dump();
        enriched = enriched || data.contains("dnsQueryStrategy");
    }
    EXPECT_TRUE(enriched);

    // The resolver never answers: the rows end at their 4 s limit and the run completes, after
    // the in-tunnel observation has retired.
    advance(6s);
    EXPECT_TRUE(lease()->disposed);
    EXPECT_EQ(runRecords("diagnostic_dns_https_compare.run"),
              (std::vector<std::string>{"scheduled/app_tun_matrix/-",
                                        "completed/app_dns_compare/completed"}));
    EXPECT_FALSE(comparisonLeases[0]->isActive());
    // Once per session: a republished connected status schedules nothing more.
    push(windowsStatus("connected"));
    advance(1s);
    EXPECT_EQ(comparisonLeaseRequests, 1);
}

TEST_F(VpnWindowsObservationTest, AnEndedSessionCancelsTheMatrixWithOneClosingRecord) {
    harmlessProbes();
    comparisonProbes();
    build("tun");
    connectTun();
    pushAddress("ipv4", "ready");
    ASSERT_EQ(comparisonLeases.size(), 1u);
    start(notifier->disconnect());
    advance(10s);
    const auto run = runRecords("diagnostic_dns_https_compare.run");
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[1].substr(0, run[1].rfind('/')), "cancelled/app_dns_compare");
    EXPECT_FALSE(comparisonLeases[0]->isActive());
}

TEST_F(VpnWindowsObservationTest, TheProxyComparisonRunsOncePerProxySession) {
    harmlessProbes();
    comparisonProbes();
    build("proxy");
    connectTun();
    ASSERT_EQ(shown(), "connected");
    // No in-tunnel observation in proxy mode.
    EXPECT_EQ(source->leases.size(), 0u);
    ASSERT_EQ(comparisonLeases.size(), 1u);
    const auto scheduled = runRecords("diagnostic_https.run");
    ASSERT_FALSE(scheduled.empty());
    EXPECT_EQ(scheduled[0], "scheduled/app_proxy_compare/-");
    for (const auto& [kind, data] : records) {
        if (data.value("stage", "") != "diagnostic_https.run" || data.value("status", "") != "scheduled")
            continue;
        EXPECT_EQ(data["mode"], "proxy");
        EXPECT_TRUE(data.contains("operationId"));
        EXPECT_TRUE(data.contains("dnsQueryStrategy"));
    }
    // The listener is closed: every target fails or runs out of time within the 8 s budget,
    // and the run closes once.
    advance(9s);
    int closing = 0;
    for (const auto& [kind, data] : records) {
        EXPECT_TRUE(diagnostics::isSafeDiagnosticData(data)) << data.dump();
        const std::string status = data.value("status", "");
        if (data.value("stage", "") == "diagnostic_https.run" &&
            (status == "completed" || status == "cancelled"))
            ++closing;
    }
    EXPECT_EQ(closing, 1);
    EXPECT_FALSE(comparisonLeases[0]->isActive());

    // The same session connected again: skipped once, with the state the comparison reached.
    push(windowsStatus("connected"));
    push(windowsStatus("connected"));
    advance(1s);
    EXPECT_EQ(comparisonLeaseRequests, 1);
    int skipped = 0;
    for (const auto& [kind, data] : records)
        if (data.value("stage", "") == "diagnostic_https.run" && data.value("status", "") == "skipped") {
            ++skipped;
            EXPECT_EQ(data["cause"], "session_already_attempted");
            EXPECT_EQ(data["scope"].get<std::string>().rfind("comparison_", 0), 0u);
        }
    EXPECT_EQ(skipped, 1);
}

TEST_F(VpnWindowsObservationTest, AModeChangeEndsTheProxyComparison) {
    harmlessProbes();
    comparisonProbes();
    build("proxy");
    connectTun();
    ASSERT_EQ(comparisonLeases.size(), 1u);
    ASSERT_TRUE(comparisonLeases[0]->isActive());
    start(container->notifier(vpnModeProvider)->setMode(kVpnModeTun));
    advance(2s);
    EXPECT_FALSE(comparisonLeases[0]->isActive());
    // Nothing of that run is recorded any more.
    const std::size_t before = records.size();
    advance(10s);
    for (std::size_t i = before; i < records.size(); ++i)
        EXPECT_NE(records[i].second.value("stage", "").rfind("diagnostic_https", 0), 0u)
            << records[i].second.dump();
}

// ------------------------------------------------------------------ the Windows shutdown

std::string phaseShown(const VpnStatusPtr& s) {
    return s ? std::string(wireName(s->shutdownPhase)) : "none";
}

TEST_F(VpnWindowsObservationTest, AShutdownStatusFreezesTheControllerAndEndsItsObservations) {
    harmlessProbes();
    build("tun");
    connectTun();
    pushAddress("ipv4", "ready");
    ASSERT_FALSE(lease()->disposed);
    const std::size_t connects = calls("connect").size();
    const int leaseRequests = comparisonLeaseRequests;

    push(status("disconnecting", {{"windowsDiagnosticGeneration", generation()},
                                  {"shutdownPhase", "running"}}));
    EXPECT_EQ(shown(), "disconnecting:windows_connection_failed");
    EXPECT_EQ(phaseShown(published()), "running");
    EXPECT_TRUE(lease()->disposed);
    // The address observation ends with the attempt; no call can reach the native side now.
    EXPECT_EQ(switches, (std::vector<std::string>{"on"}));

    // The general code gives way to the first specific one, which then stays.
    struct Step {
        Value event;
        std::string shown;
        std::string phase;
    };
    const std::vector<Step> steps = {
        {status("error", {{"windowsDiagnosticGeneration", generation()},
                          {"shutdownPhase", "failed"},
                          {"errorMessage", "windows_core_exited"}}),
         "error:windows_core_exited", "failed"},
        {status("error", {{"windowsDiagnosticGeneration", generation()},
                          {"shutdownPhase", "failed"},
                          {"errorMessage", "windows_core_missing"}}),
         "error:windows_core_exited", "failed"},
    };
    for (const auto& step : steps) {
        push(step.event);
        EXPECT_EQ(shown(), step.shown);
        EXPECT_EQ(phaseShown(published()), step.phase);
        EXPECT_FALSE(published()->isRecovering);
    }
    // Frozen: the power button starts nothing and no observation begins again.
    start(notifier->toggle());
    advance(10s);
    EXPECT_EQ(calls("connect").size(), connects);
    EXPECT_EQ(source->leases.size(), 1u);
    EXPECT_EQ(comparisonLeaseRequests, leaseRequests);
}

TEST_F(VpnWindowsObservationTest, AShownFailureOfTheAttemptOutlastsItsLaterStops) {
    build("tun");
    push(status("error", {{"windowsDiagnosticGeneration", generation()},
                          {"errorMessage", "windows_core_exited"}}));
    EXPECT_EQ(shown(), "error:windows_core_exited");
    for (const char* later : {"disconnecting", "disconnected", "error"}) {
        push(status(later, {{"windowsDiagnosticGeneration", generation()}}));
        EXPECT_EQ(shown(), "error:windows_core_exited") << later;
    }
    // A new attempt forgets it.
    connectTun();
    EXPECT_EQ(published()->state, VpnState::connected);
    start(notifier->disconnect());
    settle();
    EXPECT_EQ(published()->state, VpnState::disconnected);
}

TEST_F(VpnWindowsObservationTest, TheShutdownRetryShowsItsPhases) {
    build("tun");
    answer("requestShutdown", Reply::error("E_FAIL").after(1s));
    start(notifier->requestShutdown());
    settle();
    EXPECT_EQ(phaseShown(published()), "running");
    ASSERT_EQ(calls("requestShutdown").size(), 1u);
    EXPECT_TRUE(calls("requestShutdown")[0].args->contains("windowsDiagnosticGeneration"));
    advance(1s);
    EXPECT_EQ(phaseShown(published()), "failed");
    EXPECT_EQ(shown(), "disconnected:windows_connection_failed");
}

// What a failed connect publishes: under the Windows identity only the codes its screens map to a
// reason and a solution; under the macOS identity the failure's own text, which no screen shows.
TEST_F(VpnWindowsObservationTest, AFailedConnectPublishesTheSafeWindowsCode) {
    enum class Case {
        refusedPermission,
        allowListedCode,
        connectTimeout,
        firstStatusRead,
        stickyCode,
        startupCheckError
    };
    struct Row {
        const char* name;
        Case which;
        std::string windows;
        std::string macOS;
    };
    const Row rows[] = {
        {"refused permission", Case::refusedPermission, "error:windows_connection_failed",
         "error:permission_denied"},
        {"an allow-listed native code", Case::allowListedCode, "error:windows_core_missing",
         "error:PlatformException(windows_core_missing, null, null)"},
        {"a connect time-out", Case::connectTimeout, "error:windows_connection_failed",
         "error:timeout"},
        {"a failed first status read", Case::firstStatusRead, "error:windows_connection_failed",
         "none"},
        {"a sticky code held from an earlier status", Case::stickyCode,
         "error:windows_core_missing", "error:PlatformException(E_FAIL, null, null)"},
        {"an error of the check of a tunnel found running", Case::startupCheckError,
         "error:windows_connection_failed", "error:E_FAIL"},
    };
    for (const Row& row : rows) {
        for (bool windows : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (windows ? " (windows)" : " (macos)"));
            windowsIdentity = windows;
            again();
            switch (row.which) {
                case Case::refusedPermission:
                    answer("prepare", Reply::value(false));
                    break;
                case Case::allowListedCode:
                    answer("connect", Reply::error("windows_core_missing"));
                    break;
                case Case::connectTimeout:
                    answer("connect", Reply::never());
                    break;
                case Case::firstStatusRead:
                    answer("getStatus", Reply::error("E_FAIL"));
                    break;
                case Case::stickyCode:
                    // The native side reports the attempt's failure, then the connect fails.
                    answer("connect", Reply::error("E_FAIL").after(1s));
                    break;
                case Case::startupCheckError: {
                    // A tunnel runs at start; every later status read fails.
                    auto reads = std::make_shared<int>(0);
                    answer("getStatus", [this, reads](const FakeNativeHost::Call&) {
                        if ((*reads)++ == 0) return Reply::value(windowsStatus("connected"));
                        return Reply::error("E_FAIL");
                    });
                    break;
                }
            }
            build("tun");
            advance(30s);  // the first read's retries
            if (row.which != Case::firstStatusRead && row.which != Case::startupCheckError) {
                start(notifier->toggle());
                settle();
                if (row.which == Case::stickyCode) {
                    push(status("error", {{"windowsDiagnosticGeneration", generation()},
                                          {"errorMessage", "windows_core_missing"}}));
                }
                advance(40s);
            }
            EXPECT_EQ(shown(), windows ? row.windows : row.macOS);
        }
    }
}

// ------------------------------------------------------------------ the macOS identity

class VpnMacObservationTest : public VpnWindowsObservationTest {
public:
    void SetUp() override {
        VpnNotifierTest::SetUp();
        windowsIdentity = false;
    }
};

TEST_F(VpnMacObservationTest, NoWindowsObservationStartsUnderThisIdentity) {
    for (const char* mode : {"tun", "proxy"}) {
        SCOPED_TRACE(mode);
        harmlessProbes();
        build(mode);
        nativeStatuses({status("connected")});
        start(notifier->toggle());
        advance(2s);
        ASSERT_EQ(shown(), "connected");
        advance(10s);
        // No address observation, no DNS probe, no comparison lease, no comparison records.
        EXPECT_TRUE(calls("setTunAddressObservation").empty());
        EXPECT_TRUE(resolver->pending.empty());
        EXPECT_EQ(comparisonLeaseRequests, 0);
        for (const auto& [kind, data] : records) {
            const std::string stage = data.value("stage", "");
            EXPECT_NE(stage, "diagnostic_dns_https_compare.run");
            EXPECT_NE(stage, "diagnostic_https.run");
        }
        if (auto l = lease()) {
            EXPECT_TRUE(l->stage("diagnostic_readiness.gate").empty());
            EXPECT_TRUE(l->stage("diagnostic_tun_dns").empty());
        }
        // A shutdown status does not freeze it, and the shutdown retry does nothing.
        push(status("disconnecting", {{"shutdownPhase", "running"}}));
        start(notifier->requestShutdown());
        advance(1s);
        EXPECT_TRUE(calls("requestShutdown").empty());
        EXPECT_EQ(phaseShown(published()), "running");
        EXPECT_EQ(shown(), "disconnecting");
        restart();
    }
}

}  // namespace
}  // namespace zorv::vpn::notifier_test
