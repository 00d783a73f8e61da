#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QVariantMap>
#include <QString>
#include <QUrl>
#include <map>
#include <memory>
#include <optional>

#include "client/core/app_navigator.h"
#include "client/l10n/app_locale.h"
#include "platform/async/completer.h"
#include "platform/providers/subscription.h"
#include "platform/system/app_lifecycle.h"

class QQmlEngine;
class QJSEngine;
class QTranslator;
class QQmlComponent;
#include <QQuickItem>

namespace zorv::providers {
class ProviderContainer;
}
namespace zorv::vpn {
class ControlErrorNotificationLocaleSynchronizer;
}

namespace zorv::app {

// The state of the root view, one per QML engine (`AppState` in QML): the interface language the
// window shows, the one navigator of the app, and the lifecycle and language hooks that the
// session and the account cleanups depend on. It lives as long as its engine.
//
// Navigation: screens and their controllers ask for a route change here (features through
// core::AppNavigator); the root view's stack (AppWidget.qml) carries it out.
class RootViewState : public QObject, public core::AppNavigator {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppState)
    QML_SINGLETON
    QML_UNCREATABLE("made by the root view")
    // The interface language the screens show: one of the five, matched from the requested one.
    Q_PROPERTY(QString localeTag READ localeTag NOTIFY localeChanged)
    Q_PROPERTY(QLocale locale READ qtLocale NOTIFY localeChanged)

public:
    ~RootViewState() override;

    // Makes the state of `engine`'s root view over `container` (which must outlive the engine)
    // and runs its start: lifecycle observer, notification language, saving of language changes.
    static RootViewState* attach(QQmlEngine& engine, providers::ProviderContainer& container);
    // The state of the engine that created `qmlObject`, or null.
    static RootViewState* of(const QObject* qmlObject);
    // For the QML engine: the attached state.
    static RootViewState* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    providers::ProviderContainer& container() const override { return *container_; }

    QString localeTag() const { return shown_.tag(); }
    QLocale qtLocale() const { return shown_.toQLocale(); }

    // Sets the interface language from a tag ("zh-TW", "ko"); an empty tag does nothing.
    Q_INVOKABLE void setLanguage(const QString& tag);

    // Route changes: replace the current route, push on top of it, or clear the stack to it.
    Q_INVOKABLE void replaceRoute(const QString& route) override;
    Q_INVOKABLE void pushRoute(const QString& route) override;
    Q_INVOKABLE void resetToRoute(const QString& route) override;

    // Pushes a page of a screen (`component`, made with `properties`) on the root navigator's
    // stack. It is no route of its own: it keeps the route of the page below it.
    Q_INVOKABLE void pushPage(QQmlComponent* component, const QVariantMap& properties = {});
    // Takes the topmost pushed page down (never the last page of the stack).
    Q_INVOKABLE void popPage();

    Q_INVOKABLE void showSnackBar(const QString& text) override;

    // The root navigator's stack (AppWidget.qml's StackView) announces itself here; its pages
    // are the page routes, and dialog routes open over its window.
    Q_INVOKABLE void attachNavigator(QQuickItem* stack);
    // The stack says that a transition has ended. A route change frees the page it took down;
    // the allocator keeps such memory inside its heap, so a moment after the last change the
    // free pages of the heap are handed back to the system.
    Q_INVOKABLE void navigationSettled();

    bool navigatorMounted() const override;
    DialogRouteId showDialog(const QString& type, const QVariantMap& properties = {}) override;
    QCoro::Task<std::optional<bool>> dialogResult(DialogRouteId id) override;
    bool isDialogActive(DialogRouteId id) const override;
    void removeDialog(DialogRouteId id) override;
    bool hasActiveDialog() const override { return !dialogs_.empty(); }
    QObject* dialogObject(DialogRouteId id) const override;
    QQuickItem* pageRouteOf(const QQuickItem* item) const override;
    bool isTopmostRoute(const QQuickItem* pageRoute) const override;
    void afterNextFrame(QObject* context, std::function<void()> callback) override;

    // The component of the module's type `type` ("WelcomePage"), made the first time it is asked
    // for and kept. Route pages are made through it so that a page and the types it uses are
    // compiled when the app first goes there, not before the first frame.
    Q_INVOKABLE QQmlComponent* typeComponent(const QString& type);

    // File URL of an asset of the app ("assets/icon/app_icon.png").
    Q_INVOKABLE QUrl assetUrl(const QString& name) const;

    // What the lifecycle observer does with each reported state (public for the platform
    // lifecycle and for tests).
    void didChangeAppLifecycleState(sys::LifecycleState state);

signals:
    void localeChanged();
    // action: "replace", "push" or "reset".
    void navigationRequested(const QString& action, const QString& route);
    void pagePushRequested(QQmlComponent* component, const QVariantMap& properties);
    void pagePopRequested();
    void snackBarRequested(const QString& text);

private slots:
    void onDialogClosed();

private:
    struct DialogRoute {
        QPointer<QObject> object;
        async::Completer<std::optional<bool>> done;
    };
    // Ends an active route with `answer` (the route is inactive before anyone hears of it).
    void finishDialog(DialogRouteId id, std::optional<bool> answer, bool close);

    RootViewState(QQmlEngine& engine, providers::ProviderContainer& container);
    void start();
    void show(const l10n::AppLocale& requested);
    void onLocaleChanged(const l10n::AppLocale& locale);

    providers::ProviderContainer* container_;
    std::shared_ptr<vpn::ControlErrorNotificationLocaleSynchronizer> synchronizer_;
    providers::Subscription localeSubscription_;
    QMetaObject::Connection lifecycleConnection_;
    l10n::AppLocale shown_;
    std::unique_ptr<QTranslator> qtTranslator_;
    QPointer<QQuickItem> stack_;
    std::map<QString, QQmlComponent*> typeComponents_;
    std::map<DialogRouteId, DialogRoute> dialogs_;
    DialogRouteId lastDialogId_ = 0;
};

}  // namespace zorv::app
