/*
 * Runs one VPN core as a child process and moves it through the phases idle, starting, ready,
 * stopping and ended. start() forks the program into its own process group, then a timer polls the
 * listener ports until each accepts, which makes the core ready. A limit timer or an early exit
 * turns the start into a failure instead. stop() works from every phase: it drops the owner's
 * callbacks, signals the group and runs the queued waiters once QProcess reports the child gone.
 * The phase decides what a finished process means, so it is set before a callback is run.
 */
#include "host/vpn/core_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>
#include <utility>

#include "host/vpn/vpn_host_codes.h"

namespace zorv::host {

namespace {
// Enough of the core's output to see why it ended.
constexpr qsizetype kOutputTailBytes = 4096;
}  // namespace

CoreProcess::CoreProcess(Options options, Callbacks callbacks, QObject* parent)
    : QObject(parent), options_(std::move(options)), callbacks_(std::move(callbacks)) {
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // The pipe has to be drained while the core runs, or a talkative core would fill QProcess's
    // buffer without limit; only the last 4096 bytes are kept.
    connect(&process_, &QProcess::readyRead, this, [this] {
        output_ += process_.readAll();
        if (output_.size() > kOutputTailBytes) output_ = output_.right(kOutputTailBytes);
    });
    // started comes after a successful exec, so a nonzero pid_ also means that the child has
    // already made its own process group.
    connect(&process_, &QProcess::started, this, [this] { pid_ = process_.processId(); });
    connect(&process_, &QProcess::finished, this, [this] { onFinished(); });
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A program that could not be run never reports finished.
        if (error == QProcess::FailedToStart) onFinished();
    });
    pollTimer_.setInterval(options_.readyPollMs);
    connect(&pollTimer_, &QTimer::timeout, this, [this] { onPoll(); });
    readyLimit_.setSingleShot(true);
    connect(&readyLimit_, &QTimer::timeout, this, [this] {
        // The process is left running here. The phase becomes ended, so its later exit reports
        // nothing more, and the owner's stop() still finds it running and ends it.
        if (phase_ != Phase::starting) return;
        pollTimer_.stop();
        phase_ = Phase::ended;
        reportFailed(vpn_codes::kStartTimeout);
    });
    killTimer_.setSingleShot(true);
    connect(&killTimer_, &QTimer::timeout, this, [this] { signalGroup(SIGKILL); });
}

CoreProcess::~CoreProcess() {
    // Waiting below would otherwise deliver finished to this half-destroyed object and run its
    // callbacks or stop waiters.
    disconnect(&process_, nullptr, this, nullptr);
    if (process_.state() != QProcess::NotRunning) {
        signalGroup(SIGKILL);
        process_.waitForFinished(2000);
    }
}

void CoreProcess::start() {
    if (phase_ != Phase::idle) return;
    phase_ = Phase::starting;
    if (!QFileInfo(options_.program).isExecutable()) {
        phase_ = Phase::ended;
        // Deferred to the event loop so that the failure never arrives inside start(). A stop()
        // made in between clears the callbacks, and the report then does nothing.
        QTimer::singleShot(0, this, [this] { reportFailed(vpn_codes::kCoreMissing); });
        return;
    }
    const pid_t host = getpid();
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process_.setChildProcessModifier([host] {
        // Makes the child the leader of a group whose id is its own pid, which is what
        // signalGroup() addresses with a negative pid.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The host may have died before the line above took effect.
        if (getppid() != host) _exit(127);
    });
    process_.setProgram(options_.program);
    process_.setArguments(options_.arguments);
    process_.setWorkingDirectory(options_.workingDirectory);
    process_.setProcessEnvironment(options_.environment);
    process_.start(QIODevice::ReadOnly);
    pollTimer_.start();
    readyLimit_.start(options_.readyLimitMs);
}

void CoreProcess::onPoll() {
    if (phase_ != Phase::starting || process_.state() != QProcess::Running) return;
    for (const quint16 port : options_.listenerPorts) {
        if (!portAccepts(options_.listenerAddress, port)) return;
    }
    pollTimer_.stop();
    readyLimit_.stop();
    phase_ = Phase::ready;
    // A copy: the callback may stop this core, which drops the callbacks.
    if (auto ready = callbacks_.ready) ready();
}

void CoreProcess::onFinished() {
    pollTimer_.stop();
    readyLimit_.stop();
    switch (phase_) {
        case Phase::starting:
            phase_ = Phase::ended;
            reportFailed(vpn_codes::kStartFailed);
            break;
        case Phase::ready:
            phase_ = Phase::ended;
            if (auto exited = callbacks_.exited) exited();
            break;
        case Phase::stopping:
            finishStop();
            break;
        case Phase::idle:
        case Phase::ended:
            break;
    }
}

void CoreProcess::reportFailed(const char* code) {
    if (auto failed = callbacks_.failed) failed(code);
}

void CoreProcess::stop(std::function<void()> done) {
    callbacks_ = Callbacks{};
    pollTimer_.stop();
    readyLimit_.stop();
    // Each caller's waiter is queued, also when a stop is already under way; a repeated stop sends
    // no second SIGTERM and does not restart the grace.
    if (done) stopWaiters_.push_back(std::move(done));
    if (phase_ == Phase::stopping) return;
    if (process_.state() == QProcess::NotRunning) {
        finishStop();
        return;
    }
    phase_ = Phase::stopping;
    signalGroup(SIGTERM);
    killTimer_.start(options_.stopGraceMs);
}

void CoreProcess::finishStop() {
    phase_ = Phase::ended;
    killTimer_.stop();
    // Taken out of the member first, because a waiter may call stop() again, which would add to
    // the vector while it is being walked.
    auto waiters = std::move(stopWaiters_);
    stopWaiters_.clear();
    for (auto& waiter : waiters) waiter();
}

void CoreProcess::signalGroup(int signal) const {
    if (pid_ <= 0) {
        // Not yet running a program of its own: only the forked child can be signalled.
        const qint64 child = process_.processId();
        if (child > 0) ::kill(static_cast<pid_t>(child), signal);
        return;
    }
    ::kill(static_cast<pid_t>(-pid_), signal);
    ::kill(static_cast<pid_t>(pid_), signal);
}

bool CoreProcess::loopbackPortAccepts(quint16 port) {
    return portAccepts(QStringLiteral("127.0.0.1"), port);
}

bool CoreProcess::portAccepts(const QString& ipv4, quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton returns 1 only for a well-formed IPv4 address, so a host name or "::1" ends here
    // as false.
    if (::inet_pton(AF_INET, ipv4.toLatin1().constData(), &address.sin_addr) != 1) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A local address answers at once: accepted, or refused when nobody listens.
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

}  // namespace zorv::host
