/*
 * Turns a stored on/off switch and its IDN companion into provider state, then brings an on-disk
 * store and the iOS native side into line with that state. Availability, the user's switch and the
 * loading states narrow to one settled value, which the sync provider watches in order to queue a
 * run that writes or clears the store. Switching on and off by hand goes through the same work
 * queue, so store changes do not overlap and land in queue order. Switching on settles the
 * permission prompts first and sets the switch only once an allow list is in the store.
 */
#include "client/features/anti_phishing/anti_phishing_settings.h"

#include <QHostAddress>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <exception>

#include "client/features/developer_mode/app_platform.h"
#include "client/features/developer_mode/developer_mode_provider.h"
#include "client/features/developer_mode/experimental_feature.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/shared/api/api_client.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"
#include "platform/storage/app_paths.h"

namespace zorv::anti_phishing {

namespace {

constexpr char kTag[] = "AntiPhishing";
constexpr char kPreferencesWriteFailed[] = "preferences_write_failed";

// Turns a throwing read into null, so callers have one case to handle: writeSwitch then reports a
// failed write, and a sync run gets a context without preferences.
std::shared_ptr<storage::Preferences> preferencesOf(const providers::Ref& ref) {
    try {
        return ref.read(shared::preferencesProvider);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Unlike writeSwitch, reading does not hide missing preferences: both a throwing read and a null
// result fail the task. The fallback covers only a key that has no stored value.
QCoro::Task<bool> readSwitch(providers::Ref ref, const char* key, bool fallback) {
    const auto preferences = ref.read(shared::preferencesProvider);
    if (!preferences) throw CodedError("preferences_unavailable");
    co_return preferences->getBool(QString::fromLatin1(key)).value_or(fallback);
}

// Stores and publishes a switch. Showing on always means saved on: a failed write of true
// publishes nothing; a failed write of false still publishes false, so the alerts stop now.
bool writeSwitch(const providers::Ref& ref, const char* key, bool value) {
    const auto preferences = preferencesOf(ref);
    return preferences && preferences->setBool(QString::fromLatin1(key), value);
}

bool isIpLiteral(const QString& host) {
    QString bare = host;
    // Brackets are removed before parsing because QHostAddress takes only the bare form:
    // "[2001:db8::1]" is tested as "2001:db8::1" and counts as an IP literal, while
    // "vpn.example.com" gives a null address and does not.
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']'))) {
        bare = bare.mid(1, bare.size() - 2);
    }
    return !QHostAddress(bare).isNull();
}

QString hostOf(const QString& url) {
    // An invalid URL gives an empty string, and so does one without a scheme, since QUrl reads
    // "example.com" as a path. The own-hosts loop drops empty entries, so callers need no check.
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() ? parsed.host() : QString();
}

QCoro::Task<vpn::ControlErrorNotificationAuthorization> askAuthorization(
    AntiPhishingNativeInvoker native, std::string method) {
    // An empty invoker is how the permission provider marks a platform without this permission. It
    // gets a different answer from a call that was made and failed, which ends as unavailable
    // below.
    if (!native) co_return vpn::ControlErrorNotificationAuthorization::unsupported;
    try {
        auto calling = native(std::move(method), std::nullopt);
        const json::Value reply = co_await std::move(calling);
        co_return vpn::parseControlErrorNotificationAuthorization(reply);
    } catch (...) {
        co_return vpn::ControlErrorNotificationAuthorization::unavailable;
    }
}

// What one synchronisation run works with, taken when it was queued.
struct SyncSnapshot {
    // False means known to be off, not still loading: the sync provider queues nothing until the
    // value has settled. The host list and the IDN flag are filled in only when this is true, and
    // only that branch of syncSteps uses them.
    bool settled = false;
    QStringList ownHosts;
    bool idnAlerts = true;
    AntiPhishingStoreOpener opener;
    BlocklistUpdateContext context;
};

QCoro::Task<void> syncSteps(SyncSnapshot snapshot) {
    // The settled value doubles as the create flag, so a run for a switched-off feature does not
    // ask for a store directory to be made just to clear it.
    auto opening = snapshot.opener(snapshot.settled);
    const std::optional<AntiPhishingStore> store = co_await std::move(opening);
    if (!store) co_return;
    if (!snapshot.settled) {
        auto reading = store->readConfig();
        const auto config = co_await std::move(reading);
        // Only a store whose config still says enabled is cleared. Without this test, each run
        // while switched off would clear the store again and send the native side another reload
        // request.
        if (config && config->enabled) {
            auto clearing = store->clear();
            co_await std::move(clearing);
            async::spawn(kTag, notifyAntiPhishingTunnel(snapshot.context.native));
        }
        co_return;
    }
    // The config is written before the reload request goes out, so the native side finds the new
    // values when it reloads. A failed write throws past both the request and the daily check, and
    // syncRun swallows it.
    auto writing =
        store->writeConfig(AntiPhishingConfig{true, snapshot.ownHosts, snapshot.idnAlerts});
    co_await std::move(writing);
    async::spawn(kTag, notifyAntiPhishingTunnel(snapshot.context.native));
    auto checking = checkBlocklistDaily(*store, snapshot.context);
    co_await std::move(checking);
}

QCoro::Task<void> syncRun(SyncSnapshot snapshot) {
    try {
        // The steps are awaited inside the try block so that failures during any later suspension
        // are caught too, not just those raised at the call.
        auto running = syncSteps(std::move(snapshot));
        co_await std::move(running);
    } catch (...) {
        // A failed run changes nothing the next run cannot mend; the daily check retries.
    }
}

QCoro::Task<void> queueSync(std::shared_ptr<AntiPhishingWorkQueue> queue, SyncSnapshot snapshot) {
    // The lambda is not a coroutine itself. It hands syncRun a copy of the snapshot, so the
    // running coroutine owns its data and does not depend on the closure. Holding the queue by
    // shared pointer keeps it alive for the whole run.
    auto running = queue->run([snapshot = std::move(snapshot)]() { return syncRun(snapshot); });
    co_await std::move(running);
}

// Steps 3 to 6 of switching on, run on the work queue.
QCoro::Task<void> enableSteps(providers::ProviderContainer* container,
                              std::optional<AntiPhishingStoreOpener> opener,
                              BlocklistUpdateContext context,
                              std::shared_ptr<AntiPhishingSwitchNotifier> switchNotifier) {
    if (!opener) throw WhitelistDownloadException();
    auto opening = (*opener)(true);
    const std::optional<AntiPhishingStore> store = co_await std::move(opening);
    if (!store) throw WhitelistDownloadException();

    auto downloading = updatePublishedWhitelist(*store, context);
    const BlocklistUpdateResult whitelist = co_await std::move(downloading);
    // A failed download is tolerated when an earlier allow list is still installed. With neither,
    // the step fails here, before the switch is touched, so the alerts are never shown on without
    // an allow list.
    if (whitelist == BlocklistUpdateResult::failed) {
        auto reading = store->readPublishedWhitelist();
        const auto installed = co_await std::move(reading);
        if (!installed) throw WhitelistDownloadException();
    }

    // Publishing true can make the sync provider queue a run of its own. That run waits behind
    // this step, and because it is spawned and not awaited, the two cannot block each other. If
    // the write fails, the exception skips the notification and the list update.
    auto switching = switchNotifier->set(true);
    co_await std::move(switching);
    auto notifying = notifyAntiPhishingTunnel(context.native);
    co_await std::move(notifying);
    // The store provider opens with create false, so it may already hold "none" from before the
    // directory existed. Invalidating it makes readers open the store again.
    container->invalidate(antiPhishingStoreProvider);

    auto updating = updateBlocklistAndNotify(*store, context);
    const BlocklistUpdateResult lists = co_await std::move(updating);
    // A failed update does not undo the switch and does not fail the step; it only leaves the
    // check time unwritten, so the failure is not recorded as a completed check.
    if (lists != BlocklistUpdateResult::failed && context.preferences) {
        const auto clock = context.clock ? context.clock : async::Clock::system();
        context.preferences->setInt(QString::fromLatin1(kBlocklistCheckedAtPreference),
                                    clock->wallNowMs());
    }
}

QCoro::Task<void> disableSteps(std::optional<AntiPhishingStoreOpener> opener,
                               AntiPhishingNativeInvoker native,
                               std::shared_ptr<AntiPhishingSwitchNotifier> switchNotifier) {
    // The failure is held back so that the store is still cleared and the reload still requested
    // after a failed write. It also has to leave the handler this way because co_await is not
    // allowed inside a catch block.
    std::exception_ptr switchFailure;
    try {
        auto switching = switchNotifier->set(false);
        co_await std::move(switching);
    } catch (...) {
        switchFailure = std::current_exception();
    }
    // Without an opener (every identity but iOS) there is no store and no native check.
    if (opener) {
        auto opening = (*opener)(false);
        const std::optional<AntiPhishingStore> store = co_await std::move(opening);
        if (store) {
            auto clearing = store->clear();
            co_await std::move(clearing);
        }
        async::spawn(kTag, notifyAntiPhishingTunnel(std::move(native)));
    }
    if (switchFailure) std::rethrow_exception(switchFailure);
}

}  // namespace

const char* memberName(AntiPhishingEnableResult result) {
    switch (result) {
        case AntiPhishingEnableResult::declined:
            return "declined";
        case AntiPhishingEnableResult::denied:
            return "denied";
        case AntiPhishingEnableResult::enabled:
            return "enabled";
        case AntiPhishingEnableResult::settingsRequired:
            return "settingsRequired";
        case AntiPhishingEnableResult::unavailable:
            return "unavailable";
    }
    // Reached only by a value outside the enumerators, for instance one made by a cast; every
    // named result returns above.
    return "unavailable";
}

// --- Switches -----------------------------------------------------------------------------

QCoro::Task<bool> AntiPhishingSwitchNotifier::build(providers::Ref ref) {
    return readSwitch(std::move(ref), kAntiPhishingEnabledPreference, false);
}

QCoro::Task<void> AntiPhishingSwitchNotifier::set(bool value) {
    // Kept alive across the write, whoever drops the provider meanwhile.
    auto keep = std::static_pointer_cast<AntiPhishingSwitchNotifier>(shared_from_this());
    if (isDisposed()) co_return;
    // The shortcut needs a loaded value. While the switch is still loading there is nothing to
    // compare with, so even set(false), which equals the default, is written and published.
    if (const bool* current = state().valueOrNull(); current && *current == value) co_return;
    if (!writeSwitch(ref(), kAntiPhishingEnabledPreference, value)) {
        if (!value) setState(providers::AsyncValue<bool>::data(false));
        throw CodedError(kPreferencesWriteFailed);
    }
    setState(providers::AsyncValue<bool>::data(value));
}

QCoro::Task<bool> AntiPhishingIdnAlertsNotifier::build(providers::Ref ref) {
    return readSwitch(std::move(ref), kAntiPhishingIdnAlertsPreference, true);
}

QCoro::Task<void> AntiPhishingIdnAlertsNotifier::set(bool value) {
    auto keep = std::static_pointer_cast<AntiPhishingIdnAlertsNotifier>(shared_from_this());
    if (isDisposed()) co_return;
    // As with the main switch, a repeated value costs no write and no publication, so it does not
    // make the sync provider queue another run.
    if (const bool* current = state().valueOrNull(); current && *current == value) co_return;
    if (!writeSwitch(ref(), kAntiPhishingIdnAlertsPreference, value)) {
        if (!value) setState(providers::AsyncValue<bool>::data(false));
        throw CodedError(kPreferencesWriteFailed);
    }
    setState(providers::AsyncValue<bool>::data(value));
}

const providers::AsyncNotifierProvider<AntiPhishingSwitchNotifier> antiPhishingSwitchProvider{
    "antiPhishingSwitch"};
const providers::AsyncNotifierProvider<AntiPhishingIdnAlertsNotifier> antiPhishingIdnAlertsProvider{
    "antiPhishingIdnAlerts"};

// --- Availability -------------------------------------------------------------------------

const providers::Provider<bool> antiPhishingAvailableProvider{
    "antiPhishingAvailable", [](providers::Ref& ref) {
        if (!ref.watch(developer::experimentalFeatureEnabledProvider(
                developer::kAntiPhishingAlertsFeature))) {
            return false;
        }
        const auto version = ref.watch(vpn::iosMajorVersionProvider);
        // Two kinds of absence must be told apart from a version: a null pointer means the
        // provider has no value yet, an empty optional means the version is unknown. Both give
        // false, as does 16; 17 is the first version to give true.
        const std::optional<int>* major = version.valueOrNull();
        return major && major->has_value() && **major >= kAntiPhishingMinimumIosMajor;
    }};

const providers::Provider<bool> antiPhishingEffectiveProvider{
    "antiPhishingEffective", [](providers::Ref& ref) {
        if (!ref.watch(antiPhishingAvailableProvider)) return false;
        const auto on = ref.watch(antiPhishingSwitchProvider);
        const bool* value = on.valueOrNull();
        return value && *value;
    }};

const providers::Provider<std::optional<bool>> antiPhishingSettledProvider{
    "antiPhishingSettled", [](providers::Ref& ref) -> std::optional<bool> {
        // The effective value is false while anything is still loading. Taken at face value during
        // startup, that false would make a sync run clear a store the user had left enabled, so
        // each source must have a value before the answer counts.
        if (!ref.watch(developer::developerModeProvider).hasValue()) return std::nullopt;
        if (!ref.watch(antiPhishingSwitchProvider).hasValue()) return std::nullopt;
        if (!ref.watch(vpn::iosMajorVersionProvider).hasValue()) return std::nullopt;
        return ref.watch(antiPhishingEffectiveProvider);
    }};

const providers::Provider<QStringList> antiPhishingOwnHostsProvider{
    "antiPhishingOwnHosts", [](providers::Ref& ref) {
        QStringList candidates;
        const auto catalog = ref.watch(subscription::subscriptionNotifierProvider);
        if (const auto* state = catalog.valueOrNull(); state && state->nodes) {
            for (const auto& node : *state->nodes) {
                if (node && !node->isSecureDnsPseudoNode()) {
                    candidates.append(QString::fromStdString(node->address()));
                }
            }
        }
        // Read, not watched: a new base URL does not rebuild the list by itself and is picked up
        // the next time the catalog changes. The compiled-in endpoints below are added whether or
        // not there is a client.
        if (api::ApiClient* client = ref.read(api::apiClientProvider)) {
            candidates.append(hostOf(QString::fromStdString(client->baseUrl())));
        }
        candidates.append(hostOf(QString::fromLatin1(api::kDefaultAccountEndpoint)));
        candidates.append(hostOf(QString::fromLatin1(api::kDefaultAccountEndpointV6)));
        QSet<QString> seen;
        QStringList hosts;
        for (const auto& candidate : candidates) {
            // Normalising comes before the duplicate test, so " API.Example.com" and
            // "api.example.com" end up as one entry.
            const QString host = candidate.trimmed().toLower();
            if (host.isEmpty() || isIpLiteral(host) || seen.contains(host)) continue;
            seen.insert(host);
            hosts.append(host);
        }
        // Sorting makes the result independent of node order, so a reshuffled catalog gives the
        // same list. QStringView compares code units, which keeps the order the same under every
        // locale.
        std::sort(hosts.begin(), hosts.end(),
                  [](const QString& a, const QString& b) { return QStringView(a).compare(b) < 0; });
        return hosts;
    }};

// --- Store --------------------------------------------------------------------------------

const providers::Provider<QString> antiPhishingDataRootProvider{
    "antiPhishingDataRoot", [](providers::Ref&) {
        try {
            return storage::AppPaths::fromEnvironment().applicationSupportDir();
        } catch (const std::exception&) {
            return QString();
        }
    }};

QCoro::Task<std::optional<AntiPhishingStore>> openAntiPhishingStore(
    AntiPhishingNativeInvoker native, QString allowedRoot, std::shared_ptr<async::Clock> clock,
    bool create) {
    try {
        if (!native) co_return std::nullopt;
        json::Value arguments = json::Value::object();
        arguments["create"] = create;
        auto calling = native(kAntiPhishingDirectoryMethod, std::move(arguments));
        const json::Value reply = co_await std::move(calling);
        // A null reply is the expected way to say there is no directory, and any other non-string
        // is treated alike. Testing first keeps get<std::string>() from throwing on it.
        if (!reply.is_string()) co_return std::nullopt;
        const QString directory = QString::fromStdString(reply.get<std::string>());
        // The path comes from outside: a store that clear() could not use is no store.
        if (!AntiPhishingStore::isAcceptableDirectory(directory, allowedRoot)) {
            co_return std::nullopt;
        }
        co_return AntiPhishingStore(directory, allowedRoot, std::move(clock));
    } catch (...) {
        co_return std::nullopt;
    }
}

const providers::Provider<std::optional<AntiPhishingStoreOpener>> antiPhishingStoreOpenerProvider{
    "antiPhishingStoreOpener", [](providers::Ref& ref) -> std::optional<AntiPhishingStoreOpener> {
        const auto platform = ref.watch(developer::appPlatformProvider);
        if (platform != developer::AppPlatform::ios) return std::nullopt;
        AntiPhishingNativeInvoker native = ref.watch(antiPhishingNativeProvider);
        QString root = ref.watch(antiPhishingDataRootProvider);
        std::shared_ptr<async::Clock> clock = ref.watch(antiPhishingClockProvider);
        // The opener may be called long after this build, so it owns copies of what it needs. Each
        // call copies them again into the coroutine's parameters, which stay valid while it is
        // suspended.
        return AntiPhishingStoreOpener([native = std::move(native), root = std::move(root),
                                        clock = std::move(clock)](bool create) {
            return openAntiPhishingStore(native, root, clock, create);
        });
    }};

namespace {
QCoro::Task<std::optional<AntiPhishingStore>> buildStore(providers::Ref ref) {
    const auto opener = ref.watch(antiPhishingStoreOpenerProvider);
    if (!opener) co_return std::nullopt;
    auto opening = (*opener)(false);
    co_return co_await std::move(opening);
}
}  // namespace

const providers::FutureProvider<std::optional<AntiPhishingStore>> antiPhishingStoreProvider{
    "antiPhishingStore", &buildStore};

const providers::Provider<AntiPhishingNotificationPermission>
    antiPhishingNotificationPermissionProvider{
        "antiPhishingNotificationPermission", [](providers::Ref& ref) {
            // Only the iOS identity has the permission; elsewhere nothing reaches the channel.
            const bool isIos =
                ref.watch(developer::appPlatformProvider) == developer::AppPlatform::ios;
            AntiPhishingNativeInvoker native =
                isIos ? ref.watch(antiPhishingNativeProvider) : AntiPhishingNativeInvoker{};
            // The method name is copied into a std::string, so an operation stays usable for as
            // long as the caller keeps it, whatever happens to the pointer it was made from.
            const auto operation = [native](const char* method) {
                return AntiPhishingNotificationPermission::Operation(
                    [native, method = std::string(method)]() {
                        return askAuthorization(native, method);
                    });
            };
            return AntiPhishingNotificationPermission{
                operation(vpn::kGetControlErrorNotificationAuthorization),
                operation(vpn::kRequestControlErrorNotificationAuthorization),
                operation(vpn::kOpenControlErrorNotificationSettings)};
        }};

// --- Work queue and synchronisation -------------------------------------------------------

QCoro::Task<void> AntiPhishingWorkQueue::run(Step step) {
    async::Completer<void> done;
    // The queue is a chain of futures: each call takes the current tail and puts its own in its
    // place before it first suspends. With A running, B waits for A's future and C for B's, and
    // the pending count is 3. Since a QCoro task starts when called, the order of calls is the
    // order of steps.
    async::Future<void> previous = tail_;
    tail_ = done.future();
    auto pending = pending_;
    ++*pending;
    // A destructor does the finishing so that it happens on return and on throw alike. The future
    // completes without an error even when the step failed, which is why the next step still runs.
    // The count drops first, so whoever is resumed by the completion sees it already lowered.
    struct Finish {
        std::shared_ptr<std::size_t> pending;
        async::Completer<void> done;
        ~Finish() {
            --*pending;
            done.complete();
        }
    } finish{pending, done};
    // The queue itself is not touched after this point: it may be gone while a step waits.
    if (previous.valid()) co_await previous;  // never fails
    auto task = step();
    co_await std::move(task);
}

QCoro::Task<void> AntiPhishingWorkQueue::drain() {
    // The tail is copied once, so steps queued later are not waited for; an unused queue has no
    // valid tail and returns at once. Called and awaited from within a step, this would wait for
    // that very step and never end.
    async::Future<void> tail = tail_;
    if (tail.valid()) co_await tail;
}

const providers::Provider<std::shared_ptr<AntiPhishingWorkQueue>> antiPhishingWorkQueueProvider{
    "antiPhishingWorkQueue",
    [](providers::Ref&) { return std::make_shared<AntiPhishingWorkQueue>(); }};

const providers::Provider<std::monostate> antiPhishingSyncProvider{
    "antiPhishingSync", [](providers::Ref& ref) {
        const std::optional<bool> settled = ref.watch(antiPhishingSettledProvider);
        if (!settled) return std::monostate{};
        SyncSnapshot snapshot;
        snapshot.settled = *settled;
        if (*settled) {
            // Hosts and the IDN switch are watched only while the feature is on, so changes to
            // them while it is off queue no runs. If the IDN value is still loading, nothing is
            // queued yet; its arrival rebuilds this provider.
            snapshot.ownHosts = ref.watch(antiPhishingOwnHostsProvider);
            const auto idn = ref.watch(antiPhishingIdnAlertsProvider);
            const bool* idnValue = idn.valueOrNull();
            if (!idnValue) return std::monostate{};
            snapshot.idnAlerts = *idnValue;
        }
        const auto opener = ref.watch(antiPhishingStoreOpenerProvider);
        if (!opener) return std::monostate{};
        snapshot.opener = *opener;
        snapshot.context.fetch = ref.watch(blocklistFetchProvider);
        snapshot.context.origin = antiPhishingListOrigin();
        snapshot.context.native = ref.read(antiPhishingNativeProvider);
        snapshot.context.preferences = preferencesOf(ref);
        snapshot.context.clock = ref.read(antiPhishingClockProvider);
        // Queued, not started: runs keep the order of the changes, so the last one leaves the
        // store as the switch shows it.
        async::spawn(kTag, queueSync(ref.read(antiPhishingWorkQueueProvider), std::move(snapshot)));
        return std::monostate{};
    }};

providers::Subscription keepAntiPhishingSyncAlive(providers::ProviderContainer& container) {
    // The callback is empty because listening is the whole point: it keeps the provider
    // rebuilding, and the build itself queues the work. This lasts only as long as the caller
    // holds the subscription.
    return container.listen(antiPhishingSyncProvider,
                            [](const std::optional<std::monostate>&, const std::monostate&) {});
}

// --- Switching on and off -----------------------------------------------------------------

QCoro::Task<AntiPhishingEnableResult> enableAntiPhishing(providers::ProviderContainer& container,
                                                         AntiPhishingPermissionPrompts prompts) {
    using Authorization = vpn::ControlErrorNotificationAuthorization;
    const AntiPhishingNotificationPermission permission =
        container.read(antiPhishingNotificationPermissionProvider);
    auto reading = permission.read();
    const Authorization authorization = co_await std::move(reading);
    switch (authorization) {
        case Authorization::notDetermined: {
            auto asking = prompts.request();
            const bool proceed = co_await std::move(asking);
            if (!proceed) co_return AntiPhishingEnableResult::declined;
            auto requesting = permission.request();
            const Authorization granted = co_await std::move(requesting);
            // Anything but ready counts as denied here, including the unavailable answer that
            // stands for a failed request call.
            if (granted != Authorization::ready) co_return AntiPhishingEnableResult::denied;
            break;
        }
        case Authorization::ready:
            break;
        case Authorization::settingsRequired: {
            auto asking = prompts.settings();
            const bool open = co_await std::move(asking);
            if (open) {
                auto opening = permission.openSettings();
                co_await std::move(opening);
            }
            // The result is the same whether or not the settings were opened, and the switch stays
            // untouched. The permission is not read again here, so the user has to switch on once
            // more after granting it.
            co_return AntiPhishingEnableResult::settingsRequired;
        }
        case Authorization::unsupported:
        case Authorization::unavailable: {
            auto telling = prompts.unavailable();
            co_await std::move(telling);
            co_return AntiPhishingEnableResult::unavailable;
        }
    }

    // The queue is entered only after the prompts are answered; a dialog left open inside a step
    // would hold up every sync run and any switching off behind it.
    auto queue = container.read(antiPhishingWorkQueueProvider);
    auto opener = container.read(antiPhishingStoreOpenerProvider);
    auto context = BlocklistUpdateContext::from(container);
    auto switchNotifier = container.notifier(antiPhishingSwitchProvider);
    auto running =
        queue->run([container = &container, opener = std::move(opener),
                    context = std::move(context), switchNotifier = std::move(switchNotifier)]() {
            return enableSteps(container, opener, context, switchNotifier);
        });
    // Awaiting the step passes its exceptions to the caller. Reaching the next line means the
    // switch is on, though the last list update may still have failed.
    co_await std::move(running);
    co_return AntiPhishingEnableResult::enabled;
}

QCoro::Task<void> disableAntiPhishing(providers::ProviderContainer& container) {
    auto queue = container.read(antiPhishingWorkQueueProvider);
    auto opener = container.read(antiPhishingStoreOpenerProvider);
    auto native = container.read(antiPhishingNativeProvider);
    auto switchNotifier = container.notifier(antiPhishingSwitchProvider);
    // The switch is changed inside the step, not before it. Switching off while switching on is
    // still in progress therefore waits its turn and ends in off, instead of being overtaken by
    // the earlier set(true).
    auto running = queue->run([opener = std::move(opener), native = std::move(native),
                               switchNotifier = std::move(switchNotifier)]() {
        return disableSteps(opener, native, switchNotifier);
    });
    co_await std::move(running);
}

}  // namespace zorv::anti_phishing
