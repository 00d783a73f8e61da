#include "client/app/root_view.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QQmlEngine>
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

namespace zorv::app {

namespace {

constexpr const char* kTag = "App";
constexpr char kLocalePreference[] = "locale";

QCoro::Task<void> retryPendingCleanups(
    std::shared_ptr<vpn::AccountRuntimeCleanupCoordinator> coordinator) {
    co_await coordinator->retryPendingIfSafe();
}

}  // namespace

RootViewState::RootViewState(QQmlEngine& engine, providers::ProviderContainer& container)
    : QObject(&engine), container_(&container) {}

RootViewState::~RootViewState() {
    QObject::disconnect(lifecycleConnection_);
    localeSubscription_.close();
    if (qtTranslator_) QCoreApplication::removeTranslator(qtTranslator_.get());
}

RootViewState* RootViewState::attach(QQmlEngine& engine, providers::ProviderContainer& container) {
    auto* state = new RootViewState(engine, container);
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
    if (matched == shown_ && qtTranslator_) return;
    shown_ = matched;
    // Qt's own texts of its controls (dialog buttons and the like) in the same language.
    if (qtTranslator_) QCoreApplication::removeTranslator(qtTranslator_.get());
    qtTranslator_ = std::make_unique<QTranslator>();
    if (qtTranslator_->load(shown_.toQLocale(), QStringLiteral("qt"), QStringLiteral("_"),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qtTranslator_.get());
    emit localeChanged();
}

void RootViewState::setLanguage(const QString& tag) {
    const auto locale = l10n::AppLocale::fromSavedTag(tag);
    if (!locale) return;
    container_->notifier(l10n::localeProvider)->setState(*locale);
}

void RootViewState::replaceRoute(const QString& route) {
    emit navigationRequested(QStringLiteral("replace"), route);
}

void RootViewState::pushRoute(const QString& route) {
    emit navigationRequested(QStringLiteral("push"), route);
}

void RootViewState::resetToRoute(const QString& route) {
    emit navigationRequested(QStringLiteral("reset"), route);
}

QUrl RootViewState::assetUrl(const QString& name) const {
    return QUrl::fromLocalFile(storage::AssetStore::fromEnvironment().pathOf(name));
}

void RootViewState::didChangeAppLifecycleState(sys::LifecycleState state) {
    try {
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
    async::spawn(kTag, retryPendingCleanups(std::move(coordinator)));
}

}  // namespace zorv::app
