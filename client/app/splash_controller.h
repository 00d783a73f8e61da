#pragma once

#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <chrono>
#include <memory>

#include <qcoro/qcorotask.h>

#include "platform/async/clock.h"
#include "platform/providers/provider.h"

namespace zorv::app {

// The clock of the splash screen's minimum time (the system clock; tests replace it).
extern const providers::Provider<async::Clock*> splashClockProvider;

// The splash screen's decision: after its first frame it asks whether the current data-use
// disclosure was accepted, then leads on to "/welcome" or "/disclosure" (replacing itself), but
// not before the splash has been shown for kSplashMinimum in all.
class SplashController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT

public:
    static constexpr std::chrono::milliseconds kSplashMinimum{1500};

    explicit SplashController(QObject* parent = nullptr);
    ~SplashController() override;

    // Called once the splash has drawn its first frame; later calls do nothing.
    Q_INVOKABLE void start();

    // The splash's time starts when its engine makes it (the first moment its clock is known).
    void classBegin() override;
    void componentComplete() override {}

private:
    static QCoro::Task<void> run(SplashController* self, std::shared_ptr<bool> alive);

    async::Clock* clock_ = nullptr;
    async::MonoTime startTime_;
    std::shared_ptr<bool> alive_;
    bool started_ = false;
    bool navigated_ = false;
    async::Timer navigateTimer_;
};

}  // namespace zorv::app
