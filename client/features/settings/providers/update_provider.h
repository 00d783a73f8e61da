#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/providers/future_provider.h"
#include "platform/providers/provider.h"
#include "platform/providers/subscription.h"
#include "platform/system/device_info.h"

namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::settings {

// The update server (manifest "/version.json" and release files under "/releases"): its origin
// is a setting, overridable for a development or test set-up by the environment variable below
// (an https origin without path, query or user).
inline constexpr char kDefaultUpdateServerOrigin[] = "https://update.zorv.example";
inline constexpr char kUpdateServerEnv[] = "ZORV_UPDATE_SERVER";

// The origin in use: the environment's when it is a well-formed https origin (a trailing "/" is
// dropped), otherwise the built-in one.
QString updateServerOrigin();

// The result of one update check.
struct UpdateInfo {
    // The manifest's version for this build kind is newer than the running version.
    bool hasUpdate = false;
    // The manifest's version text for this build kind; empty when it names none.
    QString latestVersion;
    // The release file's address, or the website address when the manifest names no usable
    // file; empty when the manifest has no version for this build kind.
    QString downloadUrl;

    bool operator==(const UpdateInfo&) const = default;
};

// Compares two dotted version texts part by part from the left, a missing part counting as 0:
// positive when `a` is newer, 0 when equal ("1.2" and "1.2.0"), negative when older ("1.9" is
// older than "1.10"). Every part must be a decimal number; fails with
// CodedError("update_version_invalid") otherwise ("3-beta", "", "1..2").
int compareVersions(const QString& a, const QString& b);

// Whether `text` may stand as one path segment of a release file's address: not empty, not
// "." or "..", printable ASCII only, without "/", "\", "?", "#", "%" or white space.
bool isSafePathSegment(const QString& text);

// Reads the manifest `body` for this build kind (`buildVariant`) and decides:
// - no version for the build kind under "latest": the no-update value (empty texts);
// - else hasUpdate = the version is newer than `runningVersion`, and the download address is
//   `websiteUrl`, or, for an update whose first release of that version names a file for the
//   build kind, `serverOrigin` + "/releases/" + version + "/" + file (when both are safe path
//   segments; otherwise the website address stays).
// Fails with CodedError: "update_manifest_malformed" (not a JSON object, too large or deep),
// "update_manifest_invalid" ("latest" missing or not an object, a value of the wrong kind
// where the manifest is read, a release element that is not an object), or
// "update_version_invalid" (see compareVersions).
UpdateInfo parseUpdateManifest(std::string_view body, const QString& runningVersion,
                               const QString& websiteUrl, const QString& serverOrigin,
                               std::string_view buildVariant);

// ---- providers ----------------------------------------------------------------------------

// The origin of the update server (default: updateServerOrigin()); tests point it elsewhere.
extern const providers::Provider<QString> updateServerProvider;

// The platform (brand) of the signed-in account, none when signed out; follows the sign-in
// state. Tests put a value in its place.
extern const providers::Provider<std::optional<QString>> updateAccountPlatformProvider;

// The running application's version and build number (default: the values built in).
extern const providers::FutureProvider<sys::AppVersion> packageInfoProvider;

// One update check: warms the account API client's address cache for the update server's host,
// fetches "/version.json" through that client without its bearer token, and reads it with
// parseUpdateManifest against the running version and the website address of the signed-in
// account. Fails with the error of the step that failed (transport, HTTP status, manifest).
//
// It is discarded when nobody watches it: watch it through UpdateWatch, so that the last watch
// to end drops the result and the next watcher runs a fresh check.
extern const providers::FutureProvider<UpdateInfo> updateProvider;

// A watch of updateProvider in one container: builds it when it has no result (a check runs),
// calls the listener with every new state (at once with the current one), and, when the last
// watch of the container ends, discards the result. Move-only; safe to end after the container
// is gone.
class UpdateWatch {
public:
    using Value = providers::AsyncValue<UpdateInfo>;
    using Listener = std::function<void(const Value&)>;

    UpdateWatch() = default;
    UpdateWatch(providers::ProviderContainer& container, Listener listener);
    UpdateWatch(UpdateWatch&& other) noexcept;
    UpdateWatch& operator=(UpdateWatch&& other) noexcept;
    UpdateWatch(const UpdateWatch&) = delete;
    UpdateWatch& operator=(const UpdateWatch&) = delete;
    ~UpdateWatch();

    void close();

    struct Watchers;  // the count of one container's watches

private:
    providers::ProviderContainer* container_ = nullptr;
    std::shared_ptr<Watchers> watchers_;
    providers::Subscription subscription_;
};

}  // namespace zorv::settings
