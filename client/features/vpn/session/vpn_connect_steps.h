#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/subscription/models/proxy_node.h"
#include "client/features/vpn/bridge/vpn_status.h"
#include "client/features/vpn/session/lan_dns_capture.h"
#include "client/features/vpn/session/vpn_connect_deadline.h"
#include "platform/async/clock.h"
#include "platform/json/json_error.h"
#include "platform/storage/asset_store.h"

namespace zorv::vpn {

// How a start behind the stop of whatever ran before ended.
enum class VpnTerminalStartResult { started, stale, nonTerminal };
// "VpnTerminalStartResult.started", ".stale", ".nonTerminal".
std::string textForm(VpnTerminalStartResult result);

// Stops what runs, then starts: stale when `isCurrent` fails after the stop, nonTerminal when
// the stop was not confirmed (nothing is started), else started once `start` has ended.
QCoro::Task<VpnTerminalStartResult> runVpnStartAfterTerminalTeardown(
    std::function<bool()> isCurrent, std::function<QCoro::Task<void>()> start,
    std::function<QCoro::Task<bool>()> teardown);

// The account cleanup barrier: false when it answers anything but true or fails, else the
// answer of `isCurrent`.
QCoro::Task<bool> waitForAccountRuntimeCleanupBarrier(std::function<bool()> isCurrent,
                                                      std::function<QCoro::Task<bool>()> barrier);

// The node an automatic start connects: the Secure DNS pseudo-node when `preferSecureDns`
// answers true; the fallback's answer when it answers false or fails.
QCoro::Task<subscription::ProxyNodePtr> resolveAutoConnectTarget(
    std::function<QCoro::Task<bool>()> preferSecureDns,
    std::function<QCoro::Task<subscription::ProxyNodePtr>()> fallback);

// Stops the native side after a failed start, waiting at most `limit`; a failure or the
// time-out goes to `onError` only. Then nothing while a reconnect owns what is published, else
// an error status carrying `errorMessage`.
QCoro::Task<VpnStatusPtr> cleanupFailedConnect(std::function<QCoro::Task<bool>()> teardown,
                                               std::string errorMessage, bool reconnecting,
                                               std::function<void(std::exception_ptr)> onError,
                                               async::Duration limit, async::Clock& clock);

// The "selected_node" record of a start: fixed keys, plus each node fact that passes the
// diagnostics safety test on its own.
json::Value buildSelectedNodeDiagnosticData(const subscription::ProxyNode& node,
                                            const std::string& connectionId,
                                            const std::optional<std::string>& mode);

// Polls `readStatus` until the native side reports a terminal status (disconnected or error,
// and nativeStopped true when `requireNativeStopped`): 10 s in all, at most 20 reads of at most
// 2 s each, 500 ms apart. False when that runs out or a read times out; any other failure of a
// read propagates.
QCoro::Task<bool> awaitNativeVpnTerminal(std::function<QCoro::Task<VpnStatusPtr>()> readStatus,
                                         bool requireNativeStopped, async::Clock& clock);

// The routing rule files the core reads, copied from the bundled assets into the
// application-support directory.
inline constexpr const char* kVpnRuleFiles[] = {"geosite.dat", "geoip.dat"};

// Puts "geosite.dat" and then "geoip.dat" into `assetDir` from the assets "assets/<name>" of
// `assets`: a missing file, or one whose content differs from the bundled one, is written to a
// temporary file and renamed into place, so a cut write never leaves a partial file behind. Each
// step checks the deadline first (none left: VpnConnectDeadlineExhaustedError). Asset failures
// propagate as the store's CodedError.
QCoro::Task<void> installVpnRuleFiles(const QString& assetDir, const storage::AssetStore& assets,
                                      const VpnConnectDeadline& deadline);

}  // namespace zorv::vpn
