#pragma once

#include <QObject>
#include <memory>

class QQmlApplicationEngine;

namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::app {

// The root of the running app: owns the QML engine and the root window it loads. Lives as long
// as the Qt application. The engine and its window go away when the event loop is about to quit,
// or, when the loop never ran, while the application object is destroyed but before Qt Quick's
// own clean-up (a window must not outlive its render loop).
class AppRoot : public QObject {
    Q_OBJECT
public:
    explicit AppRoot(QObject* parent = nullptr);
    ~AppRoot() override;

    // Loads the root window and shows it. Returns false when it failed to load (the QML engine
    // has printed why).
    bool load();

    // Loads the root window into `engine` over `container` (which must outlive the engine):
    // the root view's state, the controls style and Main.qml. False when it failed to load.
    static bool loadRootWindow(QQmlApplicationEngine& engine,
                               providers::ProviderContainer& container);

    // Destroys the root window and the engine; safe to call more than once.
    void release();

    // The provider container of the running app, with the start-up overrides.
    providers::ProviderContainer& container() { return *container_; }

private:
    // Where work scheduled from inside the container finds it; null once it is released.
    std::shared_ptr<providers::ProviderContainer*> containerSlot_;
    std::unique_ptr<providers::ProviderContainer> container_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
};

}  // namespace zorv::app
