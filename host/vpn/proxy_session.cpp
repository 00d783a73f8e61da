/*
 * Takes one proxy session from a connect request to a connected system proxy and back. connect
 * checks the request and creates a run, which waits for any earlier cleanup, starts the core,
 * takes the helper's lease and only then counts as connected. A stop goes the other way: the lease
 * is given back, the core is stopped, and endRun publishes the result and wakes whoever waited.
 * run_ names the newest run, while callbacks hold their own run and check its stop and phase,
 * since it may have been stopped or replaced meanwhile. leaseOwed_ outlives a run whose cleanup
 * failed, and it holds back both the next run and a quit.
 */
#include "host/vpn/proxy_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QtGlobal>

#include "core/uuid.h"
#include "host/host_console.h"
#include "host/vpn/core_document.h"
#include "host/vpn/core_process.h"
#include "host/vpn/proxy_lease_client.h"
#include "host/vpn/run_directory.h"
#include "host/vpn/vpn_host_codes.h"
#include "platform/async/coded_error.h"

namespace zorv::host {

namespace {

// The listeners of a proxy-mode document.
constexpr quint16 kSocksPort = 2080;
constexpr quint16 kHttpPort = 2081;
constexpr const char* kRuleFiles[] = {"geosite.dat", "geoip.dat"};
// Outside changes to the system proxy come as bursts of file events; one wake per burst.
constexpr int kSettingsSettleMs = 200;

// A loopback port nobody uses now, for the core's statistics listener; 0 when none is found.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // The port stays zero from this initializer, so bind lets the kernel pick a free one and
    // getsockname reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Returns true only when the whole content reached the file. The permissions are narrowed while
// the file is still empty, before the content goes in.
bool writePrivateFile(const QString& path, const std::string& content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const qint64 size = static_cast<qint64>(content.size());
    const bool written = file.write(content.data(), size) == size;
    // QFile buffers writes, so a full disk may show only when close flushes them; that is why the
    // error is read after closing.
    file.close();
    return written && file.error() == QFileDevice::NoError;
}

// The flag is the key that is set to true, "accepted" or "stopped". An id the caller did not send
// is left out of the answer altogether.
channels::Value receipt(const char* flag, const std::optional<std::string>& requestId,
                        const std::optional<std::string>& parentStartId) {
    channels::Value answer = channels::Value::object();
    answer[flag] = true;
    if (requestId) answer["requestId"] = *requestId;
    if (parentStartId) answer["parentStartId"] = *parentStartId;
    return answer;
}

}  // namespace

// One connect from its request to its end. It is shared, because callbacks of the core, the lease
// and the timer still need it after run_ has moved on to a newer run.
struct ProxySession::Run {
    std::string id;
    std::string serverName;
    std::optional<std::string> cause;
    std::optional<std::string> lanHostToken;
    std::string document;
    QString assetDir;
    int statsPort = 0;
    RunPhase phase = RunPhase::waitingForCleanup;
    // Set once: the first reason to stop is kept and later ones are ignored. It also tells late
    // callbacks that the run is going down.
    std::optional<StopRequest> stop;
    CoreProcess* core = nullptr;  // a child of the session; deleted when the run ends
    // Only the path; the directory itself is held in runDirs_ until endRun erases it.
    QString dir;
    // Run once the run has ended, with the code of a lease that could not be given back.
    std::vector<CleanupDone> onEnded;
    // Callers of failOpen, answered by endRun with the status that follows the cleanup.
    std::vector<std::function<void(channels::Value)>> failOpenWaiters;
};

ProxySession::ProxySession(VpnHostOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    // Without a helper socket lease_ stays null. prepare then answers false and connect refuses,
    // so no run exists that could reach the code using lease_ unchecked.
    if (options_.helperSocket) {
        ProxyLeaseClient::Options leaseOptions;
        leaseOptions.socketPath = *options_.helperSocket;
        leaseOptions.helperExecutable = options_.helperExecutable;
        lease_ = std::make_unique<ProxyLeaseClient>(std::move(leaseOptions));
        lease_->setOwnerLostHandler(
            [this](const std::string& sessionId, const std::string&) { onOwnerLost(sessionId); });
    }
    // Each event restarts the timer, so the wake comes 200 ms after the last one: events at 0, 50
    // and 120 ms give a single wake at 320 ms.
    settingsSettle_.setSingleShot(true);
    settingsSettle_.setInterval(kSettingsSettleMs);
    QObject::connect(&settingsWatcher_, &QFileSystemWatcher::directoryChanged, this,
                     [this] { settingsSettle_.start(); });
    QObject::connect(&settingsSettle_, &QTimer::timeout, this, [this] {
        // Checked when the timer fires, not when the event came, because the run may have left the
        // connected phase in between.
        if (run_ && run_->phase == RunPhase::connected && wakeListener_)
            wakeListener_("settings_observer");
    });
}

ProxySession::~ProxySession() {
    // The listeners go first, so that nothing in the teardown below can call into a host that is
    // itself being destroyed.
    statusListener_ = nullptr;
    wakeListener_ = nullptr;
    quitListener_ = nullptr;
    // Closing the helper's connection makes it give the user's settings back on its own.
    lease_.reset();
    // The cores (children of this object) are killed, whole groups, before their files go.
    for (CoreProcess* core : findChildren<CoreProcess*>(Qt::FindDirectChildrenOnly)) delete core;
    // The run directories may lie inside the session's own work root, so they go before it.
    runDirs_.clear();
    ownWorkRoot_.reset();
}

void ProxySession::setStatusListener(std::function<void(const channels::Value&)> listener) {
    statusListener_ = std::move(listener);
}

void ProxySession::setWakeListener(std::function<void(const std::string&)> listener) {
    wakeListener_ = std::move(listener);
}

void ProxySession::setQuitListener(std::function<void()> listener) {
    quitListener_ = std::move(listener);
}

// ------------------------------------------------------------------------------- the calls

void ProxySession::prepare(std::function<void(bool)> done) {
    if (options_.refuseAuthorization) {
        qCInfo(hostConsole(), "[VpnHost] prepare_refused host_setting");
        done(false);
        return;
    }
    if (!lease_) {
        qCInfo(hostConsole(),
               "[VpnHost] prepare_refused no_helper_socket (ZORV_SENTREL_SOCKET is not set)");
        done(false);
        return;
    }
    lease_->checkAdmission([done = std::move(done)](ProxyLeaseClient::Result result) {
        if (!result.ok) qCInfo(hostConsole(), "[VpnHost] prepare_refused %s", result.code.c_str());
        done(result.ok);
    });
}

// Every refusal is thrown before run_ changes, so a refused connect leaves an earlier run going as
// it was. Once the checks are passed, the new run is in one of three positions: behind a run that
// has not ended, behind a lease still owed, or free to start.
channels::Value ProxySession::connect(const ConnectRequest& request) {
    if (mode_ == "tun") refuseConnect(vpn_codes::kTunModeUnsupported);
    if (!lease_) refuseConnect(vpn_codes::kHelperUnavailable);
    if (!QFileInfo(options_.v2ray).isExecutable()) refuseConnect(vpn_codes::kCoreMissing);
    const QString assetDir = QString::fromStdString(request.assetDir);
    for (const char* name : kRuleFiles) {
        if (assetDir.isEmpty() || !QFileInfo(QDir(assetDir).filePath(QLatin1String(name))).isFile())
            refuseConnect(vpn_codes::kAssetsMissing);
    }
    // Found before the document is prepared, because the document is built around this port;
    // trafficStats later queries the same one.
    const int statsPort = freeLoopbackPort();
    if (statsPort == 0) refuseConnect(vpn_codes::kPortsBusy);
    PreparedCoreDocument document;
    try {
        document = prepareCoreDocument(request.configJson, statsPort);
    } catch (const CodedError& refused) {
        // Goes through refuseConnect instead of letting the error pass, so that this refusal too
        // is logged and, with nothing running, published.
        refuseConnect(refused.code().c_str());
    }

    auto run = std::make_shared<Run>();
    run->id = sentrel::randomUuidText();
    run->serverName = request.serverName;
    run->cause = request.cause;
    run->lanHostToken = request.lanHostToken;
    run->document = std::move(document.json);
    run->assetDir = assetDir;
    run->statsPort = statsPort;
    const RunPtr earlier = run_;
    // Replaced before the earlier run is stopped: stopRun and endRun publish only for run_, so the
    // old run's stopping statuses no longer cover those of the new one.
    run_ = run;
    // The new run starts once nothing of an earlier one is left: its core stopped and its lease
    // given back.
    if (earlier && earlier->phase != RunPhase::ended) {
        publishRun(run);
        // Registered before stopRun, which can end a run within the call when it has neither lease
        // nor core. If the earlier run is already stopping, stopRun does nothing and this still
        // fires at its end. So with A stopping and B waiting, a connect for C stops B; A's end
        // then ends B, and B's end starts C.
        earlier->onEnded.push_back(
            [this, run](std::optional<std::string> failure) { afterEarlierCleanup(run, failure); });
        stopRun(earlier, StopRequest{StopKind::replaced, {}, request.cause});
    } else if (leaseOwed_) {
        publishRun(run);
        giveBackLease(
            [this, run](std::optional<std::string> failure) { afterEarlierCleanup(run, failure); });
    } else {
        // Nothing to wait for: the core starts once the receipt is on its way.
        run->phase = RunPhase::startingCore;
        publishRun(run);
        // Deferred to the event loop so that the caller has its receipt, with the coreInstanceId,
        // before the core starts or fails.
        QTimer::singleShot(0, this, [this, run] { afterEarlierCleanup(run, std::nullopt); });
    }
    channels::Value answer = receipt("accepted", request.requestId, request.parentStartId);
    answer["coreInstanceId"] = run->id;
    return answer;
}

// Always throws, so the checks in connect need no return after it.
void ProxySession::refuseConnect(const char* code) {
    qCInfo(hostConsole(), "[VpnHost] connect_refused %s", code);
    // With nothing running the refusal is also the session's status.
    if (!active() && !leaseOwed_) {
        HostVpnStatus status;
        status.state = "error";
        status.activeMode = "proxy";
        status.errorMessage = code;
        status.reasonCode = code;
        status.phase = "stopped";
        publish(status);
    }
    throw CodedError(code);
}

channels::Value ProxySession::disconnect(const DisconnectRequest& request) {
    // A run that is already stopping still counts as active; stopRun then ignores the second
    // request and the caller just gets its receipt. The receipt does not wait for the stop, whose
    // outcome comes as a status.
    if (active()) {
        stopRun(run_, StopRequest{StopKind::user, {}, request.cause});
    } else if (leaseOwed_) {
        retryCleanup([](std::optional<std::string>) {});
    }
    return receipt("stopped", request.requestId, request.parentStartId);
}

void ProxySession::setMode(const std::string& mode) {
    if (mode != "tun" && mode != "proxy") throw CodedError(vpn_codes::kInvalidMode);
    // Only connect reads the mode, so a run already under way is not touched by the change.
    mode_ = mode;
}

void ProxySession::trafficStats(std::function<void(TrafficAnswer)> done) {
    // An answer with neither counters nor code means that no run is connected; a query that failed
    // carries a code instead.
    if (!run_ || run_->phase != RunPhase::connected) {
        done(TrafficAnswer{});
        return;
    }
    auto* query = new CoreStatsQuery(options_.effectiveV2ctl(), run_->statsPort, this);
    query->run([done = std::move(done)](std::optional<CoreTrafficCounters> counters) {
        if (counters) {
            done(TrafficAnswer{counters, std::nullopt});
        } else {
            done(TrafficAnswer{std::nullopt, std::string(vpn_codes::kStatsUnavailable)});
        }
    });
}

void ProxySession::failOpen(const std::string& expectedSessionId, const std::string& reason,
                            std::function<void(channels::Value)> done) {
    // The id keeps a late request meant for an earlier run from stopping the one that replaced it.
    if (!run_ || run_->id != expectedSessionId) {
        done(status());
        return;
    }
    if (active()) {
        // Queued before stopRun, which may end the run and answer the waiters within the call. If
        // a stop is already under way, the caller waits for that one.
        run_->failOpenWaiters.push_back(std::move(done));
        stopRun(run_, StopRequest{StopKind::failOpen, reason, std::nullopt});
        return;
    }
    if (!leaseOwed_) {
        done(status());
        return;
    }
    retryCleanup([this, done = std::move(done)](std::optional<std::string>) { done(status()); });
}

void ProxySession::requestQuit() {
    // Set before anything is stopped, because endRun finishes with checkQuit, which acts only when
    // a quit was requested.
    quitRequested_ = true;
    if (active()) {
        stopRun(run_, StopRequest{StopKind::user, {}, std::string("app_quit")});
        return;
    }
    // With a quit request already pending, the cleanup is not tried again: the app's answer to
    // that request decides.
    if (leaseOwed_ && !quitRequestId_) {
        retryCleanup([this](std::optional<std::string>) { checkQuit(); });
        return;
    }
    checkQuit();
}

bool ProxySession::quitCanProceed() const {
    return !active() && !leaseOwed_;
}

bool ProxySession::quitWithPendingCleanup(const std::optional<std::string>& requestId) {
    // A given id must match the pending request. With "a" pending, "a" or no id is accepted and
    // "b" is not; with none pending, only a call without an id can pass, and only while a lease is
    // owed and no run is active.
    const bool accepted = requestId ? quitRequestId_ == requestId
                                    : quitRequestId_.has_value() || (leaseOwed_ && !active());
    if (accepted) approveQuit();
    return accepted;
}

bool ProxySession::cancelPendingQuit(const std::string& requestId) {
    if (quitRequestId_ != requestId) return false;
    quitRequestId_.reset();
    quitRequested_ = false;
    // publish stamps the current quit id on the status, so sending the same status again tells the
    // app that the request is gone.
    publish(status_);
    return true;
}

std::optional<ProxySession::LanOwner> ProxySession::lanOwner() const {
    if (!run_ || run_->phase != RunPhase::connected || !run_->lanHostToken ||
        run_->lanHostToken->empty())
        return std::nullopt;
    return LanOwner{run_->id, *run_->lanHostToken};
}

qint64 ProxySession::corePid() const {
    return run_ && run_->core ? run_->core->pid() : 0;
}

// --------------------------------------------------------------------------------- a run

void ProxySession::afterEarlierCleanup(const RunPtr& run, std::optional<std::string> failure) {
    // Also ends a run that was stopped while it waited: stopRun leaves such a run to this call.
    if (run->phase == RunPhase::ended) return;
    if (!run->stop && failure) {
        // The helper still holds an earlier lease: nothing new may point the system proxy
        // anywhere until that one is back.
        run->stop = StopRequest{StopKind::failure, *failure, std::nullopt};
    }
    if (run->stop) {
        // The failure goes along even when the user stopped the run, so that its last status still
        // says a cleanup is pending.
        endRun(run, failure);
        return;
    }
    beginRun(run);
}

// A failure in here goes through stopRun. With no lease owed and no core yet, that ends the run
// before the call returns, hence the return after each one.
void ProxySession::beginRun(const RunPtr& run) {
    // connect has already set and published this phase for a run that had nothing to wait for; the
    // check avoids sending it twice.
    if (run->phase != RunPhase::startingCore) {
        run->phase = RunPhase::startingCore;
        publishRun(run);
    }

    const QString root = workRoot();
    std::unique_ptr<RunDirectory> dir;
    if (!root.isEmpty() && QDir().mkpath(root))
        dir = RunDirectory::create(QDir(root).filePath(QString::fromStdString(run->id)));
    if (!dir) {
        stopRun(run, StopRequest{StopKind::failure, vpn_codes::kWriteFailed, std::nullopt});
        return;
    }
    run->dir = dir->path();
    runDirs_[run->id] = std::move(dir);
    const QString documentPath = QDir(run->dir).filePath(QStringLiteral("config.json"));
    bool written = writePrivateFile(documentPath, run->document);
    // The core reads its own copy of the rule files, so the app may replace its files at any
    // time without the running core noticing.
    for (const char* name : kRuleFiles) {
        const QString fileName = QLatin1String(name);
        // The first failure skips the remaining copies, and the single check below covers the
        // document and both rule files.
        written = written && QFile::copy(QDir(run->assetDir).filePath(fileName),
                                         QDir(run->dir).filePath(fileName));
    }
    if (!written) {
        stopRun(run, StopRequest{StopKind::failure, vpn_codes::kWriteFailed, std::nullopt});
        return;
    }
    // Tested before the core starts: a port that accepts now belongs to some other program, and
    // the system proxy must not be pointed at it.
    if (CoreProcess::loopbackPortAccepts(kSocksPort) ||
        CoreProcess::loopbackPortAccepts(kHttpPort)) {
        stopRun(run, StopRequest{StopKind::failure, vpn_codes::kPortsBusy, std::nullopt});
        return;
    }

    CoreProcess::Options core;
    core.program = options_.v2ray;
    core.arguments = {QStringLiteral("-config"), documentPath};
    core.workingDirectory = run->dir;
    core.environment = QProcessEnvironment::systemEnvironment();
    // V2Ray looks in this directory for geosite.dat and geoip.dat, so it finds the copies made
    // above.
    core.environment.insert(QStringLiteral("V2RAY_LOCATION_ASSET"), run->dir);
    core.listenerPorts = {kSocksPort, kHttpPort};
    CoreProcess::Callbacks callbacks;
    callbacks.ready = [this, run] { onCoreReady(run); };
    callbacks.failed = [this, run](const char* code) {
        qCInfo(hostConsole(), "[VpnHost] core_failed %s", code);
        if (run->core)
            qCInfo(hostConsole(), "[VpnHost] core_output\n%s", run->core->outputTail().constData());
        stopRun(run, StopRequest{StopKind::failure, code, std::nullopt});
    };
    // An exit that comes during a stop changes nothing, because stopRun ignores a run that already
    // has its reason.
    callbacks.exited = [this, run] {
        qCInfo(hostConsole(), "[VpnHost] core_exited");
        if (run->core)
            qCInfo(hostConsole(), "[VpnHost] core_output\n%s", run->core->outputTail().constData());
        stopRun(run, StopRequest{StopKind::failure, vpn_codes::kCoreExited, std::nullopt});
    };
    // Stored in the run before start, so that a callback fired from within start already finds it
    // for the log and for the stop.
    run->core = new CoreProcess(std::move(core), std::move(callbacks), this);
    run->core->start();
}

void ProxySession::onCoreReady(const RunPtr& run) {
    // The core can report ready just after a stop began. Going on would acquire a lease after the
    // stop had already found none to give back.
    if (run->stop) return;
    run->phase = RunPhase::acquiringLease;
    // From here on the helper may record a lease for this run, whatever it answers.
    leaseOwed_ = run->id;
    // The count belongs to one lease: a first failed give-back shows 1, a failed retry 2, and the
    // next lease starts from 0 again.
    cleanupFailures_ = 0;
    publishRun(run);
    lease_->acquire(run->id, [this, run](ProxyLeaseClient::Result result) {
        onLeaseAcquired(run, result.ok, result.code);
    });
}

void ProxySession::onLeaseAcquired(const RunPtr& run, bool ok, const std::string& code) {
    // When a stop came during the exchange, the answer no longer matters: leaseOwed_ was set
    // before it, so the stop gives the lease back either way.
    if (run->stop || run->phase != RunPhase::acquiringLease) return;
    if (!ok) {
        qCInfo(hostConsole(), "[VpnHost] lease_refused %s", code.c_str());
        stopRun(run, StopRequest{StopKind::failure, code, std::nullopt});
        return;
    }
    run->phase = RunPhase::connected;
    publishRun(run);
    armSettingsObserver(true);
}

void ProxySession::onOwnerLost(const std::string& sessionId) {
    if (!run_ || run_->id != sessionId || run_->stop) return;
    // Before these two phases the run has asked for no lease, so losing the helper does not end it
    // here.
    if (run_->phase != RunPhase::acquiringLease && run_->phase != RunPhase::connected) return;
    qCInfo(hostConsole(), "[VpnHost] helper_connection_lost");
    stopRun(run_, StopRequest{StopKind::failure, vpn_codes::kHelperUnavailable, std::nullopt});
}

void ProxySession::stopRun(const RunPtr& run, StopRequest request) {
    // The first reason wins. After a user's disconnect, the exit of the core that the stop itself
    // brings about cannot turn the result into a failure.
    if (run->stop || run->phase == RunPhase::ended) return;
    run->stop = std::move(request);
    // Remembered because the phase is overwritten next, while the waiting case below still depends
    // on it.
    const RunPhase was = run->phase;
    run->phase = RunPhase::stopping;
    if (run == run_) {
        armSettingsObserver(false);
        publishRun(run);
    }
    // A run still waiting for an earlier cleanup has started nothing; it ends when that
    // cleanup reports.
    if (was == RunPhase::waitingForCleanup) return;
    // The settings first, so that the system proxy never points at listeners that are gone.
    giveBackLease([this, run](std::optional<std::string> failure) {
        // The core is stopped even when the lease could not be given back; the failure is carried
        // along for endRun to report.
        auto finish = [this, run, failure] { endRun(run, failure); };
        if (run->core) {
            run->core->stop(std::move(finish));
        } else {
            finish();
        }
    });
}

void ProxySession::endRun(const RunPtr& run, std::optional<std::string> failure) {
    if (run->phase == RunPhase::ended) return;
    // Set before anything is published or called, so that active() is already false for the
    // listeners and for checkQuit.
    run->phase = RunPhase::ended;
    if (run->core) {
        // Deleted later and not here, because this may be running inside one of the core's own
        // callbacks.
        run->core->deleteLater();
        run->core = nullptr;
    }
    runDirs_.erase(run->id);

    const StopRequest stop = run->stop.value_or(StopRequest{});
    HostVpnStatus ended = runStatus(*run);
    ended.phase = "stopped";
    // A failed cleanup outranks the reason for the stop. If the core exited and the lease then
    // could not be given back, reasonCode holds the cleanup's code and stopReasonCode keeps
    // kCoreExited.
    if (failure) {
        ended.state = "error";
        ended.errorMessage = *failure;
        ended.reasonCode = *failure;
        if (!stop.code.empty()) ended.stopReasonCode = stop.code;
        ended.requiresExplicitRetry = true;
        ended.nativeStopped = false;
        qCInfo(hostConsole(), "[VpnHost] cleanup_pending %s", failure->c_str());
    } else {
        ended.nativeStopped = true;
        // runStatus has filled in codes for the stopping phase; they are cleared here and set
        // again only for the kinds that end with one.
        ended.reasonCode.reset();
        ended.stopReasonCode.reset();
        ended.requiresExplicitRetry = false;
        switch (stop.kind) {
            case StopKind::user:
            case StopKind::replaced:
                ended.state = "disconnected";
                break;
            case StopKind::failure:
                ended.state = "error";
                ended.errorMessage = stop.code;
                ended.reasonCode = stop.code;
                ended.stopReasonCode = stop.code;
                break;
            case StopKind::failOpen:
                ended.state = "disconnected";
                ended.stopReasonCode = stop.code;
                ended.requiresExplicitRetry = true;
                break;
        }
    }
    if (run == run_) publish(ended);

    // Taken out of the run before the calls, since a continuation may start the next run at once.
    // The final status was published above, so the next run's statuses come after it.
    auto continuations = std::move(run->onEnded);
    run->onEnded.clear();
    for (auto& next : continuations) next(failure);
    auto waiters = std::move(run->failOpenWaiters);
    run->failOpenWaiters.clear();
    // A fail-open caller whose run was replaced gets the end of that run, not the status of the
    // newer one.
    const channels::Value map = run == run_ ? status() : ended.toMap();
    for (auto& waiter : waiters) waiter(map);
    checkQuit();
}

// ------------------------------------------------------------------------- the lease owed

void ProxySession::giveBackLease(CleanupDone done) {
    // With nothing owed, done runs within this call, so callers must have their own state in order
    // first. Callers that come during an exchange join it: the helper is asked once and all of
    // them get the same result.
    if (!leaseOwed_) {
        done(std::nullopt);
        return;
    }
    giveBackWaiters_.push_back(std::move(done));
    if (givingBack_) return;
    givingBack_ = true;
    const std::string session = *leaseOwed_;
    lease_->giveBack(session, [this, session](ProxyLeaseClient::Result result) {
        // Cleared before the waiters run, because checkQuit does nothing while a give-back is
        // under way.
        givingBack_ = false;
        std::optional<std::string> failure;
        if (result.ok) {
            if (leaseOwed_ == session) leaseOwed_.reset();
        } else {
            ++cleanupFailures_;
            // A failure without a code gets a fixed one, so that the statuses built from it never
            // carry an empty reason.
            failure = result.code.empty() ? std::string("mac_proxy_restore_failed") : result.code;
        }
        // Moved to a local list first, so that a waiter that asks for another give-back does not
        // change the list being walked.
        auto waiters = std::move(giveBackWaiters_);
        giveBackWaiters_.clear();
        for (auto& waiter : waiters) waiter(failure);
    });
}

// Publishes a "restoring" status built on the last one, then a second status with the outcome,
// unless a new run has taken over by then.
void ProxySession::retryCleanup(CleanupDone done) {
    HostVpnStatus restoring = status_;
    restoring.state = "disconnecting";
    restoring.phase = "restoring";
    restoring.nativeStopped = false;
    restoring.requiresExplicitRetry = true;
    publish(restoring);
    giveBackLease([this, done = std::move(done)](std::optional<std::string> failure) {
        // A connect that came meanwhile waited for this cleanup and speaks for the session now.
        if (!active()) {
            HostVpnStatus after = status_;
            after.phase = "stopped";
            after.cleanupFailures = cleanupFailures_;
            after.requiresExplicitRetry = true;
            after.nativeStopped = !failure;
            if (failure) {
                after.state = "error";
                after.errorMessage = *failure;
                after.reasonCode = *failure;
            } else {
                after.state = "disconnected";
                after.errorMessage.reset();
                after.reasonCode.reset();
            }
            publish(after);
        }
        done(failure);
    });
}

// ------------------------------------------------------------------------------------ quit

void ProxySession::checkQuit() {
    // Runs at each run's end, and so returns quietly unless a quit was requested and both the run
    // and any give-back are finished.
    if (!quitRequested_ || active() || givingBack_) return;
    if (!leaseOwed_) {
        approveQuit();
        return;
    }
    if (quitRequestId_) return;
    // The user's settings could not be given back: the app asks the user whether to quit
    // anyway and leave them to the helper.
    quitRequestId_ = sentrel::randomUuidText();
    // The status itself is unchanged; publish adds the new quit id to it, which is how the request
    // reaches the app.
    publish(status_);
}

void ProxySession::approveQuit() {
    // Reset before the listener is called, so that a further checkQuit, such as that of an older
    // run ending, does not approve the same quit twice.
    quitRequested_ = false;
    quitRequestId_.reset();
    if (quitListener_) quitListener_();
}

// -------------------------------------------------------------------------------- statuses

bool ProxySession::active() const {
    return run_ && run_->phase != RunPhase::ended;
}

// Built afresh from the run each time, so codes of an earlier run cannot linger. The cause of the
// stop, when it has one, replaces that of the connect.
HostVpnStatus ProxySession::runStatus(const Run& run) const {
    HostVpnStatus status;
    status.serverName = run.serverName;
    status.activeMode = "proxy";
    status.coreInstanceId = run.id;
    status.cause = run.stop && run.stop->cause ? run.stop->cause : run.cause;
    status.cleanupFailures = cleanupFailures_;
    status.nativeStopped = false;
    switch (run.phase) {
        case RunPhase::waitingForCleanup:
            status.state = "connecting";
            status.phase = "waiting_for_cleanup";
            break;
        case RunPhase::startingCore:
            status.state = "connecting";
            status.phase = "starting_core";
            break;
        case RunPhase::acquiringLease:
            status.state = "connecting";
            status.phase = "acquiring_lease";
            break;
        case RunPhase::connected:
            status.state = "connected";
            status.phase = "running";
            break;
        case RunPhase::stopping:
        // endRun has already set the ended phase when it calls this; it takes the stopping status
        // and overwrites what differs.
        case RunPhase::ended:
            status.state = "disconnecting";
            status.phase = "stopping";
            if (run.stop && run.stop->kind == StopKind::failure) {
                status.reasonCode = run.stop->code;
                status.stopReasonCode = run.stop->code;
            } else if (run.stop && run.stop->kind == StopKind::failOpen) {
                status.reasonCode = run.stop->code;
                status.stopReasonCode = run.stop->code;
                status.requiresExplicitRetry = true;
            }
            break;
    }
    return status;
}

void ProxySession::publishRun(const RunPtr& run) {
    publish(runStatus(*run));
}

// Takes a copy, because callers also pass status_ itself. The status is stored before the listener
// runs, so a listener that calls status() sees the new one.
void ProxySession::publish(HostVpnStatus status) {
    status.proxyQuitRequestId = quitRequestId_;
    status_ = std::move(status);
    if (statusListener_) statusListener_(status_.toMap());
}

void ProxySession::armSettingsObserver(bool armed) {
    if (options_.systemConfigurationDir.isEmpty()) return;
    // Drops a wake still waiting from an earlier burst, so that it cannot fire after the run has
    // been stopped.
    settingsSettle_.stop();
    // Qt warns when removePaths is given an empty list, so it is called only when something is
    // watched.
    if (const QStringList watched = settingsWatcher_.directories(); !watched.isEmpty())
        settingsWatcher_.removePaths(watched);
    if (armed) settingsWatcher_.addPath(options_.systemConfigurationDir);
}

// An empty result means that no directory could be made, which beginRun reports as kWriteFailed.
// The session's own root is made on first use and shared by later runs.
QString ProxySession::workRoot() {
    if (!options_.workDir.isEmpty()) return options_.workDir;
    if (!ownWorkRoot_)
        ownWorkRoot_ = RunDirectory::createUnique(QDir::tempPath(), QLatin1String(kVpnTempPrefix));
    return ownWorkRoot_ ? ownWorkRoot_->path() : QString();
}

}  // namespace zorv::host
