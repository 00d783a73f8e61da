/*
 * Backs the developer-mode page: it mirrors the stored switch, builds the feature rows and asks
 * for confirmation before turning the mode on. State flows one way: change writes through the
 * notifier, and the new value returns through the subscription made in start, so value_ is never
 * set directly by a tap. The confirmation runs as a coroutine that can outlive the page, which is
 * why it shares the alive_ flag.
 */
#include "client/features/developer_mode/pages/developer_mode_page_controller.h"

#include <QPointer>
#include <QVariantMap>

#include "client/core/app_navigator.h"
#include "client/features/developer_mode/developer_mode_provider.h"
#include "client/features/developer_mode/experimental_feature.h"
#include "client/features/developer_mode/pages/developer_mode_view.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::developer {

namespace {

constexpr const char* kTag = "DeveloperMode";

QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

DeveloperModePageController::DeveloperModePageController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {
    // Fills the rows for the default locale, because setLocale returns early when the page hands
    // over an equal one.
    rebuildFeatures();
}

DeveloperModePageController::~DeveloperModePageController() {
    *alive_ = false;
    // Closed after the flag drops, so the listener that captured this gets no further use of a
    // page being torn down.
    switchSubscription_.close();
}

bool DeveloperModePageController::switchEnabled() const {
    return developerSwitchEnabled(loaded_, confirming_);
}

providers::ProviderContainer* DeveloperModePageController::container() const {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    return navigator ? &navigator->container() : nullptr;
}

void DeveloperModePageController::setLocale(const QLocale& locale) {
    if (locale == locale_) return;
    locale_ = locale;
    // Also announces the locale itself, since that property shares the featuresChanged signal.
    rebuildFeatures();
}

void DeveloperModePageController::rebuildFeatures() {
    const l10n::AppLocale& language = l10n::STexts::interfaceLocaleOf(locale_);
    QVariantList rows;
    for (const ExperimentalFeature& feature : kExperimentalFeatures) {
        QVariantMap row;
        row.insert(QStringLiteral("id"), fromView(feature.id));
        row.insert(QStringLiteral("title"), fromView(feature.displayName));
        row.insert(QStringLiteral("subtitle"), featureSubtitle(feature, language));
        row.insert(QStringLiteral("hasPage"), featureHasPage(feature));
        rows.push_back(row);
    }
    features_ = rows;
    emit featuresChanged();
}

void DeveloperModePageController::start() {
    providers::ProviderContainer* c = container();
    // started_ is set after the container is found, so a call that comes before there is a
    // navigator can simply be repeated.
    if (started_ || c == nullptr) return;
    started_ = true;
    using Value = providers::AsyncValue<bool>;
    switchSubscription_ = c->listen(
        developerModeProvider,
        [this](const std::optional<Value>&, const Value& next) {
            const bool* stored = next.valueOrNull();
            // Both fields change before the signal, so bindings read a matching pair: a stored off
            // gives value_ false with loaded_ true, while a loading or failed state without a
            // value gives false for both.
            value_ = stored != nullptr && *stored;
            loaded_ = stored != nullptr;
            emit switchChanged();
        },
        {.fireImmediately = true});
}

void DeveloperModePageController::setConfirming(bool confirming) {
    if (confirming == confirming_) return;
    confirming_ = confirming;
    emit switchChanged();
}

void DeveloperModePageController::change(bool on) {
    providers::ProviderContainer* c = container();
    if (c == nullptr) return;
    if (!on) {
        // Turning it off needs no confirmation.
        async::spawn(kTag, c->notifier(developerModeProvider)->set(false));
        return;
    }
    // A second flip to on while the dialog is open is dropped; a flip to off has already been
    // handled above.
    if (confirming_) return;
    setConfirming(true);
    async::spawn(kTag, runConfirmation(this, alive_));
}

QCoro::Task<void> DeveloperModePageController::runConfirmation(DeveloperModePageController* self,
                                                               std::shared_ptr<bool> alive) {
    // The flag goes down on every way out, a failure included, while the page is still shown.
    struct ClearConfirming {
        DeveloperModePageController* page;
        // A copy of its own, so the destructor can test it after the page is gone; page is
        // dereferenced only while it is true.
        std::shared_ptr<bool> alive;
        ~ClearConfirming() {
            if (*alive) page->setConfirming(false);
        }
    } clear{self, alive};

    core::AppNavigator* navigator = core::AppNavigator::of(self);
    if (navigator == nullptr) co_return;
    // Turns null if the navigator is destroyed while the dialog is awaited. The container
    // reference below comes from that navigator, so this pointer is checked before the container
    // is used again.
    QPointer<QObject> navigatorObject(dynamic_cast<QObject*>(navigator));
    providers::ProviderContainer& container = navigator->container();
    // The dialog follows the application's locale provider rather than the page's locale_, and its
    // texts are fixed before it opens.
    const QString tag = l10n::matchSupportedLocale(container.read(l10n::localeProvider)).tag();
    const auto text = [&tag](const char* key) {
        return l10n::S::of(tag, QString::fromLatin1(key));
    };
    const QVariantMap properties{
        {QStringLiteral("objectName"), QStringLiteral("developerMode.confirmDialog")},
        {QStringLiteral("title"), text("dev_mode_confirm_title")},
        {QStringLiteral("body"), text("dev_mode_confirm_body")},
        {QStringLiteral("cancelText"), text("shortcut_cancel")},
        {QStringLiteral("confirmText"), text("shortcut_confirm")},
        {QStringLiteral("cancelObjectName"), QStringLiteral("developerMode.confirmDialog.cancel")},
        {QStringLiteral("confirmObjectName"),
         QStringLiteral("developerMode.confirmDialog.confirm")},
    };
    const core::AppNavigator::DialogRouteId dialog =
        navigator->showDialog(QStringLiteral("ConfirmationDialog"), properties);
    // Zero means there is no dialog to wait for; leaving here still clears the confirming flag
    // through the guard.
    if (dialog == 0) co_return;
    auto result = navigator->dialogResult(dialog);
    // An empty answer compares unequal to true, so it ends the coroutine just as false does.
    const std::optional<bool> answer = co_await std::move(result);
    // Only a confirmation stores the switch; a cancel or a dismissal leaves it off.
    if (answer != true || navigatorObject == nullptr) co_return;
    // Nothing from here on touches the page directly, so a confirmed change is still stored if the
    // page has closed meanwhile.
    const auto notifier = container.notifier(developerModeProvider);
    auto write = notifier->set(true);
    // The guard lives until this write ends, so confirming stays up during it, and a failed write
    // clears the flag while the exception unwinds.
    co_await std::move(write);
}

}  // namespace zorv::developer
