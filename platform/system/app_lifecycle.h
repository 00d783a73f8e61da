#pragma once

#include <QObject>
#include <memory>

namespace zorv::sys {

// Where the app stands in its life, as the root view publishes it:
// resumed   visible and has input focus;
// inactive  visible, without focus (another window is in front);
// hidden    not visible;
// paused    suspended by the platform;
// detached  the app is shutting down (no view any more).
enum class LifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

// "resumed", "inactive", "hidden", "paused", "detached".
const char* lifecycleStateName(LifecycleState state);

// The current lifecycle state and its changes. Lives on the main thread; stateChanged is emitted
// synchronously for every state the platform reports, after state() has taken the new value.
class AppLifecycle : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual LifecycleState state() const = 0;

signals:
    void stateChanged(zorv::sys::LifecycleState state);
};

// The platform's lifecycle (needs a QGuiApplication).
std::unique_ptr<AppLifecycle> createAppLifecycle();

}  // namespace zorv::sys
