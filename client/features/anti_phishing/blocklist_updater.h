#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/anti_phishing/anti_phishing_store.h"
#include "platform/async/clock.h"
#include "platform/async/coded_error.h"
#include "platform/channels/binary_messenger.h"
#include "platform/json/json_error.h"
#include "platform/providers/provider.h"
#include "platform/storage/preferences.h"

namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::anti_phishing {

// What a list update came to, in this order.
enum class BlocklistUpdateResult { upToDate, updated, failed };

// "upToDate", "updated", "failed"
const char* memberName(BlocklistUpdateResult result);

// The three list files on the maker's web host.
inline constexpr char kWhitelistPath[] = "/guard/whitelist.json";
inline constexpr char kBlocklistManifestPath[] = "/guard/blocklist.json";
inline constexpr char kBlocklistDataPath[] = "/guard/blocklist.bin";

// The maker's web host that serves the lists: an https origin, replaceable for a development or
// test set-up by the environment variable below.
inline constexpr char kDefaultListOrigin[] = "https://lists.zorv.example";
inline constexpr char kListOriginEnv[] = "ZORV_ANTI_PHISHING_LIST_ORIGIN";
// The origin in use: the environment's when it is a well-formed https origin, else the default.
QString antiPhishingListOrigin();

// Download bounds. A blocklist entry is 8 bytes; a manifest announcing more than
// kMaxBlocklistCount entries is refused before its data is fetched.
inline constexpr std::int64_t kMaxManifestBytes = kMaxSmallFileBytes;
inline constexpr std::int64_t kBlocklistEntryBytes = 8;
inline constexpr std::int64_t kMaxBlocklistCount = 4'194'304;  // 32 MiB of data

// The length a blocklist of `count` entries must have, or none when the count is negative or
// above kMaxBlocklistCount (never overflows).
std::optional<std::int64_t> expectedBlocklistBytes(std::int64_t count);

// Lower-case hexadecimal SHA-256 digest.
QString sha256Hex(const QByteArray& bytes);

// Fetches a URL and answers its body. `maxBytes` bounds the body: a longer one fails
// (http::HttpError "body_too_large", before reading when the announced length says so, else
// while reading) instead of being read on.
using BlocklistFetch = std::function<QCoro::Task<QByteArray>(QString url, std::int64_t maxBytes)>;

// A status other than 200 (or a 200 without a body): code "blocklist_http_status"; message()
// is "HTTP " followed by the status.
class BlocklistHttpError : public CodedError {
public:
    explicit BlocklistHttpError(int status);
    int status() const noexcept { return status_; }
    const std::string& message() const noexcept { return message_; }

private:
    int status_;
    std::string message_;
};

struct BlocklistFetchOptions {
    // PEM file of the authorities to trust instead of the system store (tests).
    std::string trustedCaFile;
    // Clock of the receive limit (the system clock when null).
    std::shared_ptr<async::Clock> clock;
};

// A fetch over a new HTTP client per call: connect limit 10 s, receive (idle) limit 30 s, GET of
// the URL with the query parameter "t" set to the current time in milliseconds (no cache
// answers); the body for status 200 with a body, else BlocklistHttpError; the client is closed
// in every case. Transport failures and time-outs pass on.
BlocklistFetch makeBlocklistFetch(BlocklistFetchOptions options = {});
// makeBlocklistFetch() with the system trust store.
QCoro::Task<QByteArray> defaultBlocklistFetch(QString url, std::int64_t maxBytes);

// The fetch function the updates use (defaultBlocklistFetch); tests override it.
extern const providers::Provider<BlocklistFetch> blocklistFetchProvider;

// A method call on the native VPN host's channel; empty arguments send none.
using AntiPhishingNativeInvoker = std::function<QCoro::Task<json::Value>(
    std::string method, std::optional<json::Value> arguments)>;
// The invoker on "com.velmarshnetworks.app/vpn_bridge" of `messenger` (which must outlive the
// calls).
AntiPhishingNativeInvoker antiPhishingChannelInvoker(
    channels::BinaryMessenger& messenger = channels::defaultMessenger());
// antiPhishingChannelInvoker() of the default messenger; tests override it with one on their
// scripted native host.
extern const providers::Provider<AntiPhishingNativeInvoker> antiPhishingNativeProvider;

// The wall clock of the anti-phishing settings and updates (the system clock); tests override it.
extern const providers::Provider<std::shared_ptr<async::Clock>> antiPhishingClockProvider;

// Preference: milliseconds since the Unix epoch of the last daily check that did not fail.
inline constexpr char kBlocklistCheckedAtPreference[] = "anti_phishing_blocklist_checked_at";

// What the update operations use besides the store.
struct BlocklistUpdateContext {
    BlocklistFetch fetch;
    QString origin;                    // the list host, e.g. antiPhishingListOrigin()
    AntiPhishingNativeInvoker native;  // for the reload request
    std::shared_ptr<storage::Preferences> preferences;  // for the daily check's time
    std::shared_ptr<async::Clock> clock;

    // Every member from its provider (blocklistFetchProvider, antiPhishingListOrigin(),
    // antiPhishingNativeProvider, preferencesProvider, antiPhishingClockProvider).
    static BlocklistUpdateContext from(providers::ProviderContainer& container);
};

// Asks the native check to read the store again (no argument, reply ignored).
inline constexpr char kAntiPhishingReloadMethod[] = "antiPhishingReload";

// Tells the native check to read the store again ("antiPhishingReload", no argument). The
// reply is ignored and every failure swallowed.
QCoro::Task<void> notifyAntiPhishingTunnel(AntiPhishingNativeInvoker native);

// The update operations never fail: every failure is the result failed, and the installed
// lists stay as they were.
QCoro::Task<BlocklistUpdateResult> updatePublishedWhitelist(AntiPhishingStore store,
                                                            BlocklistUpdateContext context);
QCoro::Task<BlocklistUpdateResult> updateBlocklist(AntiPhishingStore store,
                                                   BlocklistUpdateContext context);
// Both updates at once; a reload request when either installed something; failed beats
// updated beats upToDate.
QCoro::Task<BlocklistUpdateResult> updateBlocklistAndNotify(AntiPhishingStore store,
                                                            BlocklistUpdateContext context);
// None when skipped: the store holds a valid allow list and the last successful check lies
// less than 24 hours back (or in the future). Otherwise updateBlocklistAndNotify, and unless it
// failed the check time is stored.
QCoro::Task<std::optional<BlocklistUpdateResult>> checkBlocklistDaily(
    AntiPhishingStore store, BlocklistUpdateContext context);

}  // namespace zorv::anti_phishing
