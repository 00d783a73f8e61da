/*
 * Finds out whether a newer version exists and where to download it. The check fetches the
 * manifest from the configured origin and hands it, with the running version and the website
 * address, to a parser that does no network access of its own. Errors leave as coded exceptions
 * through the provider's future. Watches of one container share a counter, and the end of the last
 * one invalidates the check's result, so a result lives only as long as somebody looks at it.
 */
#include "client/features/settings/providers/update_provider.h"

#include <QStringList>
#include <QUrl>

#include <charconv>
#include <string>
#include <utility>

#include "client/core/website_link.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/shared/api/api_client.h"
#include "client/shared/config/build_config.h"
#include "platform/async/coded_error.h"
#include "platform/json/json_error.h"
#include "platform/json/json_parse.h"
#include "platform/providers/provider_container.h"

namespace zorv::settings {

namespace {

// Bounds of the manifest as read: a few version entries, far below these.
constexpr std::size_t kMaxManifestBytes = 256 * 1024;
constexpr int kMaxManifestDepth = 16;

constexpr char kVersionInvalid[] = "update_version_invalid";
constexpr char kManifestMalformed[] = "update_manifest_malformed";
constexpr char kManifestInvalid[] = "update_manifest_invalid";

// Marked noreturn, so a caller needs no return value or else branch after a failed test.
[[noreturn]] void fail(const char* code) {
    throw CodedError(code);
}

// One dotted part as a number: ASCII digits only, so "3-beta", "+1" and " 1" are refused.
unsigned long long versionPart(const QString& part) {
    const std::string text = part.toStdString();
    unsigned long long value = 0;
    const char* const end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // The conversion stops at the first character that is no digit, so a rest as in "3-beta" shows
    // as at != end. A number too large for the type is reported as an error and does not wrap
    // round.
    if (text.empty() || error != std::errc{} || at != end) fail(kVersionInvalid);
    return value;
}

// The member `key` of an object, or nullptr when it is absent or null.
const json::Value* member(const json::Value& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// An optional text member; another kind of value fails the check.
std::optional<std::string> optionalText(const json::Value& object, const char* key) {
    const json::Value* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) fail(kManifestInvalid);
    // An empty string is returned as a value, not as absent; an empty version is then refused by
    // compareVersions.
    return value->get<std::string>();
}

// An optional object member, `empty` when absent; another kind of value fails the check.
const json::Value& optionalObject(const json::Value& object, const char* key,
                                  const json::Value& empty) {
    const json::Value* value = member(object, key);
    if (value == nullptr) return empty;
    if (!value->is_object()) fail(kManifestInvalid);
    return *value;
}

// The file that the first release of `version` names for the build kind, if any.
std::optional<std::string> releaseFile(const json::Value& manifest, const std::string& version,
                                       std::string_view buildVariant) {
    const json::Value* releases = member(manifest, "releases");
    if (releases == nullptr) return std::nullopt;
    if (!releases->is_array()) fail(kManifestInvalid);
    // optionalObject returns a reference to this object when "builds" is absent, so it must not be
    // a temporary made in the call.
    static const json::Value kEmpty = json::Value::object();
    for (const json::Value& release : *releases) {
        if (!release.is_object()) fail(kManifestInvalid);
        const json::Value* releaseVersion = member(release, "version");
        // A release with a missing or non-text version is skipped rather than refused. Versions
        // are matched as exact text, not by number: a latest version "1.2" does not find a release
        // called "1.2.0", and the download then stays at the website address.
        if (releaseVersion == nullptr || !releaseVersion->is_string() ||
            releaseVersion->get_ref<const std::string&>() != version) {
            continue;
        }
        // Only the first release of the version counts, with or without a file.
        const json::Value& builds = optionalObject(release, "builds", kEmpty);
        // A string_view need not end in a null character, so the key is copied into a string
        // first; the temporary lasts until the lookup is done.
        const json::Value* build = member(builds, std::string(buildVariant).c_str());
        if (build == nullptr) return std::nullopt;
        if (!build->is_object()) fail(kManifestInvalid);
        return optionalText(*build, "file");
    }
    return std::nullopt;
}

// Nothing is awaited here; the task only gives the value the form a FutureProvider takes.
QCoro::Task<sys::AppVersion> builtPackageInfo(providers::Ref) {
    co_return sys::builtAppVersion();
}

QCoro::Task<UpdateInfo> checkForUpdate(providers::Ref ref) {
    api::ApiClient* const client = ref.read(api::apiClientProvider);
    const QString origin = ref.read(updateServerProvider);

    auto warmup = client->warmupResolverCache(api::hostOf(origin.toStdString()));
    co_await std::move(warmup);  // only fills the address cache; a miss falls back to the system

    auto fetch = client->getWithoutToken(origin.toStdString() + "/version.json");
    const std::string body = co_await std::move(fetch);

    auto package = ref.future(packageInfoProvider);
    const sys::AppVersion running = co_await std::move(package);
    // The account's platform is read after the awaits, so the address fits the account signed in
    // when the manifest is evaluated, not the one at the start of the check.
    const QString website = core::getWebsiteUrl(ref.read(updateAccountPlatformProvider));
    co_return parseUpdateManifest(body, running.version, website, origin,
                                  config::BuildConfig::buildVariant());
}

}  // namespace

QString updateServerOrigin() {
    const QString configured = qEnvironmentVariable(kUpdateServerEnv);
    if (!configured.isEmpty()) {
        // An override that is set but not accepted as an https origin is passed over without an
        // error, and the built-in origin is used.
        if (auto origin = core::httpsOriginFrom(configured)) return *origin;
    }
    return QString::fromLatin1(kDefaultUpdateServerOrigin);
}

int compareVersions(const QString& a, const QString& b) {
    // Splitting keeps empty parts: "" gives one empty part and "1..2" an empty one in the middle,
    // and versionPart refuses both.
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    // Every part is checked, also those after the first difference.
    std::vector<unsigned long long> x;
    std::vector<unsigned long long> y;
    for (const QString& part : left) x.push_back(versionPart(part));
    for (const QString& part : right) y.push_back(versionPart(part));
    // The shorter version is padded with zeros. "1.9" against "1.10" ties on 1 and then returns
    // -1, because 9 is less than 10 as a number; "1.2" against "1.2.0" compares 0 with 0 in the
    // last round and returns 0.
    const std::size_t length = std::max(x.size(), y.size());
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned long long p = i < x.size() ? x[i] : 0;
        const unsigned long long q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q ? 1 : -1;
    }
    return 0;
}

bool isSafePathSegment(const QString& text) {
    // As whole segments "." and ".." are resolved away in an address and would change the
    // directory. Dots within a longer name are fine, as in "1.4.2".
    if (text.isEmpty() || text == QLatin1String(".") || text == QLatin1String("..")) return false;
    for (const QChar c : text) {
        // The loop sees UTF-16 units. Both halves of a surrogate pair lie above the limit, so
        // characters outside the basic plane are refused too.
        const char16_t u = c.unicode();
        // Printable ASCII without space; none of the characters that end or escape a segment.
        if (u <= 0x20 || u >= 0x7F) return false;
        if (u == '/' || u == '\\' || u == '?' || u == '#' || u == '%') return false;
    }
    return true;
}

UpdateInfo parseUpdateManifest(std::string_view body, const QString& runningVersion,
                               const QString& websiteUrl, const QString& serverOrigin,
                               std::string_view buildVariant) {
    json::Value manifest;
    try {
        manifest = json::parse(body, kMaxManifestBytes, kMaxManifestDepth);
    } catch (const json::JsonError&) {
        fail(kManifestMalformed);
    }
    if (!manifest.is_object()) fail(kManifestMalformed);
    const auto latestIt = manifest.find("latest");
    if (latestIt == manifest.end() || !latestIt->is_object()) fail(kManifestInvalid);
    const std::optional<std::string> latest =
        optionalText(*latestIt, std::string(buildVariant).c_str());
    // A build kind that is absent or null under "latest" is a normal answer, not an error, and the
    // version comparison is not reached.
    if (!latest) return UpdateInfo{};

    UpdateInfo info;
    info.latestVersion = QString::fromStdString(*latest);
    // Both texts must be dotted numbers, so a running version of another form fails the check as
    // well.
    info.hasUpdate = compareVersions(info.latestVersion, runningVersion) > 0;
    info.downloadUrl = websiteUrl;
    // Without an update the release list is not looked at, so a wrong kind of value there fails
    // the check only when there is an update to offer.
    if (!info.hasUpdate) return info;

    const std::optional<std::string> file = releaseFile(manifest, *latest, buildVariant);
    if (!file) return info;
    const QString fileName = QString::fromStdString(*file);
    // Outside text goes into the address only as plain segments; anything else keeps the
    // website address rather than being escaped into a path the server never meant.
    if (!isSafePathSegment(info.latestVersion) || !isSafePathSegment(fileName)) return info;
    // Version "1.5.0" with file "app.zip" gives the path "/releases/1.5.0/app.zip". The origin
    // must come without a trailing slash, or the path would begin with two.
    info.downloadUrl = serverOrigin + QStringLiteral("/releases/") + info.latestVersion +
                       QLatin1Char('/') + fileName;
    return info;
}

// ---- providers ----------------------------------------------------------------------------

const providers::Provider<QString> updateServerProvider{
    "updateServer", [](providers::Ref&) { return updateServerOrigin(); }};

const providers::Provider<std::optional<QString>> updateAccountPlatformProvider{
    "updateAccountPlatform", [](providers::Ref& ref) -> std::optional<QString> {
        const auto account = ref.watch(auth::authNotifierProvider);
        const auto* user = account.valueOrNull();
        // There are two ways to have no platform: the account state holds no value at all, or it
        // holds one without a user.
        if (user == nullptr || !*user) return std::nullopt;
        return (*user)->platform();
    }};

const providers::FutureProvider<sys::AppVersion> packageInfoProvider{"packageInfo",
                                                                     builtPackageInfo};

const providers::FutureProvider<UpdateInfo> updateProvider{"update", checkForUpdate};

// ---- UpdateWatch --------------------------------------------------------------------------

struct UpdateWatch::Watchers {
    // The number of open watches in the container. Moving a watch leaves it unchanged, since only
    // the owner passes on.
    int count = 0;
    // Once this is set, the container pointer kept by a watch must not be used any more.
    bool containerGone = false;
};

namespace {

// A provider's value is kept per container, so watches of the same container share one counter and
// separate containers do not affect each other.
const providers::Provider<std::shared_ptr<UpdateWatch::Watchers>> updateWatchersProvider{
    "updateWatchers", [](providers::Ref& ref) {
        auto watchers = std::make_shared<UpdateWatch::Watchers>();
        // The hook and the watches share ownership of the counter, so a watch that outlives the
        // container can still read the flag.
        ref.onDispose([watchers] { watchers->containerGone = true; });
        return watchers;
    }};

}  // namespace

UpdateWatch::UpdateWatch(providers::ProviderContainer& container, Listener listener)
    : container_(&container), watchers_(container.read(updateWatchersProvider)) {
    // Counted before listening, because the listener is called with the current state before
    // listen returns and subscription_ is set.
    ++watchers_->count;
    subscription_ = container.listen(
        updateProvider,
        [listener = std::move(listener)](const std::optional<Value>&, const Value& next) {
            // Calling an empty std::function would throw, so a watch without a listener merely
            // keeps the result alive.
            if (listener) listener(next);
        },
        {.fireImmediately = true});
}

// The source is left with no container and no counter, so its destructor does not count down for a
// watch it no longer owns.
UpdateWatch::UpdateWatch(UpdateWatch&& other) noexcept
    : container_(std::exchange(other.container_, nullptr)),
      watchers_(std::move(other.watchers_)),
      subscription_(std::move(other.subscription_)) {}

UpdateWatch& UpdateWatch::operator=(UpdateWatch&& other) noexcept {
    if (this != &other) {
        // The watch held so far must be counted down before its members are overwritten, or its
        // container would keep a watcher that no longer exists. The self-assignment test above
        // keeps a watch from ending itself here.
        close();
        container_ = std::exchange(other.container_, nullptr);
        watchers_ = std::move(other.watchers_);
        subscription_ = std::move(other.subscription_);
    }
    return *this;
}

UpdateWatch::~UpdateWatch() {
    close();
}

// May be called repeatedly: the first call empties the members, and a later one returns at the
// missing counter. The subscription ends first, so this watch's listener is not told of the
// invalidation below.
void UpdateWatch::close() {
    subscription_.close();
    const std::shared_ptr<Watchers> watchers = std::move(watchers_);
    providers::ProviderContainer* const container = std::exchange(container_, nullptr);
    if (!watchers) return;
    // The count goes down first, even when the container is gone. With two watches, the first
    // close goes from 2 to 1 and returns; the second reaches 0 and discards the result.
    if (--watchers->count > 0 || watchers->containerGone || container == nullptr) return;
    try {
        // Nobody watches any more: the result goes, and the next watcher checks afresh.
        container->invalidate(updateProvider);
    } catch (...) {
        // the container is being torn down; nothing to discard
    }
}

}  // namespace zorv::settings
