/*
 * Implements the navigator and app state of one QML engine: attach() builds the object, registers
 * it and starts it, after which of() and create() find it again. Route, page and snack bar
 * requests leave as signals for the QML stack, while dialogs are created here over the window of
 * the item given to attachNavigator(). Except at destruction, a dialog's end passes through
 * finishDialog(), which takes the route out of dialogs_ and completes the future that
 * dialogResult() awaits. Language changes travel from the locale provider through
 * onLocaleChanged() to show().
 */
#include "client/app/root_view.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QTranslator>

#include "client/core/app_lifecycle_provider.h"
#include "client/features/vpn/bridge/control_error_notification_bridge.h"
#include "client/features/vpn/bridge/control_error_notification_locale_synchronizer.h"
#include "client/features/vpn/providers/vpn_app_lifecycle_provider.h"
#include "client/features/auth/services/account_runtime_cleanup_coordinator.h"
#include "client/l10n/locale_provider.h"
#include "client/shared/storage/preferences_provider.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"
#include "platform/storage/asset_store.h"
#include "platform/system/heap_trim.h"

namespace zorv::app {

namespace {

constexpr const char* kTag = "App";
constexpr char kLocalePreference[] = "locale";
// The property under which a dialog object carries its route id.
constexpr char kDialogRouteProperty[] = "_zorvDialogRoute";
// When no frame comes (a window that is not exposed), "after the next frame" still happens.
constexpr int kFrameFallbackMs = 100;

// The pointer is taken by value so that the coroutine frame keeps the coordinator alive while it
// is suspended, after the caller has returned.
QCoro::Task<void> retryPendingCleanups(
    std::shared_ptr<vpn::AccountRuntimeCleanupCoordinator> coordinator) {
    co_await coordinator->retryPendingIfSafe();
}

}  // namespace

RootViewState::RootViewState(QQmlEngine& engine, providers::ProviderContainer& container)
    : QObject(&engine), container_(&container) {}

RootViewState::~RootViewState() {
    // Routes still open end without an answer.
    auto open = std::move(dialogs_);
    // Emptied before any completion, so code that a completion resumes finds no dialog active.
    dialogs_.clear();
    for (auto& [id, route] : open) route.done.complete(std::nullopt);
    QObject::disconnect(lifecycleConnection_);
    localeSubscription_.close();
    if (qtTranslator_) QCoreApplication::removeTranslator(qtTranslator_.get());
}

RootViewState* RootViewState::attach(QQmlEngine& engine, providers::ProviderContainer& container) {
    auto* state = new RootViewState(engine, container);
    // The engine is the QObject parent and deletes the state; C++ ownership keeps the QML garbage
    // collector from doing so once create() has handed it to QML.
    QQmlEngine::setObjectOwnership(state, QQmlEngine::CppOwnership);
    core::AppNavigator::registerOn(engine, state);
    state->start();
    return state;
}

RootViewState* RootViewState::of(const QObject* qmlObject) {
    return dynamic_cast<RootViewState*>(core::AppNavigator::of(qmlObject));
}

RootViewState* RootViewState::create(QQmlEngine* engine, QJSEngine*) {
    return qobject_cast<RootViewState*>(core::AppNavigator::registeredOn(engine));
}

void RootViewState::start() {
    // Every reported lifecycle state is published; each return to the foreground retries the
    // account cleanups that could not finish before.
    const auto lifecycle = container_->read(core::appLifecycleProvider);
    if (lifecycle) {
        lifecycleConnection_ =
            connect(lifecycle.get(), &sys::AppLifecycle::stateChanged, this,
                    [this](sys::LifecycleState state) { didChangeAppLifecycleState(state); });
    }

    // The native side writes its notifications in the app's language: push the current one now
    // and every later one before it is saved. The initial language is never saved.
    synchronizer_ = std::make_shared<vpn::ControlErrorNotificationLocaleSynchronizer>(
        container_->read(vpn::controlErrorNotificationLocaleClientProvider));
    const l10n::AppLocale current = container_->read(l10n::localeProvider);
    synchronizer_->synchronize(current.tag());
    localeSubscription_ = container_->listen(
        l10n::localeProvider,
        [this](const std::optional<l10n::AppLocale>&, const l10n::AppLocale& next) {
            onLocaleChanged(next);
        });
    show(current);
}

void RootViewState::onLocaleChanged(const l10n::AppLocale& locale) {
    const QString tag = locale.tag();
    synchronizer_->synchronize(tag);
    try {
        container_->read(shared::preferencesProvider)
            ->setString(QString::fromLatin1(kLocalePreference), tag);
    } catch (...) {
        // An unavailable store keeps the language for this run only.
    }
    show(locale);
}

void RootViewState::show(const l10n::AppLocale& requested) {
    const l10n::AppLocale& matched = l10n::matchSupportedLocale(requested);
    // Until a translator exists the setup runs even if the match equals the initial shown_. Later,
    // two requests that match the same supported language cause one change.
    if (matched == shown_ && qtTranslator_) return;
    shown_ = matched;
    // Qt's own texts of its controls (dialog buttons and the like) in the same language.
    if (qtTranslator_) QCoreApplication::removeTranslator(qtTranslator_.get());
    qtTranslator_ = std::make_unique<QTranslator>();
    // A ko_KR locale, for example, tries names such as qt_ko_KR and qt_ko. If nothing loads, no
    // translator is installed and the language change still goes ahead.
    if (qtTranslator_->load(shown_.toQLocale(), QStringLiteral("qt"), QStringLiteral("_"),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qtTranslator_.get());
    emit localeChanged();
}

void RootViewState::setLanguage(const QString& tag) {
    const auto locale = l10n::AppLocale::fromSavedTag(tag);
    if (!locale) return;
    // Only the provider is changed here; the subscription made in start() carries the new value to
    // onLocaleChanged(), which pushes, saves and shows it.
    container_->notifier(l10n::localeProvider)->setState(*locale);
}

void RootViewState::replaceRoute(const QString& route) {
    emit navigationRequested(QStringLiteral("replace"), route);
}

void RootViewState::pushPage(QQmlComponent* component, const QVariantMap& properties) {
    if (component != nullptr)
        emit pagePushRequested(component, properties);
}

void RootViewState::popPage() { emit pagePopRequested(); }

void RootViewState::showSnackBar(const QString& text) {
    if (navigatorMounted())
        emit snackBarRequested(text);
}

void RootViewState::pushRoute(const QString& route) {
    emit navigationRequested(QStringLiteral("push"), route);
}

void RootViewState::resetToRoute(const QString& route) {
    emit navigationRequested(QStringLiteral("reset"), route);
}

void RootViewState::attachNavigator(QQuickItem* stack) {
    stack_ = stack;
}

void RootViewState::navigationSettled() {
    // The page taken down is deleted after its transition; a quick run of route changes trims
    // once.
    sys::scheduleHeapTrim();
}

bool RootViewState::navigatorMounted() const {
    return stack_ != nullptr && stack_->window() != nullptr;
}

core::AppNavigator::DialogRouteId RootViewState::showDialog(const QString& type,
                                                            const QVariantMap& properties) {
    // Past this check stack_ and its window are both non-null, which the parent property below
    // relies on.
    if (!navigatorMounted()) return 0;
    QQmlComponent* component = typeComponent(type);
    if (component == nullptr) return 0;
    if (!component->isReady()) {
        // A dialog type that does not load is a programming error: say which and why.
        qWarning("dialog %s does not load: %s", qPrintable(type),
                 qPrintable(component->errorString()));
        // The failed component stays in typeComponents_, so a later request for the same type does
        // not build a new one.
        return 0;
    }
    QVariantMap initial = properties;
    // Set as an initial property so that the popup has its visual parent from creation; it
    // replaces any "parent" entry of the caller.
    initial.insert(QStringLiteral("parent"), QVariant::fromValue(stack_->window()->contentItem()));
    QObject* object = component->createWithInitialProperties(initial, qmlContext(stack_));
    if (object == nullptr) return 0;
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    // The stack as QObject parent deletes a dialog still open when the stack goes, which ends its
    // route through the destroyed connection below.
    object->setParent(stack_);
    // Incremented before use, so the first id is 1 and 0 stays free to mean no dialog.
    const DialogRouteId id = ++lastDialogId_;
    object->setProperty(kDialogRouteProperty, QVariant::fromValue<quint64>(id));
    dialogs_[id].object = object;
    // The dialog is known only as a QObject, so its QML signal has to be connected by name.
    connect(object, SIGNAL(closed()), this, SLOT(onDialogClosed()));
    connect(object, &QObject::destroyed, this,
            [this, id]() { finishDialog(id, std::nullopt, false); });
    // Opened last, when the route is recorded and both connections stand, so even a dialog that
    // closes at once is noticed.
    QMetaObject::invokeMethod(object, "open");
    return id;
}

QQmlComponent* RootViewState::typeComponent(const QString& type) {
    // The state lives as a child of its engine.
    auto* engine = qobject_cast<QQmlEngine*>(parent());
    if (engine == nullptr) return nullptr;
    // A reference to the map's slot: the first request inserts a null pointer, and the assignment
    // below fills it for later requests.
    QQmlComponent*& component = typeComponents_[type];
    if (component == nullptr) {
        component = new QQmlComponent(engine, this);
        // Kept for the life of the root view, whoever asked for it.
        QQmlEngine::setObjectOwnership(component, QQmlEngine::CppOwnership);
        // For "WelcomePage" the text is an import of Zorv and "WelcomePage {}". The URL names this
        // text in error messages and is the base for its relative paths.
        component->setData(QStringLiteral("import Zorv\n%1 {}\n").arg(type).toUtf8(),
                           QUrl(QStringLiteral("qrc:/qt/qml/Zorv/type_route_%1.qml").arg(type)));
    }
    return component;
}

QCoro::Task<std::optional<bool>> RootViewState::dialogResult(DialogRouteId id) {
    const auto it = dialogs_.find(id);
    if (it == dialogs_.end()) co_return std::nullopt;
    // The future is taken before suspending because finishDialog() erases the map entry, after
    // which the iterator must not be used.
    const auto future = it->second.done.future();
    co_return co_await future;
}

bool RootViewState::isDialogActive(DialogRouteId id) const {
    return dialogs_.count(id) != 0;
}

void RootViewState::removeDialog(DialogRouteId id) {
    finishDialog(id, std::nullopt, true);
}

QObject* RootViewState::dialogObject(DialogRouteId id) const {
    const auto it = dialogs_.find(id);
    return it == dialogs_.end() ? nullptr : it->second.object.data();
}

void RootViewState::onDialogClosed() {
    QObject* object = sender();
    if (object == nullptr) return;
    const DialogRouteId id = object->property(kDialogRouteProperty).value<quint64>();
    const QVariant result = object->property("answerValue");
    std::optional<bool> answer;
    // Only a real boolean counts as an answer; an unset property or a string such as "true" gives
    // none.
    if (result.isValid() && result.typeId() == QMetaType::Bool) answer = result.toBool();
    finishDialog(id, answer, false);
}

// The first end of a route wins: closing, removal and destruction may all arrive for one id, and
// later calls find no entry. When called from destroyed, the QPointer is already null, so only the
// completion is left to do.
void RootViewState::finishDialog(DialogRouteId id, std::optional<bool> answer, bool close) {
    const auto it = dialogs_.find(id);
    if (it == dialogs_.end()) return;
    DialogRoute route = std::move(it->second);
    dialogs_.erase(it);
    if (QObject* object = route.object.data()) {
        // Disconnected before close(), so neither closed() nor destroyed() of this dialog leads
        // back here.
        QObject::disconnect(object, nullptr, this, nullptr);
        if (close) QMetaObject::invokeMethod(object, "close");
        // Deletion is deferred because this may run inside the dialog's own closed() signal.
        object->deleteLater();
    }
    route.done.complete(answer);
}

QQuickItem* RootViewState::pageRouteOf(const QQuickItem* item) const {
    if (stack_ == nullptr) return nullptr;
    // Climbs until the parent is the stack or the stack's content item. For a label in a page
    // under the content item it tests the label, then any items between, and stops at the page. A
    // null item, or one outside the stack, ends with null.
    for (QQuickItem* at = const_cast<QQuickItem*>(item); at != nullptr; at = at->parentItem()) {
        QQuickItem* parent = at->parentItem();
        if (parent == stack_ || (parent != nullptr && parent->parentItem() == stack_ &&
                                 parent == stack_->property("contentItem").value<QQuickItem*>()))
            return at;
    }
    return nullptr;
}

bool RootViewState::isTopmostRoute(const QQuickItem* pageRoute) const {
    // An empty stack has a null currentItem, which would otherwise equal a null pageRoute.
    if (pageRoute == nullptr || stack_ == nullptr || hasActiveDialog()) return false;
    return stack_->property("currentItem").value<QQuickItem*>() == pageRoute;
}

void RootViewState::afterNextFrame(QObject* context, std::function<void()> callback) {
    QPointer<QObject> guard(context);
    // Shared by the frame and timer handlers; whichever comes first empties it, so the callback
    // runs at most once.
    auto once = std::make_shared<std::function<void()>>(std::move(callback));
    auto run = [guard, once]() {
        if (!*once) return;
        auto fn = std::move(*once);
        *once = nullptr;
        if (guard) fn();
    };
    QQuickWindow* window = stack_ ? stack_->window() : nullptr;
    if (window == nullptr || !window->isExposed()) {
        QTimer::singleShot(0, this, run);
        return;
    }
    // Held by pointer because the handler needs its own connection, which exists only after
    // connect() returns.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(
        window, &QQuickWindow::frameSwapped, this,
        [run, connection]() {
            QObject::disconnect(*connection);
            run();
        },
        Qt::QueuedConnection);
    // Both handlers drop the frame connection, so it does not outlast this request. The frame
    // handler is queued because frameSwapped can come from the render thread, and the callback
    // must run on this object's thread.
    QTimer::singleShot(kFrameFallbackMs, this, [run, connection]() {
        QObject::disconnect(*connection);
        run();
    });
    // Requests a frame, since an idle window might otherwise draw none before the fallback fires.
    window->update();
}

QUrl RootViewState::assetUrl(const QString& name) const {
    return QUrl::fromLocalFile(storage::AssetStore::fromEnvironment().pathOf(name));
}

void RootViewState::didChangeAppLifecycleState(sys::LifecycleState state) {
    try {
        // Published before the cleanup retry, so the provider already says Resumed when the retry
        // starts.
        container_->notifier(vpn::vpnAppLifecycleProvider)->setState(state);
    } catch (...) {
        return;  // the container is going away
    }
    if (state != sys::LifecycleState::Resumed) return;
    std::shared_ptr<vpn::AccountRuntimeCleanupCoordinator> coordinator;
    try {
        coordinator = container_->read(vpn::accountRuntimeCleanupCoordinatorProvider);
    } catch (...) {
        return;
    }
    // Runs on its own, so the lifecycle signal does not wait for the cleanup to finish.
    async::spawn(kTag, retryPendingCleanups(std::move(coordinator)));
}

}  // namespace zorv::app
