/*
 * Runs the anti-phishing providers against a scripted native side, a fake list host, in-memory
 * preferences and a manual clock, then checks the files in the store, the preferences and the
 * recorded calls. All tests but the one for own hosts build an AntiPhishingWorld, adjust its
 * replies, and either hold the synchronisation alive or call the enable and disable flows
 * directly. Store work is queued and native replies may come late, so tests call settle() before
 * they look at what synchronisation left behind. The world's container, host, clock and directory
 * are shared by everything inside one test.
 */
#include "client/features/anti_phishing/anti_phishing_settings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "client/features/developer_mode/app_platform.h"
#include "client/features/developer_mode/developer_mode_provider.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/shared/api/api_client.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/clock.h"
#include "platform/async/run_task.h"
#include "platform/providers/providers.h"
#include "tests/support/fake_native_host.h"
#include "tests/support/storage_memory_preferences.h"

namespace zorv::anti_phishing {
namespace {

using namespace std::chrono_literals;
using developer::AppPlatform;
using testing::FakeNativeHost;
using Reply = FakeNativeHost::Reply;
using Authorization = vpn::ControlErrorNotificationAuthorization;

// Served by the fake host and also planted as an already installed list. Tests compare the stored
// file with it byte for byte, so a download must be stored unchanged.
constexpr char kValidWhitelist[] =
    R"({"format":"whitelist-v1","version":"2024-05-01","generated_at":"2024-05-01T00:00:00Z",)"
    R"("domains":["example.com"],"age_exempt_suffixes":[]})";
// Compared as exact text, so key order and spacing count. The host name is the one the world puts
// in place of the real own-hosts list.
constexpr char kOnConfig[] =
    R"({"version":1,"enabled":true,"ownHosts":["own.example"],"idnAlerts":true})";
// Switching off empties ownHosts as well as clearing "enabled", while the IDN setting keeps its
// value.
constexpr char kOffConfig[] = R"({"version":1,"enabled":false,"ownHosts":[],"idnAlerts":true})";

template <typename T>
T run(QCoro::Task<T> task) {
    // Waits for the task with a limit of 10 s of real time, not of the manual clock. A CodedError
    // thrown inside the task comes out here, which several tests catch.
    return async::runTask(std::move(task), 10s);
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A marker instead of empty bytes, so that a test can tell a removed file from an empty one.
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    // The world names the store directory without creating it, so a test that plants a file has to
    // make the path first.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The identity a world runs under.
struct Identity {
    // The defaults describe a device on which the feature is available, so AntiPhishingWorld({})
    // is the ordinary case and a test spells out only what differs.
    AppPlatform platform = AppPlatform::ios;
    // std::nullopt stands for no known iOS version, which does not count as new enough.
    std::optional<int> iosMajor = 17;
    bool developerMode = true;
};

// The providers of the anti-phishing settings over a scripted native side (store directory,
// reload, notification authorisation), a fake list host, in-memory preferences and a temporary
// data directory, on a manual wall clock.
class AntiPhishingWorld {
public:
    explicit AntiPhishingWorld(Identity identity, bool realOwnHosts = false) {
        EXPECT_TRUE(temp_.isValid());
        // Only the data root is created. The "guard" directory inside it stays absent, so whatever
        // appears there was made by the code under test or by the test itself.
        root = temp_.path() + QStringLiteral("/data");
        QDir().mkpath(root);
        dir = root + QStringLiteral("/guard");
        if (identity.developerMode) {
            preferences->setBool(QString::fromLatin1(developer::kDeveloperModePreference), true);
        }
        host.on(vpn::kVpnBridgeChannel, kAntiPhishingDirectoryMethod,
                [this](const FakeNativeHost::Call& call) {
                    // One entry per directory call, in order. Missing arguments or a missing
                    // "create" key count as false.
                    creates.push_back(call.args && call.args->value("create", false));
                    // The override is read when the call arrives, so a test can change
                    // directoryReply between two calls without registering a new handler.
                    Reply reply = Reply::value(directoryReply ? json::Value(*directoryReply)
                                                              : json::Value(dir.toStdString()));
                    // Each call uses up the first delay left, and calls after the last one are
                    // answered at once. With delays of 5 s and 4 s, two calls made together are
                    // answered in reverse order.
                    if (!directoryDelays.empty()) {
                        reply = reply.after(directoryDelays.front());
                        directoryDelays.erase(directoryDelays.begin());
                    }
                    return reply;
                });
        host.on(vpn::kVpnBridgeChannel, kAntiPhishingReloadMethod, Reply::value(nullptr));
        // By default all three authorisation calls answer "ready"; a test replaces single answers
        // by registering the method again.
        authorize("ready");

        std::vector<providers::Override> overrides;
        overrides.push_back(developer::appPlatformProvider.overrideWithValue(identity.platform));
        overrides.push_back(vpn::iosMajorVersionProvider.overrideWithValue(identity.iosMajor));
        overrides.push_back(shared::preferencesProvider.overrideWithValue(
            std::static_pointer_cast<storage::Preferences>(preferences)));
        overrides.push_back(
            antiPhishingNativeProvider.overrideWithValue(antiPhishingChannelInvoker(host)));
        overrides.push_back(antiPhishingDataRootProvider.overrideWithValue(root));
        overrides.push_back(antiPhishingClockProvider.overrideWithValue(
            std::static_pointer_cast<async::Clock>(clock)));
        overrides.push_back(
            blocklistFetchProvider.overrideWithValue([this](QString url, std::int64_t maxBytes) {
                return fetch(std::move(url), maxBytes);
            }));
        // Without this override the names would be gathered from the server catalogue and the
        // account service, and the config could not be compared with a fixed text.
        if (!realOwnHosts) {
            overrides.push_back(antiPhishingOwnHostsProvider.overrideWithValue({"own.example"}));
        }
        // Built last, because it takes the finished list of overrides.
        container = std::make_unique<providers::ProviderContainer>(std::move(overrides));
    }

    ~AntiPhishingWorld() {
        // The order matters: first the synchronisation is let go, then queued work runs out while
        // the host, clock and directory still exist, and only then does the container go. The
        // handlers capture this object, so none may run after it.
        alive = {};
        settle();
        container.reset();
    }

    // Answers every authorisation call with `word` (a text, or anything else).
    void authorize(json::Value word) {
        for (const char* method : {vpn::kGetControlErrorNotificationAuthorization,
                                   vpn::kRequestControlErrorNotificationAuthorization,
                                   vpn::kOpenControlErrorNotificationSettings}) {
            host.on(vpn::kVpnBridgeChannel, method, Reply::value(word));
        }
    }

    // The list host: paths served with these bodies; the others fail like a lost network.
    QCoro::Task<QByteArray> fetch(QString url, std::int64_t) {
        // Only the path is matched, so the server part of the address plays no role. The request
        // is recorded before the lookup, which means failed downloads show up in the list too.
        const std::string path = QUrl(url).path().toStdString();
        fetched.push_back(path);
        const auto found = lists.find(path);
        if (found == lists.end()) throw CodedError("connection_error");
        QByteArray body = found->second;  // a copy: co_return would move the map's own
        co_return body;
    }
    void serveLists() {
        lists[kWhitelistPath] = kValidWhitelist;
        // The manifest announces one entry and carries the hash of exactly these eight bytes.
        // Changing the data means the hash has to be computed anew, as is done here.
        const QByteArray data(8, 'd');
        lists[kBlocklistManifestPath] =
            R"({"version":"1","count":1,"sha256":")" + sha256Hex(data).toUtf8() + "\"}";
        lists[kBlocklistDataPath] = data;
    }

    // The returned subscription is what keeps the synchronisation in use. Without this call a test
    // sees only what the enable and disable flows do themselves.
    void keepSyncAlive() { alive = keepAntiPhishingSyncAlive(*container); }

    // Lets every queued piece of work end, moving the clock for delayed native replies.
    void settle() {
        auto queue = container->read(antiPhishingWorkQueueProvider);
        // Each round moves the clock by 1 s and runs the event loop, so a reply delayed by 5 s
        // needs about five rounds. The clock stands still once nothing is pending, and the cap of
        // 200 rounds turns work that never ends into a failed check instead of a hang.
        for (int i = 0; i < 200 && (queue->pending() > 0 || host.waitingCalls() > 0); ++i) {
            clock->advance(1s);
            QCoreApplication::processEvents();
        }
        // Runs even when nothing was pending, to deliver events already posted, including those
        // from the last round.
        QCoreApplication::processEvents();
    }

    std::shared_ptr<AntiPhishingSwitchNotifier> switchNotifier() {
        return container->notifier(antiPhishingSwitchProvider);
    }
    std::optional<bool> switchValue() {
        const auto value = container->read(antiPhishingSwitchProvider);
        // Gives std::nullopt while the switch has no value yet, so a comparison with false fails
        // for a switch that has not loaded.
        return value.valueOrNull() ? std::optional<bool>(*value.valueOrNull()) : std::nullopt;
    }
    QByteArray storeFile(const char* name) const {
        return readAll(dir + QLatin1Char('/') + QLatin1String(name));
    }
    std::vector<std::string> nativeMethods() const {
        std::vector<std::string> methods;
        for (const auto& call : host.calls()) methods.push_back(call.method);
        return methods;
    }
    std::size_t callsOf(const char* method) const {
        std::size_t count = 0;
        for (const auto& call : host.calls()) count += call.method == method ? 1 : 0;
        return count;
    }

    QTemporaryDir temp_;
    QString root;
    QString dir;
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    // Initialised from *clock, so the clock has to stay declared above it: members are built in
    // declaration order.
    FakeNativeHost host{*clock};
    std::shared_ptr<testing::MemoryPreferences> preferences =
        std::make_shared<testing::MemoryPreferences>();
    std::unique_ptr<providers::ProviderContainer> container;
    providers::Subscription alive;
    std::optional<std::string> directoryReply;  // replaces the directory's path in the reply
    std::vector<std::chrono::seconds> directoryDelays;
    std::vector<bool> creates;
    std::map<std::string, QByteArray> lists;
    std::vector<std::string> fetched;
};

struct ScriptedAuthorization {
    // A plain static coroutine, so the lambdas that use it only pass its task on and keep no
    // captured state in a coroutine frame.
    static QCoro::Task<Authorization> ready() { co_return Authorization::ready; }
};

// Prompts that answer as told and record which were shown.
struct ScriptedPrompts {
    bool request = true;
    bool settings = true;
    std::vector<std::string> shown;

    // The answer is passed by value and so copied into the coroutine's frame; the task does not
    // depend on the lambda that started it.
    static QCoro::Task<bool> answer(bool value) { co_return value; }
    AntiPhishingPermissionPrompts prompts() {
        // The order is fixed by position: request, settings, unavailable. The lambdas hold a
        // pointer to this object, which therefore has to outlive the flow that uses them.
        return {[this] {
                    shown.push_back("request");
                    return answer(request);
                },
                [this] {
                    shown.push_back("settings");
                    return answer(settings);
                },
                [this] {
                    shown.push_back("unavailable");
                    return answer(true);
                }};
    }
};

std::string enableOutcome(AntiPhishingWorld& world, ScriptedPrompts& prompts) {
    try {
        // Results and error codes are folded into one string, so a table can expect "enabled" and
        // "preferences_write_failed" in the same way. Exceptions that are not a CodedError pass
        // through and fail the test.
        return memberName(run(enableAntiPhishing(*world.container, prompts.prompts())));
    } catch (const CodedError& error) {
        return error.code();
    }
}

// --- availability -----------------------------------------------------------------------

TEST(AntiPhishingAvailabilityTest, NeedsIosSeventeenAndTheExperimentalFeature) {
    // Three conditions have to hold together: the platform is iOS, the major version is at least
    // 17, and developer mode is on. The row with 26 shows that 17 is a minimum and not an exact
    // match.
    const struct {
        Identity identity;
        bool available;
    } cases[] = {
        {{AppPlatform::ios, 17, true}, true},      {{AppPlatform::ios, 26, true}, true},
        {{AppPlatform::ios, 16, true}, false},     {{AppPlatform::ios, std::nullopt, true}, false},
        {{AppPlatform::ios, 17, false}, false},    {{AppPlatform::macos, 17, true}, false},
        {{AppPlatform::android, 17, true}, false},
    };
    for (const auto& c : cases) {
        AntiPhishingWorld world(c.identity);
        // Availability is read synchronously below, so the developer mode and the switch are
        // loaded first; otherwise the check could see values still loading.
        run(world.container->future(developer::developerModeProvider));
        run(world.container->future(antiPhishingSwitchProvider));
        EXPECT_EQ(world.container->read(antiPhishingAvailableProvider), c.available)
            << developer::label(c.identity.platform).toStdString() << " "
            << c.identity.iosMajor.value_or(0) << " " << c.identity.developerMode;
        // Nothing has switched the feature on, so the settled state is false in every row, also
        // where the feature is available.
        EXPECT_EQ(world.container->read(antiPhishingSettledProvider), std::optional<bool>(false));
    }
}

TEST(AntiPhishingOwnHostsTest, CollectsNamesOfTheCatalogAndTheAccountService) {
    class Catalog final : public subscription::SubscriptionNotifier {
    protected:
        // Stands in for the real catalogue with a fixed set of nodes, so nothing is downloaded.
        QCoro::Task<subscription::SubscriptionState> build(providers::Ref) override {
            const auto node = [](std::string address) {
                subscription::ProxyNode::Fields fields;
                fields.protocol = subscription::ProxyProtocol::vless;
                fields.label = address;
                fields.address = std::move(address);
                fields.port = 443;
                return std::make_shared<const subscription::ProxyNode>(fields);
            };
            auto state = subscription::SubscriptionState::empty();
            // Of these six nodes one name survives. The padded, mixed-case name and its lower-case
            // twin become a single "node.example.com"; the two IP addresses, the empty address and
            // the secure DNS pseudo node add nothing.
            state.nodes = std::make_shared<const std::vector<subscription::ProxyNodePtr>>(
                std::vector<subscription::ProxyNodePtr>{
                    node(" Node.Example.COM "), node("192.0.2.1"), node("2001:db8::1"),
                    node("node.example.com"), node(""), subscription::secureDnsPseudoNode()});
            co_return state;
        }
    };
    api::ApiClient client;
    // Only the host name may come through, in lower case: scheme, port 8443 and path are dropped.
    client.setBaseUrl("https://Account.Example.NET:8443/v1");
    std::vector<providers::Override> overrides;
    overrides.push_back(subscription::subscriptionNotifierProvider.overrideWith(
        [] { return std::make_shared<Catalog>(); }));
    overrides.push_back(api::apiClientProvider.overrideWithValue(&client));
    providers::ProviderContainer container(std::move(overrides));
    // The catalogue loads asynchronously, so it is awaited before the host list is read; an
    // earlier read could miss the node names.
    run(container.future(subscription::subscriptionNotifierProvider));
    // The list is sorted. The two zorv.example names come from neither the nodes nor the base
    // address given here; the code under test adds them itself.
    EXPECT_EQ(container.read(antiPhishingOwnHostsProvider),
              (QStringList{"account.example.net", "api.zorv.example", "api6.zorv.example",
                           "node.example.com"}));
}

// --- the store opener -----------------------------------------------------------------------

TEST(AntiPhishingStoreOpenerTest, OpensOnlyAnAcceptableDirectoryTheNativeSideNames) {
    AntiPhishingWorld world({});
    const struct {
        // The refused replies are a relative path, an absolute path outside the data root, and an
        // empty string. Only the directory beneath the root opens.
        std::optional<std::string> reply;  // none: the world's directory
        bool opened;
    } cases[] = {
        {std::nullopt, true},
        {"relative/guard", false},
        {"/etc", false},
        {"", false},
    };
    for (const auto& c : cases) {
        world.directoryReply = c.reply;
        const auto opener = world.container->read(antiPhishingStoreOpenerProvider);
        ASSERT_TRUE(opener);
        EXPECT_EQ(run((*opener)(true)).has_value(), c.opened) << c.reply.value_or("<dir>");
    }
    // Replaces the world's handler, so from here on replies are a plain null and then an error.
    // Both must end as "no store" rather than as an exception.
    world.host.on(vpn::kVpnBridgeChannel, kAntiPhishingDirectoryMethod, Reply::value(nullptr));
    EXPECT_FALSE(run((*world.container->read(antiPhishingStoreOpenerProvider))(false)));
    world.host.on(vpn::kVpnBridgeChannel, kAntiPhishingDirectoryMethod, Reply::error("denied"));
    EXPECT_FALSE(run(world.container->future(antiPhishingStoreProvider)));
    // Only the four calls of the loop went through the recording handler. The two later calls were
    // answered by its replacements but still count at the host, which makes six.
    EXPECT_EQ(world.creates, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(world.callsOf(kAntiPhishingDirectoryMethod), 6u);
}

// --- synchronisation ----------------------------------------------------------------------

TEST(AntiPhishingSyncTest, SwitchedOnWritesTheConfigReloadsAndChecksTheListsOncePerDay) {
    AntiPhishingWorld world({});
    world.serveLists();
    // Set before the synchronisation starts, so its first run already finds the switch on.
    world.preferences->setBool(QString::fromLatin1(kAntiPhishingEnabledPreference), true);
    world.keepSyncAlive();
    world.settle();
    EXPECT_EQ(world.storeFile(kConfigFile), kOnConfig);
    EXPECT_EQ(world.storeFile(kWhitelistFile), kValidWhitelist);
    EXPECT_EQ(world.creates, std::vector<bool>{true});
    // Exact equality is possible because settle() stops moving the clock as soon as no work is
    // left.
    EXPECT_EQ(world.preferences->getInt(QString::fromLatin1(kBlocklistCheckedAtPreference)),
              world.clock->wallNowMs());

    // The IDN switch rewrites the config; the day's check is done already.
    const auto fetches = world.fetched.size();
    run(world.container->notifier(antiPhishingIdnAlertsProvider)->set(false));
    world.settle();
    EXPECT_EQ(world.storeFile(kConfigFile),
              R"({"version":1,"enabled":true,"ownHosts":["own.example"],"idnAlerts":false})");
    EXPECT_EQ(world.fetched.size(), fetches);
    EXPECT_GE(world.callsOf(kAntiPhishingReloadMethod), 2u);
}

TEST(AntiPhishingSyncTest, SwitchedOffClearsOnlyAStoreWhoseConfigSaysEnabled) {
    AntiPhishingWorld world({});
    // Plants a store left switched on while the preference is off, which is the one situation the
    // clean-up has to act on.
    writeFile(world.dir + QStringLiteral("/config.json"), kOnConfig);
    writeFile(world.dir + QStringLiteral("/user-whitelist.json"), "{}");
    world.keepSyncAlive();
    world.settle();
    EXPECT_EQ(world.storeFile(kConfigFile), kOffConfig);
    EXPECT_EQ(world.storeFile(kUserWhitelistFile), "<missing>");
    // The directory is asked for without leave to create it: a switched-off feature must not bring
    // a store into being.
    EXPECT_EQ(world.creates, std::vector<bool>{false});
    EXPECT_EQ(world.callsOf(kAntiPhishingReloadMethod), 1u);

    // A second run finds the config off and leaves everything alone.
    writeFile(world.dir + QStringLiteral("/user-whitelist.json"), "{}");
    // Forces another run although no setting has changed.
    world.container->invalidate(antiPhishingSyncProvider);
    world.settle();
    // The second run did ask for the directory, so the untouched file below shows a decision based
    // on the config and not a run that never happened.
    EXPECT_EQ(world.creates.size(), 2u);
    EXPECT_EQ(world.storeFile(kUserWhitelistFile), "{}");
    EXPECT_EQ(world.callsOf(kAntiPhishingReloadMethod), 1u);
}

TEST(AntiPhishingSyncTest, QuickTogglesEndInTheStateTheSwitchShows) {
    // Each sequence of switch values is set without waiting in between, while the native side
    // answers the store's directory late, the earliest calls latest.
    const std::vector<std::vector<bool>> sequences = {
        {true, false},
        {true, false, true},
        {true, false, true, false},
        {true, false, true, false, true},
    };
    for (const auto& sequence : sequences) {
        AntiPhishingWorld world({});
        world.keepSyncAlive();
        // The first run asks for the directory too. Letting it finish here keeps it from using up
        // one of the delays set next.
        world.settle();
        // Calls made together would be answered in reverse: the first after 5 s, the second after
        // 4 s. Were the work not kept in order, an old "on" could be written after the newer
        // "off".
        world.directoryDelays = {5s, 4s, 3s, 2s, 1s};
        for (bool value : sequence) {
            auto setting = world.switchNotifier()->set(value);
            run(std::move(setting));
        }
        world.settle();
        const bool last = sequence.back();
        // The shown value and the file are both compared with the last element, since either could
        // be left behind by an earlier toggle. The sequences end in off, on, off and on.
        EXPECT_EQ(world.switchValue(), last);
        EXPECT_EQ(world.storeFile(kConfigFile), last ? kOnConfig : kOffConfig) << sequence.size();
    }
}

// --- switching on and off -----------------------------------------------------------------

TEST(AntiPhishingEnableTest, PermissionFlowGivesTheResultAndAsksOnlyWhatItNeeds) {
    // Each row gives the native answer to the first look, the answer to a request, what the user
    // replies to the two prompts, then the expected result, prompts and native calls. A null
    // afterRequest marks rows where no request may be made.
    const struct {
        json::Value read;
        json::Value afterRequest;
        bool acceptRequest;
        bool acceptSettings;
        std::string result;
        std::vector<std::string> shown;
        std::vector<std::string> calls;
    } cases[] = {
        {"not_determined",
         "ready",
         false,
         true,
         "declined",
         {"request"},
         {"getControlErrorNotificationAuthorization"}},
        {"not_determined",
         "settings_required",
         true,
         true,
         "denied",
         {"request"},
         {"getControlErrorNotificationAuthorization",
          "requestControlErrorNotificationAuthorization"}},
        {"settings_required",
         nullptr,
         true,
         true,
         "settingsRequired",
         {"settings"},
         {"getControlErrorNotificationAuthorization", "openControlErrorNotificationSettings"}},
        {"settings_required",
         nullptr,
         true,
         false,
         "settingsRequired",
         {"settings"},
         {"getControlErrorNotificationAuthorization"}},
        {"unsupported",
         nullptr,
         true,
         true,
         "unavailable",
         {"unavailable"},
         {"getControlErrorNotificationAuthorization"}},
        {"something new",
         nullptr,
         true,
         true,
         "unavailable",
         {"unavailable"},
         {"getControlErrorNotificationAuthorization"}},
    };
    for (const auto& c : cases) {
        AntiPhishingWorld world({});
        // Only the read and request answers are replaced. Opening the settings still answers
        // "ready", yet the result stays "settingsRequired", so the flow does not switch on
        // straight after a visit to the settings.
        world.host.on(vpn::kVpnBridgeChannel, vpn::kGetControlErrorNotificationAuthorization,
                      Reply::value(c.read));
        world.host.on(vpn::kVpnBridgeChannel, vpn::kRequestControlErrorNotificationAuthorization,
                      Reply::value(c.afterRequest));
        ScriptedPrompts prompts{c.acceptRequest, c.acceptSettings, {}};
        EXPECT_EQ(enableOutcome(world, prompts), c.result) << c.read.dump();
        EXPECT_EQ(prompts.shown, c.shown) << c.read.dump();
        // The full list of calls is compared. A user who declines the app's own prompt must not
        // cause the system request, and no row may reach the store directory or a reload.
        EXPECT_EQ(world.nativeMethods(), c.calls) << c.read.dump();
        // None of these outcomes may leave the switch on.
        EXPECT_EQ(world.switchValue(), false);
    }
}

TEST(AntiPhishingEnableTest, ReadyDownloadsSwitchesOnAndStoresTheCheckTime) {
    AntiPhishingWorld world({});
    world.serveLists();
    world.keepSyncAlive();
    world.settle();
    // Only the first look says "not_determined"; the request still answers "ready" from the
    // world's default, so the flow passes through the prompt and then goes on.
    world.host.on(vpn::kVpnBridgeChannel, vpn::kGetControlErrorNotificationAuthorization,
                  Reply::value("not_determined"));
    ScriptedPrompts prompts;
    EXPECT_EQ(enableOutcome(world, prompts), "enabled");
    world.settle();
    EXPECT_EQ(world.switchValue(), true);
    EXPECT_EQ(world.preferences->getBool(QString::fromLatin1(kAntiPhishingEnabledPreference)),
              true);
    EXPECT_EQ(world.storeFile(kConfigFile), kOnConfig);
    EXPECT_EQ(world.storeFile(kWhitelistFile), kValidWhitelist);
    EXPECT_EQ(world.storeFile(kBlocklistDataFile), QByteArray(8, 'd'));
    EXPECT_EQ(world.preferences->getInt(QString::fromLatin1(kBlocklistCheckedAtPreference)),
              world.clock->wallNowMs());
    // The synchronisation that followed found the day's check done: each list came once.
    EXPECT_EQ(world.fetched, (std::vector<std::string>{kWhitelistPath, kBlocklistManifestPath,
                                                       kBlocklistDataPath, kWhitelistPath}));
    EXPECT_TRUE(run(world.container->future(antiPhishingStoreProvider)).has_value());
}

TEST(AntiPhishingEnableTest, WithoutNetworkItNeedsAnAllowListInTheStore) {
    // No lists are served, so each download fails with a connection error. An allow list already
    // in the store is enough to switch on; without one the flow ends in the download error and the
    // switch stays off.
    for (bool installed : {false, true}) {
        AntiPhishingWorld world({});
        if (installed) writeFile(world.dir + QStringLiteral("/whitelist.json"), kValidWhitelist);
        ScriptedPrompts prompts;
        EXPECT_EQ(enableOutcome(world, prompts),
                  installed ? "enabled" : "anti_phishing_whitelist_download_failed");
        EXPECT_EQ(world.switchValue(), installed);
        // The failed list check stores no time.
        EXPECT_EQ(world.preferences->getInt(QString::fromLatin1(kBlocklistCheckedAtPreference)),
                  std::nullopt);
    }
}

TEST(AntiPhishingEnableTest, AFailedSwitchWriteNeverShowsOn) {
    AntiPhishingWorld world({});
    world.serveLists();
    world.keepSyncAlive();
    world.settle();
    // Turned on only after the first synchronisation has settled, so the write that fails is the
    // one made by the enable flow.
    world.preferences->setFailWrites(true);
    ScriptedPrompts prompts;
    EXPECT_EQ(enableOutcome(world, prompts), "preferences_write_failed");
    world.settle();
    EXPECT_EQ(world.switchValue(), false);
    // Not compared with the off text, because a store that was never switched on may have no
    // config file at all.
    EXPECT_NE(world.storeFile(kConfigFile), kOnConfig);

    // Switching off with a failing store still shows off, clears and reloads, then reports.
    world.preferences->setFailWrites(false);
    // Stops the test on failure, as the steps below mean nothing unless the feature is really on.
    ASSERT_EQ(enableOutcome(world, prompts), "enabled");
    world.settle();
    // A planted file whose disappearance shows that switching off cleared the store and did not
    // just rewrite the config.
    writeFile(world.dir + QStringLiteral("/acknowledged.json"), "{}");
    world.preferences->setFailWrites(true);
    const auto reloads = world.callsOf(kAntiPhishingReloadMethod);
    try {
        run(disableAntiPhishing(*world.container));
        // Reached only if nothing was thrown. The try block is used in place of EXPECT_THROW so
        // that the error code can be checked as well.
        ADD_FAILURE() << "the failed write was not reported";
    } catch (const CodedError& error) {
        EXPECT_EQ(error.code(), "preferences_write_failed");
    }
    world.settle();
    EXPECT_EQ(world.switchValue(), false);
    EXPECT_EQ(world.storeFile(kConfigFile), kOffConfig);
    EXPECT_EQ(world.storeFile(kAcknowledgedFile), "<missing>");
    EXPECT_GT(world.callsOf(kAntiPhishingReloadMethod), reloads);

    // The IDN switch follows the same rule.
    auto idn = world.container->notifier(antiPhishingIdnAlertsProvider);
    run(world.container->future(antiPhishingIdnAlertsProvider));
    // Both writes fail, but with different effects: turning off shows at once despite the error,
    // while turning on leaves the shown value at false.
    EXPECT_THROW(run(idn->set(false)), CodedError);
    EXPECT_EQ(*world.container->read(antiPhishingIdnAlertsProvider).valueOrNull(), false);
    EXPECT_THROW(run(idn->set(true)), CodedError);
    EXPECT_EQ(*world.container->read(antiPhishingIdnAlertsProvider).valueOrNull(), false);
}

// --- this build's identity ----------------------------------------------------------------

TEST(AntiPhishingMacOsTest, EveryPartAnswersUnavailableWithoutChannelPreferenceOrFile) {
    // Developer mode is on, so the platform alone has to keep the feature unavailable.
    AntiPhishingWorld world({AppPlatform::macos, std::nullopt, true});
    world.serveLists();
    world.keepSyncAlive();
    world.settle();
    // The world's constructor has already stored the developer-mode preference, so later writes
    // are measured against this count and not against zero.
    const int writesBefore = world.preferences->writeCount();
    auto& container = *world.container;
    const auto permission = container.read(antiPhishingNotificationPermissionProvider);
    ScriptedPrompts prompts;

    // The answers are functions, run in table order by the loop further down. They share one world
    // and one set of prompts, so the checks after the loop cover all of them together.
    const struct {
        const char* what;
        std::function<std::string()> answer;
        std::string expected;
    } cases[] = {
        {"available",
         [&] { return std::string(container.read(antiPhishingAvailableProvider) ? "yes" : "no"); },
         "no"},
        {"effective",
         [&] { return std::string(container.read(antiPhishingEffectiveProvider) ? "yes" : "no"); },
         "no"},
        {"store opener",
         [&] {
             return std::string(container.read(antiPhishingStoreOpenerProvider) ? "some" : "none");
         },
         "none"},
        {"store",
         [&] {
             return std::string(run(container.future(antiPhishingStoreProvider)) ? "some" : "none");
         },
         "none"},
        {"read permission", [&] { return std::string(vpn::wireName(run(permission.read()))); },
         "unsupported"},
        {"request permission",
         [&] { return std::string(vpn::wireName(run(permission.request()))); }, "unsupported"},
        {"open settings",
         [&] { return std::string(vpn::wireName(run(permission.openSettings()))); }, "unsupported"},
        {"switch on", [&] { return enableOutcome(world, prompts); }, "unavailable"},
        {"switch off",
         [&] {
             run(disableAntiPhishing(container));
             // A switch without a loaded value would read as "on" here and fail the row.
             return std::string(world.switchValue() == false ? "off" : "on");
         },
         "off"},
        {"switch on, permission ready",
         [&] {
             // A second container whose permission is always ready, to get past the step that
             // stops the row before it. It shares the world's host, preferences and data root, so
             // a channel call, a stored preference or a file made through it would show up in the
             // checks at the end.
             providers::ProviderContainer ready(
                 {developer::appPlatformProvider.overrideWithValue(AppPlatform::macos),
                  shared::preferencesProvider.overrideWithValue(
                      std::static_pointer_cast<storage::Preferences>(world.preferences)),
                  antiPhishingNativeProvider.overrideWithValue(
                      antiPhishingChannelInvoker(world.host)),
                  antiPhishingDataRootProvider.overrideWithValue(world.root),
                  antiPhishingNotificationPermissionProvider.overrideWithValue(
                      {[] { return ScriptedAuthorization::ready(); },
                       [] { return ScriptedAuthorization::ready(); },
                       [] { return ScriptedAuthorization::ready(); }})});
             try {
                 return std::string(memberName(run(enableAntiPhishing(ready, prompts.prompts()))));
             } catch (const WhitelistDownloadException& error) {
                 return error.code();
             }
         },
         "anti_phishing_whitelist_download_failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.answer(), c.expected) << c.what;
    // Queued work gets the chance to run before the test claims that nothing happened.
    world.settle();

    // The single entry comes from the plain "switch on" row; with the permission ready, no prompt
    // is shown.
    EXPECT_EQ(prompts.shown, std::vector<std::string>{"unavailable"});
    EXPECT_TRUE(world.host.calls().empty());
    EXPECT_EQ(world.preferences->writeCount(), writesBefore);
    EXPECT_TRUE(world.fetched.empty());
    // Hidden entries are included, so a leftover dot file in the data root would be noticed too.
    EXPECT_TRUE(QDir(world.root).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

}  // namespace
}  // namespace zorv::anti_phishing
