#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>

namespace zorv::host {

// Turns SIGTERM, SIGINT and SIGHUP into a call on the event loop, so that the host can leave as
// after a quit (its destructors run, and the VPN run's files go with them) instead of dying where
// it stands. The signal handler only writes the signal's number to a pipe, which the loop reads.
// Each signal is caught once: the same signal again, while the first is being handled, ends the
// process as it would have without this object. One at a time per process.
class QuitOnSignals : public QObject {
public:
    explicit QuitOnSignals(std::function<void(int signal)> onSignal, QObject* parent = nullptr);
    // Gives the three signals their default handling back.
    ~QuitOnSignals() override;
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

    // False when the pipe or a handler could not be set up (the signals then act as by default).
    bool installed() const { return installed_; }

private:
    void readSignals();

    std::function<void(int)> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
    bool installed_ = false;
};

}  // namespace zorv::host
