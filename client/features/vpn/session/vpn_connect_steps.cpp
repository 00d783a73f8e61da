#include "client/features/vpn/session/vpn_connect_steps.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "client/shared/diagnostics/diagnostic_service.h"
#include "platform/async/coded_error.h"
#include "platform/async/sleep.h"
#include "platform/async/with_timeout.h"
#include "platform/json/utf8.h"

namespace zorv::vpn {

namespace {

using namespace std::chrono_literals;

// The node name is a free text of the diagnostics: at most this many UTF-16 code units.
constexpr std::size_t kMaxNodeNameUnits = 256;

constexpr async::Duration kNativeTerminalBudget = 10s;
constexpr async::Duration kNativeTerminalReadLimit = 2s;
constexpr async::Duration kNativeTerminalPollInterval = 500ms;
constexpr int kNativeTerminalMaxReads = 20;

// The label without control characters (below U+0020, and U+007F), cut at a code point
// boundary so that it stays within the bound. Nothing when the label is not strict UTF-8, as
// such a text could never pass the safety test.
std::optional<std::string> cleanNodeName(const std::string& label) {
    const std::optional<std::u32string> codePoints = json::decodeUtf8(label);
    if (!codePoints) return std::nullopt;
    std::u32string kept;
    std::size_t units = 0;
    for (const char32_t cp : *codePoints) {
        if (cp < 0x20 || cp == 0x7F) continue;
        const std::size_t width = cp >= 0x10000 ? 2 : 1;
        if (units + width > kMaxNodeNameUnits) break;
        units += width;
        kept.push_back(cp);
    }
    return QString::fromUcs4(kept.data(), static_cast<qsizetype>(kept.size())).toStdString();
}

// Adds `key: value` when the pair alone passes the diagnostics safety test.
void putIfSafe(json::Value& data, const char* key, json::Value value) {
    json::Value single = json::Value::object();
    single[key] = value;
    if (diagnostics::DiagnosticService::isSafeData(single)) data[key] = std::move(value);
}

// `value` when the pair alone passes the safety test, else "unknown".
std::string safeOrUnknown(const char* key, const std::optional<std::string>& value) {
    if (value) {
        json::Value single = json::Value::object();
        single[key] = *value;
        if (diagnostics::DiagnosticService::isSafeData(single)) return *value;
    }
    return "unknown";
}

bool isTerminal(const VpnStatusPtr& status, bool requireNativeStopped) {
    if (!status) return false;
    if (status->state != VpnState::disconnected && status->state != VpnState::error) return false;
    return !requireNativeStopped || status->nativeStopped.value_or(false);
}

// Whether `path` holds exactly `bytes` (compared only when the sizes match).
bool holdsBytes(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != bytes.size()) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    return file.readAll() == bytes;
}

void throwIfExhausted(const VpnConnectDeadline& deadline) {
    if (deadline.remaining() <= async::Duration::zero()) throw VpnConnectDeadlineExhaustedError();
}

}  // namespace

std::string textForm(VpnTerminalStartResult result) {
    switch (result) {
        case VpnTerminalStartResult::started:
            return "VpnTerminalStartResult.started";
        case VpnTerminalStartResult::stale:
            return "VpnTerminalStartResult.stale";
        case VpnTerminalStartResult::nonTerminal:
            return "VpnTerminalStartResult.nonTerminal";
    }
    return "VpnTerminalStartResult.unknown";
}

QCoro::Task<VpnTerminalStartResult> runVpnStartAfterTerminalTeardown(
    std::function<bool()> isCurrent, std::function<QCoro::Task<void>()> start,
    std::function<QCoro::Task<bool>()> teardown) {
    const bool stopped = co_await teardown();
    if (!isCurrent()) co_return VpnTerminalStartResult::stale;
    if (!stopped) co_return VpnTerminalStartResult::nonTerminal;
    co_await start();
    co_return VpnTerminalStartResult::started;
}

QCoro::Task<bool> waitForAccountRuntimeCleanupBarrier(std::function<bool()> isCurrent,
                                                      std::function<QCoro::Task<bool>()> barrier) {
    bool passed = false;
    try {
        passed = co_await barrier();
    } catch (...) {
        passed = false;
    }
    if (!passed) co_return false;
    co_return isCurrent();
}

QCoro::Task<subscription::ProxyNodePtr> resolveAutoConnectTarget(
    std::function<QCoro::Task<bool>()> preferSecureDns,
    std::function<QCoro::Task<subscription::ProxyNodePtr>()> fallback) {
    bool secureDns = false;
    try {
        secureDns = co_await preferSecureDns();
    } catch (...) {
        // An unreadable preference must not block the start: the ordinary node is taken.
        secureDns = false;
    }
    if (secureDns) co_return subscription::secureDnsPseudoNode();
    co_return co_await fallback();
}

QCoro::Task<VpnStatusPtr> cleanupFailedConnect(std::function<QCoro::Task<bool>()> teardown,
                                               std::string errorMessage, bool reconnecting,
                                               std::function<void(std::exception_ptr)> onError,
                                               async::Duration limit, async::Clock& clock) {
    std::exception_ptr failure;
    try {
        // Whether the stop was confirmed does not matter here: the start has failed either way.
        co_await async::withTimeout(clock, limit, teardown());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && onError) onError(failure);
    if (reconnecting) co_return VpnStatusPtr{};
    co_return VpnStatus::stamped(
        VpnStatus{.state = VpnState::error, .errorMessage = std::move(errorMessage)}, clock);
}

json::Value buildSelectedNodeDiagnosticData(const subscription::ProxyNode& node,
                                            const std::string& connectionId,
                                            const std::optional<std::string>& mode) {
    json::Value data = json::Value::object();
    data["stage"] = "selected_node";
    data["status"] = "started";
    data["source"] = "app";
    data["connectionId"] = connectionId;
    data["actualDialEndpoint"] = "unavailable";
    if (const auto name = cleanNodeName(node.label())) putIfSafe(data, "nodeName", *name);
    putIfSafe(data, "serverHost", node.address());
    putIfSafe(data, "serverPort", node.port());
    putIfSafe(data, "protocol", std::string(subscription::wireName(node.protocol())));
    const std::optional<std::string>& network = node.network();
    data["transport"] =
        safeOrUnknown("transport", network && !network->empty() ? *network : std::string("tcp"));
    data["tlsMode"] = node.reality() ? "reality" : node.tls() ? "tls" : "none";
    data["mode"] = safeOrUnknown("mode", mode);
    return data;
}

QCoro::Task<bool> awaitNativeVpnTerminal(std::function<QCoro::Task<VpnStatusPtr>()> readStatus,
                                         bool requireNativeStopped, async::Clock& clock) {
    const VpnConnectDeadline deadline(kNativeTerminalBudget, clock);
    for (int read = 1; read <= kNativeTerminalMaxReads; ++read) {
        const async::Duration limit = deadline.cap(kNativeTerminalReadLimit);
        if (limit <= async::Duration::zero()) co_return false;
        VpnStatusPtr status;
        bool timedOut = false;
        try {
            status = co_await async::withTimeout(clock, limit, readStatus());
        } catch (const async::TimeoutError&) {
            timedOut = true;
        }
        if (timedOut) co_return false;
        if (isTerminal(status, requireNativeStopped)) co_return true;
        if (read == kNativeTerminalMaxReads) break;
        const async::Duration pause = deadline.cap(kNativeTerminalPollInterval);
        if (pause <= async::Duration::zero()) co_return false;
        co_await async::sleep(clock, pause);
    }
    co_return false;
}

QCoro::Task<void> installVpnRuleFiles(const QString& assetDir, const storage::AssetStore& assets,
                                      const VpnConnectDeadline& deadline) {
    for (const char* name : kVpnRuleFiles) {
        throwIfExhausted(deadline);
        const QString fileName = QString::fromLatin1(name);
        const QByteArray bundled = assets.read(QStringLiteral("assets/") + fileName);
        const QString target = QDir(assetDir).filePath(fileName);
        // A file left by an older release differs from the bundled one and is replaced.
        if (holdsBytes(target, bundled)) continue;
        throwIfExhausted(deadline);
        if (!QDir().mkpath(assetDir)) throw CodedError("asset_write_failed");
        // QSaveFile writes beside the target and renames over it on commit, so the core never
        // reads a partial file, even when the write is cut short.
        QSaveFile out(target);
        if (!out.open(QIODevice::WriteOnly) || out.write(bundled) != bundled.size() ||
            !out.commit()) {
            throw CodedError("asset_write_failed");
        }
    }
    co_return;
}

}  // namespace zorv::vpn
