#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <chrono>
#include <memory>

#include <qcoro/qcorotask.h>

namespace zorv::app {

// The splash screen's decision: after its first frame it asks whether the current data-use
// disclosure was accepted, then leads on to "/welcome" or "/disclosure" (replacing itself), but
// not before the splash has been shown for kSplashMinimum in all.
class SplashController : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    static constexpr std::chrono::milliseconds kSplashMinimum{1500};

    explicit SplashController(QObject* parent = nullptr);
    ~SplashController() override;

    // Called once the splash has drawn its first frame; later calls do nothing.
    Q_INVOKABLE void start();

private:
    static QCoro::Task<void> run(SplashController* self, std::shared_ptr<bool> alive);

    std::chrono::steady_clock::time_point startTime_;
    std::shared_ptr<bool> alive_;
    bool started_ = false;
    bool navigated_ = false;
};

}  // namespace zorv::app
