/*
 * Downloads the allow list and the blocklist, checks them and hands them to the store. Each list
 * has a steps coroutine that may throw and a public wrapper that turns an exception into failed,
 * so callers see just the three results. checkBlocklistDaily decides whether a check is due and
 * calls updateBlocklistAndNotify, which starts both updates and asks the native side to reload if
 * one installed something. The fetch function, native invoker, preferences and clock arrive in a
 * BlocklistUpdateContext, filled from providers by from(), so the steps never reach for globals.
 */
#include "client/features/anti_phishing/blocklist_updater.h"

#include <QCryptographicHash>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>

#include "client/core/website_link.h"
#include "client/features/vpn/bridge/vpn_bridge_impl.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/channels/method_channel.h"
#include "platform/http/http_client.h"
#include "platform/providers/provider_container.h"

namespace zorv::anti_phishing {

namespace {

// 24 × 60 × 60 × 1,000 ms, the same unit as wallNowMs(), from which it is subtracted.
constexpr std::int64_t kDailyCheckIntervalMs = 86'400'000;

// Options and URL are taken by value because a coroutine may outlive its caller's variables; the
// copies live in its frame until the body has arrived.
QCoro::Task<QByteArray> fetchOnce(BlocklistFetchOptions options, QString url,
                                  std::int64_t maxBytes) {
    auto clock = options.clock ? options.clock : async::Clock::system();
    http::HttpClientOptions clientOptions;
    clientOptions.clock = clock;
    clientOptions.connectTimeout = std::chrono::seconds{10};
    clientOptions.idleTimeout = std::chrono::seconds{30};
    // A negative limit becomes 0 before the cast; cast directly, -1 would turn into the largest
    // size_t and lift the bound.
    clientOptions.maxBodyBytes = static_cast<std::size_t>(std::max<std::int64_t>(maxBytes, 0));
    clientOptions.trustedCaFile = options.trustedCaFile;
    const auto client = http::createHttpClient(std::move(clientOptions));

    // A fresh "t" on every request keeps caches on the way from answering.
    QUrl address(url);
    QUrlQuery query(address);
    // A "t" already in the URL is dropped first, so the request carries exactly one; other
    // parameters stay.
    query.removeAllQueryItems(QStringLiteral("t"));
    query.addQueryItem(QStringLiteral("t"), QString::number(clock->wallNowMs()));
    address.setQuery(query);
    auto request = http::HttpRequest::get(address.toString(QUrl::FullyEncoded).toStdString());
    request.maxBodyBytes = clientOptions.maxBodyBytes;
    // The client serves this one request and is closed below, so a kept-open connection would have
    // no further use.
    request.persistentConnection = false;

    http::HttpResponse response;
    try {
        auto sending = client->send(std::move(request));
        response = co_await std::move(sending);
    } catch (...) {
        // Closing comes before the rethrow so that a failed transfer does not leave the client
        // open; the caller still gets the original exception.
        client->close();
        throw;
    }
    client->close();
    if (response.status != 200) throw BlocklistHttpError(response.status);
    // This constructor copies the bytes, so the result does not depend on the response, which ends
    // with this frame.
    co_return QByteArray(response.body.data(), static_cast<qsizetype>(response.body.size()));
}

// The channel object lives in this coroutine's frame and so lasts until the reply is in. The
// messenger is only pointed to.
QCoro::Task<json::Value> invokeOn(channels::BinaryMessenger* messenger, std::string method,
                                  std::optional<json::Value> arguments) {
    const channels::MethodChannel channel(vpn::kVpnBridgeChannel, *messenger);
    // No arguments and a JSON null are different things here: nullopt picks the overload without
    // arguments, while a null value would be passed on as an argument.
    if (arguments) {
        auto calling = channel.invoke(std::move(method), std::move(*arguments));
        co_return co_await std::move(calling);
    }
    auto calling = channel.invoke(std::move(method));
    co_return co_await std::move(calling);
}

// Plain concatenation: the path constants begin with a slash, so the origin has to come without
// one at its end.
QString urlOf(const BlocklistUpdateContext& context, const char* path) {
    return context.origin + QLatin1String(path);
}

QCoro::Task<BlocklistUpdateResult> updateWhitelistSteps(AntiPhishingStore store,
                                                        BlocklistUpdateContext context) {
    auto fetching = context.fetch(urlOf(context, kWhitelistPath), kMaxPublishedWhitelistBytes);
    const QByteArray bytes = co_await std::move(fetching);
    // The limit was already given to fetch, but fetch is a replaceable function, so the size is
    // tested again before parsing.
    if (bytes.size() > kMaxPublishedWhitelistBytes) co_return BlocklistUpdateResult::failed;
    const auto fresh = PublishedWhitelist::fromBytes(bytes);
    // Bytes that do not parse end here, before the store is touched.
    if (!fresh) co_return BlocklistUpdateResult::failed;
    auto reading = store.readPublishedWhitelist();
    const auto current = co_await std::move(reading);
    // With no readable list in the store there is nothing to compare, and the fresh one is
    // installed.
    if (current && current->sameContent(*fresh)) co_return BlocklistUpdateResult::upToDate;
    auto installing = store.installPublishedWhitelist(bytes);
    co_await std::move(installing);
    co_return BlocklistUpdateResult::updated;
}

// Works from the small manifest to the large data file: the manifest gives the entry count, which
// fixes the data's length, and the digest, which decides whether the data is needed at all.
QCoro::Task<BlocklistUpdateResult> updateBlocklistSteps(AntiPhishingStore store,
                                                        BlocklistUpdateContext context) {
    auto fetchingManifest =
        context.fetch(urlOf(context, kBlocklistManifestPath), kMaxManifestBytes);
    const QByteArray manifestBytes = co_await std::move(fetchingManifest);
    const auto manifest = BlocklistManifest::fromBytes(manifestBytes);
    if (!manifest) co_return BlocklistUpdateResult::failed;
    // The announced size is checked before anything is fetched, and bounds the download.
    const auto expected = expectedBlocklistBytes(manifest->count);
    if (!expected) co_return BlocklistUpdateResult::failed;
    auto reading = store.readBlocklistManifest();
    const auto current = co_await std::move(reading);
    // Equal digests mean equal data, so the large download is skipped.
    if (current && current->sha256 == manifest->sha256) co_return BlocklistUpdateResult::upToDate;
    auto fetchingData = context.fetch(urlOf(context, kBlocklistDataPath), *expected);
    const QByteArray data = co_await std::move(fetchingData);
    // The length must match exactly, so a short download fails too: a count of 3 demands 24 bytes,
    // and 23 are refused.
    if (data.size() != *expected) co_return BlocklistUpdateResult::failed;
    // Compared as text with sha256Hex's output, so the manifest's digest has to be in lower case
    // to match.
    if (sha256Hex(data) != manifest->sha256) co_return BlocklistUpdateResult::failed;
    // Data and raw manifest are handed over in one call, after every check has passed.
    auto installing = store.installBlocklist(data, manifestBytes);
    co_await std::move(installing);
    co_return BlocklistUpdateResult::updated;
}

}  // namespace

const char* memberName(BlocklistUpdateResult result) {
    switch (result) {
        case BlocklistUpdateResult::upToDate:
            return "upToDate";
        case BlocklistUpdateResult::updated:
            return "updated";
        case BlocklistUpdateResult::failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets
    // compilers warn when a new enumerator is not handled.
    return "failed";
}

// The environment is read on each call. A value that is not accepted as an origin falls through to
// the default without any report.
QString antiPhishingListOrigin() {
    const QString configured = qEnvironmentVariable(kListOriginEnv);
    if (!configured.isEmpty()) {
        if (auto origin = core::httpsOriginFrom(configured)) return *origin;
    }
    return QString::fromLatin1(kDefaultListOrigin);
}

std::optional<std::int64_t> expectedBlocklistBytes(std::int64_t count) {
    // The range test comes before the multiplication. A count of 0 is valid and gives 0 bytes;
    // 4,194,304 gives 33,554,432; 4,194,305 gives none.
    if (count < 0 || count > kMaxBlocklistCount) return std::nullopt;
    return count * kBlocklistEntryBytes;
}

QString sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

BlocklistHttpError::BlocklistHttpError(int status)
    : CodedError("blocklist_http_status"),
      status_(status),
      message_("HTTP " + std::to_string(status)) {}

BlocklistFetch makeBlocklistFetch(BlocklistFetchOptions options) {
    // The lambda is no coroutine itself: it copies its options into fetchOnce's frame, so a
    // running download survives the destruction of the function object.
    return [options = std::move(options)](QString url, std::int64_t maxBytes) {
        return fetchOnce(options, std::move(url), maxBytes);
    };
}

QCoro::Task<QByteArray> defaultBlocklistFetch(QString url, std::int64_t maxBytes) {
    // Empty options leave the clock null, and fetchOnce then takes the system clock.
    return fetchOnce(BlocklistFetchOptions{}, std::move(url), maxBytes);
}

const providers::Provider<BlocklistFetch> blocklistFetchProvider{
    "blocklistFetch", [](providers::Ref&) { return BlocklistFetch(&defaultBlocklistFetch); }};

AntiPhishingNativeInvoker antiPhishingChannelInvoker(channels::BinaryMessenger& messenger) {
    // Captures the messenger's address, not a copy.
    return [messenger = &messenger](std::string method, std::optional<json::Value> arguments) {
        return invokeOn(messenger, std::move(method), std::move(arguments));
    };
}

const providers::Provider<AntiPhishingNativeInvoker> antiPhishingNativeProvider{
    "antiPhishingNative", [](providers::Ref&) { return antiPhishingChannelInvoker(); }};

const providers::Provider<std::shared_ptr<async::Clock>> antiPhishingClockProvider{
    "antiPhishingClock", [](providers::Ref&) { return async::Clock::system(); }};

BlocklistUpdateContext BlocklistUpdateContext::from(providers::ProviderContainer& container) {
    BlocklistUpdateContext context;
    context.fetch = container.read(blocklistFetchProvider);
    context.origin = antiPhishingListOrigin();
    context.native = container.read(antiPhishingNativeProvider);
    // Only the preferences may be missing; an exception from one of the other reads leaves this
    // method.
    try {
        context.preferences = container.read(shared::preferencesProvider);
    } catch (const std::exception&) {
        context.preferences = nullptr;  // the daily check then always runs and stores nothing
    }
    context.clock = container.read(antiPhishingClockProvider);
    return context;
}

QCoro::Task<void> notifyAntiPhishingTunnel(AntiPhishingNativeInvoker native) {
    if (!native) co_return;
    // The call itself is inside the try as well, so an invoker that throws before returning a task
    // is also covered.
    try {
        auto calling = native(kAntiPhishingReloadMethod, std::nullopt);
        co_await std::move(calling);
    } catch (...) {
        // The native side reads the store again at its next check anyway.
    }
}

QCoro::Task<BlocklistUpdateResult> updatePublishedWhitelist(AntiPhishingStore store,
                                                            BlocklistUpdateContext context) {
    // HTTP errors, time-outs and store exceptions all end as failed; the caller cannot tell them
    // apart.
    try {
        auto updating = updateWhitelistSteps(std::move(store), std::move(context));
        co_return co_await std::move(updating);
    } catch (...) {
        co_return BlocklistUpdateResult::failed;
    }
}

QCoro::Task<BlocklistUpdateResult> updateBlocklist(AntiPhishingStore store,
                                                   BlocklistUpdateContext context) {
    try {
        auto updating = updateBlocklistSteps(std::move(store), std::move(context));
        co_return co_await std::move(updating);
    } catch (...) {
        co_return BlocklistUpdateResult::failed;
    }
}

// Store and context are copied into both updates, not moved, since the second call and the reload
// request below still need them.
QCoro::Task<BlocklistUpdateResult> updateBlocklistAndNotify(AntiPhishingStore store,
                                                            BlocklistUpdateContext context) {
    // Both start now; each task runs on while the other is awaited.
    auto blocklist = updateBlocklist(store, context);
    auto whitelist = updatePublishedWhitelist(store, context);
    const BlocklistUpdateResult blocklistResult = co_await std::move(blocklist);
    const BlocklistUpdateResult whitelistResult = co_await std::move(whitelist);
    const bool anyUpdated = blocklistResult == BlocklistUpdateResult::updated ||
                            whitelistResult == BlocklistUpdateResult::updated;
    // The reload request goes out before failures are looked at. If the blocklist was updated and
    // the allow list failed, the native side is still told, yet the result is failed.
    if (anyUpdated) {
        auto notifying = notifyAntiPhishingTunnel(context.native);
        co_await std::move(notifying);
    }
    if (blocklistResult == BlocklistUpdateResult::failed ||
        whitelistResult == BlocklistUpdateResult::failed) {
        co_return BlocklistUpdateResult::failed;
    }
    co_return anyUpdated ? BlocklistUpdateResult::updated : BlocklistUpdateResult::upToDate;
}

QCoro::Task<std::optional<BlocklistUpdateResult>> checkBlocklistDaily(
    AntiPhishingStore store, BlocklistUpdateContext context) {
    const auto clock = context.clock ? context.clock : async::Clock::system();
    const std::int64_t now = clock->wallNowMs();
    const auto key = QString::fromLatin1(kBlocklistCheckedAtPreference);
    const std::optional<qint64> checkedAt =
        context.preferences ? context.preferences->getInt(key) : std::nullopt;
    // Read even when the last check is recent, because a missing allow list forces an update
    // regardless of the time.
    auto reading = store.readPublishedWhitelist();
    const auto whitelist = co_await std::move(reading);
    // A check time in the future also counts as recent.
    if (whitelist && checkedAt && *checkedAt > now - kDailyCheckIntervalMs) {
        co_return std::nullopt;
    }
    auto updating = updateBlocklistAndNotify(store, context);
    const BlocklistUpdateResult result = co_await std::move(updating);
    // After a failure the old time stays, so the next call tries again instead of waiting a day.
    if (result != BlocklistUpdateResult::failed && context.preferences) {
        // The clock is read anew, so the 24 hours count from the end of the update, not from its
        // start.
        context.preferences->setInt(key, clock->wallNowMs());
    }
    co_return result;
}

}  // namespace zorv::anti_phishing
