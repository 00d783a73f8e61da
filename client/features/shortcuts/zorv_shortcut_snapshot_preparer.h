#pragma once

#include <qcoro/qcorotask.h>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/features/subscription/models/proxy_node.h"
#include "client/shared/network/geo_region.h"
#include "platform/async/clock.h"
#include "platform/providers/provider.h"
#include "platform/storage/asset_store.h"

namespace zorv::vpn {

// A prepared document larger than this many UTF-8 bytes is refused.
inline constexpr std::size_t kShortcutConfigMaxBytes = 262'144;
// Format error of a document above kShortcutConfigMaxBytes.
inline constexpr const char* kShortcutConfigTooLarge = "shortcut_config_too_large";

// The finished core document of one node as a Control Center control starts it.
struct ZorvPreparedShortcutSnapshot {
    QString xrayConfig;
    // Wall-clock milliseconds taken before the document was built.
    std::int64_t preparedAtMs = 0;
    // Wall-clock milliseconds taken after the server names were pre-resolved.
    std::int64_t preResolvedAtMs = 0;
};

// Builds the document of a node for the native shortcut catalog.
class ZorvShortcutSnapshotPreparer {
public:
    virtual ~ZorvShortcutSnapshotPreparer() = default;
    // Fails with the error of the file system, the asset store, the builder or the
    // pre-resolver, or with ZorvShortcutFormatError(kShortcutConfigTooLarge).
    virtual QCoro::Task<ZorvPreparedShortcutSnapshot> prepare(subscription::ProxyNodePtr node,
                                                              GeoRegion region) = 0;
};

// The preparer's collaborators; the defaults are the session controller's own.
struct ZorvShortcutSnapshotDependencies {
    // The application-support directory the core reads its rule files from.
    QString supportDir;
    std::shared_ptr<const storage::AssetStore> assets;
    std::shared_ptr<async::Clock> clock;
    // Builds the plain document (SOCKS on loopback 10801, no tun, no proxy mode).
    std::function<std::string(const subscription::ProxyNode&, GeoRegion)> build;
    // Pre-resolves the document's server names (no connection id, no recorder).
    std::function<QCoro::Task<std::string>(std::string document, GeoRegion)> resolve;
};

// prepare: (1) the rule files "geosite.dat" then "geoip.dat" are installed into the support
// directory through the session controller's installer, which writes a missing file or one that
// differs from the bundled one to a temporary file and renames it into place, so a cut copy can
// never leave a partial file that later calls would keep; a file equal to the bundled one is
// left alone. (2) preparedAtMs, (3) build, (4) pre-resolve, (5) preResolvedAtMs, (6) size check.
class DefaultZorvShortcutSnapshotPreparer final : public ZorvShortcutSnapshotPreparer {
public:
    explicit DefaultZorvShortcutSnapshotPreparer(ZorvShortcutSnapshotDependencies dependencies);

    QCoro::Task<ZorvPreparedShortcutSnapshot> prepare(subscription::ProxyNodePtr node,
                                                      GeoRegion region) override;

private:
    std::shared_ptr<const ZorvShortcutSnapshotDependencies> deps_;
};

// The region decision used for shortcut documents (the standard detector's resolveForConfig).
using ZorvShortcutGeoResolver = std::function<QCoro::Task<GeoDecision>()>;

// The one preparer of a container, wired to the session controller's support directory, rule
// assets, config builder and pre-resolver. Tests override it.
extern const providers::Provider<std::shared_ptr<ZorvShortcutSnapshotPreparer>>
    zorvShortcutSnapshotPreparerProvider;
// The region decision: the session controller's vpnConfigRegionDecisionProvider.
extern const providers::Provider<ZorvShortcutGeoResolver> zorvShortcutGeoResolverProvider;

}  // namespace zorv::vpn
