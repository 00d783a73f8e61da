#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <vector>

namespace zorv::host {

// One run of the VPN core as a child of the host. The child cannot outlive the host: it gets
// SIGKILL when the host dies (PR_SET_PDEATHSIG) and runs in its own process group, which every
// stop signals as a whole. Ready means every listener accepts while the core runs.
//
// Main thread only. Start and stop report through their callbacks from the event loop; only a
// stop of a core that has already ended completes inside the call. A failed start leaves the
// process to the owner, whose stop() ends and reaps it.
class CoreProcess : public QObject {
    Q_OBJECT

public:
    struct Options {
        QString program;
        QStringList arguments;
        QString workingDirectory;
        QProcessEnvironment environment;
        std::vector<quint16> listenerPorts;
        // The IPv4 address the listeners are bound to (dotted decimal).
        QString listenerAddress = QStringLiteral("127.0.0.1");
        int readyLimitMs = 10000;  // both listeners must accept within this
        int stopGraceMs = 2000;    // SIGTERM first, SIGKILL after this
        int readyPollMs = 50;
    };
    struct Callbacks {
        std::function<void()> ready;
        // Before ready: "core_start_failed", "core_start_timeout" or "core_missing".
        std::function<void(const char* code)> failed;
        // After ready: the core ended without being asked to.
        std::function<void()> exited;
    };

    CoreProcess(Options options, Callbacks callbacks, QObject* parent = nullptr);
    // A core still running is killed (its whole group) and reaped here.
    ~CoreProcess() override;
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;

    void start();
    // Ends the core: its group gets SIGTERM, then SIGKILL after the grace; `done` runs once the
    // core has been reaped. No further callback of Callbacks runs after this call.
    void stop(std::function<void()> done);

    bool running() const { return process_.state() != QProcess::NotRunning; }
    qint64 pid() const { return pid_; }
    // The core's last words (merged output, the last few kilobytes), for the host's log.
    QByteArray outputTail() const { return output_; }

    // Whether something accepts TCP connections on 127.0.0.1:port now.
    static bool loopbackPortAccepts(quint16 port);
    // Whether something accepts TCP connections on ipv4:port now (false for anything but a
    // dotted-decimal IPv4 address).
    static bool portAccepts(const QString& ipv4, quint16 port);

private:
    void onPoll();
    void onFinished();
    void reportFailed(const char* code);
    void signalGroup(int signal) const;
    void finishStop();

    enum class Phase { idle, starting, ready, stopping, ended };

    Options options_;
    Callbacks callbacks_;
    QProcess process_;
    QTimer pollTimer_;
    QTimer readyLimit_;
    QTimer killTimer_;
    Phase phase_ = Phase::idle;
    qint64 pid_ = 0;
    QByteArray output_;
    std::vector<std::function<void()>> stopWaiters_;
};

}  // namespace zorv::host
