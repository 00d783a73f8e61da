/*
 * Turns one proxy node into the finished core configuration text for a shortcut, stamped with the
 * times before its building and after its name resolution. The work is one coroutine with a fixed
 * order: rule files, build, pre-resolve, size check; an exception at any step ends it without a
 * result. The outside work goes through one shared, read-only bundle of dependencies, which the
 * provider near the end fills with the app's own implementations.
 */
#include "client/features/shortcuts/zorv_shortcut_snapshot_preparer.h"

#include <chrono>
#include <utility>

#include "client/features/shortcuts/zorv_shortcut_preferences.h"
#include "client/features/vpn/config/config_pre_resolver.h"
#include "client/features/vpn/config/vpn_config_builder.h"
#include "client/features/vpn/session/vpn_connect_deadline.h"
#include "client/features/vpn/session/vpn_connect_steps.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "platform/async/coded_error.h"

namespace zorv::vpn {

namespace {

using namespace std::chrono_literals;

// The installer checks a deadline between steps; two local file copies never come near it.
constexpr async::Duration kRuleFileBudget = 60s;

}  // namespace

DefaultZorvShortcutSnapshotPreparer::DefaultZorvShortcutSnapshotPreparer(
    ZorvShortcutSnapshotDependencies dependencies)
    : deps_(std::make_shared<const ZorvShortcutSnapshotDependencies>(std::move(dependencies))) {}

QCoro::Task<ZorvPreparedShortcutSnapshot> DefaultZorvShortcutSnapshotPreparer::prepare(
    subscription::ProxyNodePtr node, GeoRegion region) {
    // The local copy keeps the dependencies alive in the coroutine frame, so the calls after each
    // suspension stay valid even if the preparer has been destroyed meanwhile.
    const std::shared_ptr<const ZorvShortcutSnapshotDependencies> deps = deps_;
    if (!node) throw CodedError("shortcut_node_missing");
    if (!deps->assets || !deps->clock) throw CodedError("provider_unavailable");
    const VpnConnectDeadline deadline(kRuleFileBudget, *deps->clock);
    auto installing = installVpnRuleFiles(deps->supportDir, *deps->assets, deadline);
    co_await std::move(installing);

    ZorvPreparedShortcutSnapshot snapshot;
    // Taken after the rule files are in place, so the time spent installing them does not age the
    // snapshot.
    snapshot.preparedAtMs = deps->clock->wallNowMs();
    std::string document = deps->build(*node, region);
    auto resolving = deps->resolve(std::move(document), region);
    std::string resolved = co_await std::move(resolving);
    snapshot.preResolvedAtMs = deps->clock->wallNowMs();
    // The limit counts UTF-8 bytes, so it is tested on the std::string; a QString would count
    // UTF-16 units instead. Exactly 262144 bytes pass, 262145 throw.
    if (resolved.size() > kShortcutConfigMaxBytes) {
        throw ZorvShortcutFormatError(kShortcutConfigTooLarge);
    }
    snapshot.xrayConfig = QString::fromStdString(resolved);
    co_return snapshot;
}

const providers::Provider<std::shared_ptr<ZorvShortcutSnapshotPreparer>>
    zorvShortcutSnapshotPreparerProvider{
        "zorvShortcutSnapshotPreparer", [](providers::Ref& ref) {
            ZorvShortcutSnapshotDependencies deps;
            deps.supportDir = ref.read(vpnApplicationSupportDirProvider);
            deps.assets = ref.read(vpnRuleFileAssetsProvider);
            deps.clock = async::Clock::system();
            // A new builder with default options serves each call, so no builder state carries
            // over from one node to the next.
            deps.build = [](const subscription::ProxyNode& node, GeoRegion region) {
                return VpnConfigBuilder().build(node, region, VpnConfigOptions{});
            };
            deps.resolve = [](std::string document, GeoRegion region) {
                const ConfigPreResolver resolver;
                return resolver.resolve(std::move(document), region);
            };
            return std::static_pointer_cast<ZorvShortcutSnapshotPreparer>(
                std::make_shared<DefaultZorvShortcutSnapshotPreparer>(std::move(deps)));
        }};

const providers::Provider<ZorvShortcutGeoResolver> zorvShortcutGeoResolverProvider{
    "zorvShortcutGeoResolver",
    [](providers::Ref& ref) -> ZorvShortcutGeoResolver {
        return ref.read(vpnConfigRegionDecisionProvider);
    }};

}  // namespace zorv::vpn
