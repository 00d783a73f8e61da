#include "client/features/settings/pages/update_tile_controller.h"

#include <QPointer>
#include <QQmlEngine>
#include <QUrl>
#include <QVariantMap>

#include "client/core/app_navigator.h"
#include "client/core/url_opener_provider.h"
#include "client/l10n/s.h"
#include "client/shared/config/build_config.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::settings {

namespace {

constexpr char kTag[] = "Update";
constexpr char kConfirmationDialogType[] = "ConfirmationDialog";
constexpr char kNoticeDialogType[] = "NoticeDialog";
constexpr char kCheckingDialogType[] = "UpdateCheckingDialog";
// The up-to-date dialog's button reads the same in every language.
constexpr char kOkText[] = "OK";

QString latin(const char* text) {
    return QString::fromLatin1(text);
}

}  // namespace

UpdateTileController::UpdateTileController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

UpdateTileController::~UpdateTileController() {
    *alive_ = false;
    packageSubscription_.close();
    updateWatch_.close();
}

QString UpdateTileController::lineState() const {
    switch (line_.kind) {
        case VersionLineKind::hidden:
            return QStringLiteral("hidden");
        case VersionLineKind::checking:
            return QStringLiteral("checking");
        case VersionLineKind::failed:
            return QStringLiteral("failed");
        case VersionLineKind::update:
            return QStringLiteral("update");
        case VersionLineKind::upToDate:
            return QStringLiteral("upToDate");
    }
    return QStringLiteral("hidden");
}

void UpdateTileController::setLocale(const QLocale& locale) {
    if (locale == locale_) return;
    locale_ = locale;
    emit localeChanged();
    recompute();
}

UpdateTexts UpdateTileController::texts() const {
    const l10n::AppLocale language = l10n::STexts::interfaceLocaleOf(locale_);
    return [language](const char* key) { return l10n::S::of(language, latin(key)); };
}

void UpdateTileController::recompute() {
    const VersionLineView next =
        versionLineView(package_, update_, config::BuildConfig::buildVariant(), texts());
    if (next.kind == line_.kind && next.text == line_.text) return;
    line_ = next;
    emit lineChanged();
}

void UpdateTileController::start() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    if (started_ || navigator == nullptr) return;
    started_ = true;
    providers::ProviderContainer& container = navigator->container();

    using Package = providers::AsyncValue<sys::AppVersion>;
    packageSubscription_ = container.listen(
        packageInfoProvider,
        [this](const std::optional<Package>&, const Package& next) {
            const sys::AppVersion* value = next.valueOrNull();
            package_ = value ? std::optional(*value) : std::nullopt;
            recompute();
        },
        {.fireImmediately = true});
    updateWatch_ = UpdateWatch(container, [this](const UpdateWatch::Value& next) {
        update_ = next;
        recompute();
    });
}

void UpdateTileController::tapVersion() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    if (navigator == nullptr) return;
    if (versionTapShowsDialog(update_)) {
        async::spawn(kTag, showUpdateDialog(navigator, *update_.valueOrNull(), texts()));
        return;
    }
    try {
        navigator->container().invalidate(updateProvider);
    } catch (...) {
        // the container is going away
    }
}

void UpdateTileController::checkForUpdate() {
    async::spawn(kTag, runCheck(this, alive_));
}

QCoro::Task<void> UpdateTileController::showUpdateDialog(core::AppNavigator* navigator,
                                                         UpdateInfo info, UpdateTexts text) {
    // The opener is taken now: the dialog may outlive the row that showed it.
    const std::shared_ptr<sys::UrlOpener> opener =
        navigator->container().read(core::urlOpenerProvider);
    const QVariantMap properties{
        {QStringLiteral("objectName"), latin(kUpdateDialogName)},
        {QStringLiteral("title"), text("update_dialog_title")},
        {QStringLiteral("body"), withVersion(text("update_dialog_body"), info.latestVersion)},
        {QStringLiteral("cancelText"), text("update_later")},
        {QStringLiteral("confirmText"), text("update_download")},
        {QStringLiteral("cancelObjectName"), latin(kUpdateLaterName)},
        {QStringLiteral("confirmObjectName"), latin(kUpdateDownloadName)},
        {QStringLiteral("initialFocus"), QStringLiteral("confirm")},
    };
    const auto route = navigator->showDialog(latin(kConfirmationDialogType), properties);
    if (route == 0) co_return;
    const std::optional<bool> download = co_await navigator->dialogResult(route);
    if (download != true || !opener) co_return;
    try {
        // Handed to the browser as it is; a failure to open is not reported.
        opener->open(QUrl(info.downloadUrl));
    } catch (...) {
    }
}

QCoro::Task<void> UpdateTileController::runCheck(UpdateTileController* self,
                                                 std::shared_ptr<bool> alive) {
    core::AppNavigator* navigator = core::AppNavigator::of(self);
    if (navigator == nullptr) co_return;
    // Followed by its QObject: the progress dialog must come down even when the row has gone.
    const QPointer<QObject> navigatorObject = core::AppNavigator::registeredOn(qmlEngine(self));
    providers::ProviderContainer& container = navigator->container();
    const UpdateTexts text = self->texts();

    // The progress dialog, not waited for.
    const QVariantMap progressProperties{
        {QStringLiteral("objectName"), latin(kCheckingDialogName)},
        {QStringLiteral("text"), text("checking_update")},
    };
    const auto progress = navigator->showDialog(latin(kCheckingDialogType), progressProperties);

    // A fresh check; the version line shows it too. The watch keeps the result while this
    // waits, also when the version line is not built.
    std::optional<UpdateInfo> result;
    {
        container.invalidate(updateProvider);
        UpdateWatch watch(container, {});
        auto outcome = container.future(updateProvider);
        try {
            result = co_await std::move(outcome);
        } catch (...) {
            result.reset();  // the version line shows the failure; the row shows nothing more
        }
    }
    // A progress dialog that nothing can close would lock the window, so it is taken down also
    // when the row is gone (a sign-out replaced the screen meanwhile); nothing else shows then.
    navigator = navigatorObject ? dynamic_cast<core::AppNavigator*>(navigatorObject.data())
                                : nullptr;
    if (navigator == nullptr) co_return;
    navigator->removeDialog(progress);
    if (!*alive || !result) co_return;
    if (result->hasUpdate) {
        auto dialog = showUpdateDialog(navigator, *result, text);
        co_await std::move(dialog);
        co_return;
    }
    const QVariantMap upToDate{
        {QStringLiteral("objectName"), latin(kUpToDateDialogName)},
        {QStringLiteral("title"), text("up_to_date")},
        {QStringLiteral("body"), text("up_to_date_body")},
        {QStringLiteral("buttonText"), latin(kOkText)},
        {QStringLiteral("buttonObjectName"), latin(kUpToDateOkName)},
    };
    navigator->showDialog(latin(kNoticeDialogType), upToDate);
}

}  // namespace zorv::settings
