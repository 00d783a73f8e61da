#pragma once

// The root window signed in with the demo account at the account service stand-in, on "/home",
// with an overage monitor whose counter only the test moves.

#include "client/core/active_tab_provider.h"
#include "client/features/subscription/providers/overage_monitor_provider.h"
#include "tests/client/app/root_window_fixture.h"

namespace zorv::app::testing {

// The overage monitor without its polling: the counter moves only when the test says.
class CounterOverageMonitor final : public subscription::OverageMonitor {
public:
    void raise(int value) { setState(value); }

protected:
    int build(providers::Ref&) override { return 0; }
};

class AppShellTest : public RootWindowTest {
protected:
    // Signed in with the demo account (changed first by `change`), on "/home".
    void startSignedIn(std::vector<providers::Override> extra = {}) {
        acceptDisclosureEarlier();
        preferences_->setBool(QStringLiteral("keychain_prompt_shown"), true);
        seedStoredSession();
        overage_ = std::make_shared<CounterOverageMonitor>();  // one per container
        extra.push_back(subscription::overageMonitorProvider.overrideWith(
            [monitor = overage_]() -> std::shared_ptr<subscription::OverageMonitor> {
                return monitor;
            }));
        startApp(QStringLiteral("en-US"), std::move(extra));
        ASSERT_TRUE(reach(QStringLiteral("/home")));
        ASSERT_NE(item(QStringLiteral("dashboard.page")), nullptr);
    }
    int tab() { return container_->read(core::activeTabProvider); }
    QObject* dialog(const char* name) {
        return engine_->rootObjects().front()->findChild<QObject*>(QString::fromLatin1(name));
    }

    std::shared_ptr<CounterOverageMonitor> overage_ = std::make_shared<CounterOverageMonitor>();
};

}  // namespace zorv::app::testing
