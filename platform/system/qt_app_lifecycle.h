#pragma once

#include "platform/system/app_lifecycle.h"

namespace zorv::sys {

// Lifecycle from QGuiApplication: its application state (active, inactive, hidden, suspended)
// and, once the event loop is about to quit, detached. Must be created after the
// QGuiApplication and on its thread.
class QtAppLifecycle final : public AppLifecycle {
    Q_OBJECT
public:
    explicit QtAppLifecycle(QObject* parent = nullptr);

    LifecycleState state() const override { return state_; }

    static LifecycleState fromQt(Qt::ApplicationState state);

private:
    void report(LifecycleState state);

    LifecycleState state_;
};

}  // namespace zorv::sys
