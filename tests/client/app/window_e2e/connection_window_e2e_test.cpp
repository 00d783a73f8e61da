// The app's window over the real VPN world, driven as a person would: the disclosure, the demo
// account's sign-in, the server list with its latencies, a tap on a server, the power button
// through connecting to connected, a page fetched through the local SOCKS5 listener, a tap to
// disconnect; and, with another owner's proxy settings left on, the warning before the connect,
// whose "Cancel" keeps the app disconnected. Every step leaves a picture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>
#include <string>

#include "client/app/app_root.h"
#include "client/core/url_opener_provider.h"
#include "client/features/auth/pages/welcome_controller.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/widgets/mac_vpn_connection_warning.h"
#include "client/l10n/locale_provider.h"
#include "host/ui_driver.h"
#include "host/ui_walk.h"
#include "platform/channels/host_messenger.h"
#include "platform/channels/method_channel.h"
#include "tests/host/vpn/vpn_host_test_support.h"
#include "tests/support/acct_service_fixture.h"
#include "tests/support/demo_servers.h"
#include "tests/support/system_fake_url_opener.h"
#include "tests/support/vpn_world_fixture.h"

namespace zorv::testing {
namespace {

using namespace std::chrono_literals;

QCoro::Task<vpn::GeoRegion> globalRegion() {
    co_return vpn::GeoRegion::global;
}

// The language push to the native notifications has no native side here.
class SilentLocaleClient final : public vpn::ControlErrorNotificationLocaleClient {
public:
    QCoro::Task<bool> setLocale(QString) override { co_return false; }
};

// The app's channel to the in-process host, once the world has made it.
struct HostChannel {
    channels::HostMessenger* messenger = nullptr;
};

std::vector<providers::Override> screenSeams(std::shared_ptr<HostChannel> host) {
    std::vector<providers::Override> seams;
    // The warning asks the host over the bridge's channel, which here is the world's messenger.
    seams.push_back(vpn::macVpnExternalSettingsProvider.overrideWithValue(
        vpn::MacVpnExternalSettingsQuery([host]() -> QCoro::Task<std::optional<bool>> {
            if (host->messenger == nullptr) co_return std::nullopt;
            const channels::MethodChannel channel(vpn::kVpnBridgeChannel, *host->messenger);
            const channels::Value reply = co_await channel.invoke("hasExternalMacNetworkSettings");
            if (reply.is_boolean()) co_return reply.get<bool>();
            co_return std::nullopt;
        })));
    seams.push_back(auth::welcomeRegionDetectionProvider.overrideWithValue(
        auth::WelcomeRegionDetection{globalRegion, [] {
                                         return std::optional(vpn::GeoSource::freshProbe);
                                     }}));
    seams.push_back(core::urlOpenerProvider.overrideWithValue(
        std::static_pointer_cast<sys::UrlOpener>(std::make_shared<RecordingUrlOpener>())));
    seams.push_back(l10n::platformLocaleNameProvider.overrideWithValue(QStringLiteral("en-US")));
    seams.push_back(vpn::controlErrorNotificationLocaleClientProvider.overrideWithValue(
        std::static_pointer_cast<vpn::ControlErrorNotificationLocaleClient>(
            std::make_shared<SilentLocaleClient>())));
    return seams;
}

class ConnectionWindowE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the proxy-lease helper runs as root only";
        auto host = std::make_shared<HostChannel>();
        world_ = VpnWorldFixture::start(screenSeams(host));
        host->messenger = &world_->appMessenger();
        engine_ = std::make_unique<QQmlApplicationEngine>();
        ASSERT_TRUE(app::AppRoot::loadRootWindow(*engine_, world_->container()));
        window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().front());
        ASSERT_NE(window_, nullptr);
        window_->resize(420, 860);
    }

    void TearDown() override {
        if (engine_) waitUntil([] { return false; }, 100ms);
        engine_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        world_.reset();
    }

    host::WalkOptions walkOptions(const QString& folder) {
        host::WalkOptions options;
        options.screenshotDir = QDir(QStringLiteral(ZORV_E2E_SCREENSHOT_DIR)).filePath(folder);
        QDir(options.screenshotDir).removeRecursively();
        options.email = QString::fromStdString(world_->accounts().email());
        options.password = QString::fromStdString(world_->accounts().password());
        options.fetchUrl = QString::fromStdString(world_->servers().pageUrl());
        options.socksPort = kCoreSocksPort;
        return options;
    }

    std::vector<std::string> steps_;
    std::function<void(const QString&)> say = [this](const QString& line) {
        steps_.push_back(line.toStdString());
    };
    std::string stepsText() const {
        std::string text;
        for (const auto& step : steps_) text += step + "\n";
        return text;
    }

    std::unique_ptr<VpnWorldFixture> world_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
};

TEST_F(ConnectionWindowE2eTest, SignsInConnectsToAServerFetchesThroughItAndDisconnects) {
    // Nothing of anyone else's is switched on: the Wi-Fi service's own HTTP proxy goes off.
    world_->helper().world().network().editProxies(
        "WIFI-0001", [](nlohmann::ordered_json& proxies) { proxies["HTTPEnable"] = 0; });
    world_->clearPublications();
    const host::WalkOutcome outcome =
        runUntilDone(host::walkConnectAndBack(window_, walkOptions(QStringLiteral("connect")), say),
                     300s);
    EXPECT_TRUE(outcome.settingsVisited) << stepsText();
    ASSERT_TRUE(outcome.completed) << stepsText();
    EXPECT_TRUE(outcome.fetched) << stepsText();
    // Nobody else's proxy settings are on: no warning before the connect.
    EXPECT_FALSE(outcome.warned) << stepsText();

    // The button went through connecting to connected, and back to disconnected.
    const auto connecting = world_->firstPublication(
        [](const vpn::VpnStatus& status) { return status.state == vpn::VpnState::connecting; });
    const auto connected = world_->firstPublication(
        [](const vpn::VpnStatus& status) { return status.state == vpn::VpnState::connected; });
    ASSERT_TRUE(connecting.has_value()) << stepsText();
    ASSERT_TRUE(connected.has_value()) << stepsText();
    EXPECT_LT(connecting->at, connected->at);
    ASSERT_NE(world_->published(), nullptr);
    EXPECT_EQ(world_->published()->state, vpn::VpnState::disconnected);
    // The helper gave the system proxy settings back.
    EXPECT_FALSE(world_->helper().pointsAtListeners());
}

TEST_F(ConnectionWindowE2eTest, AnotherOwnersProxySettingsBringUpTheWarningAndCancelKeepsItOff) {
    const host::WalkOptions options = walkOptions(QStringLiteral("warning"));
    ASSERT_TRUE(runUntilDone(host::signInThroughWindow(window_, options, say), 120s)) << stepsText();

    // The world's Wi-Fi service carries an HTTP proxy of another owner, switched on.
    ASSERT_EQ(world_->helper().world().network().proxies("WIFI-0001").value_or(nlohmann::ordered_json())
                  .value("HTTPEnable", 0),
              1);

    host::UiDriver ui(window_);
    ASSERT_TRUE(ui.click(QStringLiteral("nav.servers")));
    ASSERT_NE(runUntilDone(ui.waitFor(QStringLiteral("vpn.server.0"), 30s), 40s), nullptr);
    world_->clearPublications();
    ASSERT_TRUE(ui.click(QStringLiteral("vpn.server.0")));

    ASSERT_NE(runUntilDone(ui.waitFor(QStringLiteral("mac.vpnWarning.cancel"), 20s), 30s), nullptr)
        << "the warning did not come up";
    ui.screenshot(QDir(options.screenshotDir).filePath(QStringLiteral("10-warning.png")));
    ASSERT_TRUE(ui.press(QStringLiteral("mac.vpnWarning.cancel")));
    ASSERT_TRUE(runUntilDone(
        host::UiDriver::waitUntil(
            [&] { return ui.find(QStringLiteral("mac.vpnWarning.cancel")) == nullptr; }, 10s),
        15s));
    // Give a connect that should not happen the time to show itself.
    waitUntil([] { return false; }, 2s);
    ui.screenshot(QDir(options.screenshotDir).filePath(QStringLiteral("11-cancelled.png")));
    EXPECT_FALSE(world_->firstPublication([](const vpn::VpnStatus& status) {
        return status.state == vpn::VpnState::connecting ||
               status.state == vpn::VpnState::connected;
    }));
    ASSERT_NE(world_->published(), nullptr);
    EXPECT_EQ(world_->published()->state, vpn::VpnState::disconnected);
}

}  // namespace
}  // namespace zorv::testing
