#pragma once

// The root window with its routes, driven like a user would, against the account service
// stand-in on loopback: controls are found by objectName. Region detection, the browser and the
// native language push are stand-ins; everything else is the app's own.

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "client/app/app_root.h"
#include "client/app/root_view.h"
#include "client/core/url_opener_provider.h"
#include "client/features/auth/pages/disclosure.h"
#include "client/features/auth/pages/welcome_controller.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "tests/client/features/auth/providers/auth_session_fixture.h"
#include "tests/support/qml_items.h"
#include "tests/support/system_fake_url_opener.h"

namespace zorv::app::testing {

// Records every language the root view pushes to the native side.
class RecordingLocaleClient final : public vpn::ControlErrorNotificationLocaleClient {
public:
    QCoro::Task<bool> setLocale(QString locale) override {
        pushed.push_back(locale.toStdString());
        co_return false;
    }
    std::vector<std::string> pushed;
};

using ::zorv::testing::findItem;

inline QCoro::Task<vpn::GeoRegion> globalRegion() {
    co_return vpn::GeoRegion::global;
}

class RootWindowTest : public auth::testing::AuthSessionTest {
protected:
    ~RootWindowTest() override { closeApp(); }

    // Destroys the window; what the scene graph hands to deleteLater goes too.
    void closeApp() {
        // A frame whose textures are made but not yet drawn would leave them behind.
        if (engine_) async::pumpEvents(std::chrono::milliseconds(100));
        engine_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        async::pumpEvents(std::chrono::milliseconds(20));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void startApp(QString platformLocale = QStringLiteral("en-US"),
                  std::vector<providers::Override> extra = {}) {
        extra.push_back(auth::welcomeRegionDetectionProvider.overrideWithValue(
            auth::WelcomeRegionDetection{globalRegion, [] {
                                             return std::optional(vpn::GeoSource::freshProbe);
                                         }}));
        extra.push_back(core::urlOpenerProvider.overrideWithValue(opener_));
        extra.push_back(l10n::platformLocaleNameProvider.overrideWithValue(platformLocale));
        extra.push_back(vpn::controlErrorNotificationLocaleClientProvider.overrideWithValue(
            std::static_pointer_cast<vpn::ControlErrorNotificationLocaleClient>(localeClient_)));
        rebuildContainer(std::move(extra));
        engine_ = std::make_unique<QQmlApplicationEngine>();
        ASSERT_TRUE(AppRoot::loadRootWindow(*engine_, *container_));
        window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().front());
        ASSERT_NE(window_, nullptr);
        // Tall enough that every control of a screen is on it without scrolling.
        window_->resize(460, 1100);
    }

    RootViewState* state() { return RootViewState::of(engine_->rootObjects().front()); }
    QString route() { return window_->property("currentRoute").toString(); }

    bool settled() {
        auto* stack = findItem(window_->contentItem(), QStringLiteral("app.stack"));
        return stack != nullptr && !stack->property("busy").toBool();
    }
    // Waits until `wanted` is the route on top and its transition has ended.
    bool reach(const QString& wanted) {
        return pumpUntil([&] { return route() == wanted && settled(); });
    }
    QQuickItem* item(const QString& name) {
        QQuickItem* found = nullptr;
        pumpUntil([&] { return (found = findItem(window_->contentItem(), name)) != nullptr; });
        return found;
    }
    QString text(const QString& name) {
        QQuickItem* found = item(name);
        return found ? found->property("text").toString() : QString();
    }
    void press(const QString& name) {
        QQuickItem* button = item(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        ASSERT_TRUE(button->isEnabled()) << name.toStdString();
        QMetaObject::invokeMethod(button, "clicked");
    }
    // A real mouse click in the middle of the item.
    void tap(const QString& name) {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, {}, centre.toPoint());
    }
    void type(const QString& name, const QString& value) {
        QQuickItem* field = item(name);
        ASSERT_NE(field, nullptr) << name.toStdString();
        field->setProperty("text", value);
    }
    // Closes the dialog with this object name once it is open.
    bool closeDialog(const QString& name) {
        QObject* dialog = nullptr;
        const bool open = pumpUntil([&] {
            dialog = engine_->rootObjects().front()->findChild<QObject*>(name);
            return dialog != nullptr && dialog->property("opened").toBool();
        });
        if (!open) return false;
        QMetaObject::invokeMethod(dialog, "close");
        return true;
    }
    // Presses the button `button` of the dialog `name` once both are there.
    bool closeDialogWith(const QString& name, const QString& button) {
        QQuickItem* found = nullptr;
        const bool ready = pumpUntil([&] {
            found = nullptr;
            for (QObject* dialog : engine_->rootObjects().front()->findChildren<QObject*>(name)) {
                if (dialog->property("opened").toBool())
                    found = dialog->findChild<QQuickItem*>(button);
            }
            return found != nullptr;
        });
        if (!ready) return false;
        QMetaObject::invokeMethod(found, "clicked");
        return true;
    }
    void acceptDisclosureEarlier() { auth::acceptDisclosure(*preferences_); }
    std::string english(const char* key) { return l10n::S::of(QStringLiteral("en"), key).toStdString(); }
    int loginRequests() {
        int count = 0;
        for (const auto& request : requests()) count += request.find("/login") != std::string::npos;
        return count;
    }

    std::shared_ptr<::zorv::testing::RecordingUrlOpener> opener_ =
        std::make_shared<::zorv::testing::RecordingUrlOpener>();
    std::shared_ptr<RecordingLocaleClient> localeClient_ = std::make_shared<RecordingLocaleClient>();
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
};

}  // namespace zorv::app::testing
