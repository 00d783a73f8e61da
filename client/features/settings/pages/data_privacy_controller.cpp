/*
 * Opens the privacy policy and carries out account deletion from a dialog. openDeleteDialog hands
 * the dialog this controller and keeps its route id; requestDelete takes a password only from that
 * dialog, marks it as deleting and spawns runDelete. The coroutine works from guarded pointers and
 * a shared flag instead of members, because the page, the dialog or the navigator may be gone by
 * the time the deletion ends. deleteFollowUp then turns the result and what is still on screen
 * into the steps to take.
 */
#include "client/features/settings/pages/data_privacy_controller.h"

#include <QUrl>
#include <QVariantMap>

#include "client/core/url_opener_provider.h"
#include "client/core/website_link.h"
#include "client/features/auth/providers/auth_notifier.h"
#include "client/features/settings/pages/data_privacy_rules.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"

namespace zorv::settings {

namespace {

constexpr const char* kTag = "DataPrivacy";

// QPointer tracks only a QObject, so the guard is kept as one and cast back at each use; a
// destroyed navigator gives null.
core::AppNavigator* navigatorOf(const QPointer<QObject>& object) {
    return object.isNull() ? nullptr : dynamic_cast<core::AppNavigator*>(object.data());
}

// The text of `key` in the language the window shows now.
QString textOf(core::AppNavigator& navigator, const std::string& key) {
    const l10n::AppLocale& language =
        l10n::matchSupportedLocale(navigator.container().read(l10n::localeProvider));
    return l10n::S::of(language, QString::fromStdString(key));
}

}  // namespace

DataPrivacyController::DataPrivacyController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

// A running deletion holds its own share of the flag, so it can still read false after this object
// is gone.
DataPrivacyController::~DataPrivacyController() {
    *alive_ = false;
}

void DataPrivacyController::openPrivacyPolicy() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    if (navigator == nullptr) return;
    const auto opener = navigator->container().read(core::urlOpenerProvider);
    const QUrl address(core::privacyPageUrl());
    // An address that is not valid or that cannot be opened ends the call silently.
    if (!address.isValid() || !opener->canOpen(address)) return;
    opener->open(address);
}

void DataPrivacyController::openDeleteDialog() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    if (navigator == nullptr) return;
    QVariantMap properties;
    properties.insert(QStringLiteral("controller"), QVariant::fromValue<QObject*>(this));
    // requestDelete compares against this id, so opening another dialog makes requests from the
    // earlier one fail the check.
    dialogId_ = navigator->showDialog(QStringLiteral("DeleteAccountDialog"), properties);
}

void DataPrivacyController::requestDelete(QObject* dialog, const QString& password) {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // Besides a foreign dialog, this refuses one whose deletion is still running, so a second
    // press sends no second request.
    if (navigator == nullptr || dialog == nullptr || dialogId_ == 0 ||
        navigator->dialogObject(dialogId_) != dialog || dialog->property("deleting").toBool())
        return;
    if (const std::optional<QString> error = deletePasswordError(password)) {
        dialog->setProperty("errorKey", *error);
        return;
    }
    dialog->setProperty("errorKey", QString());
    // Set before the coroutine starts, because the check above relies on it to refuse a repeat.
    dialog->setProperty("deleting", true);
    QPointer<QObject> navigatorObject(dynamic_cast<QObject*>(navigator));
    async::spawn(kTag, runDelete(navigatorObject, alive_, QPointer<QObject>(dialog), dialogId_,
                                 password));
}

QCoro::Task<void> DataPrivacyController::runDelete(QPointer<QObject> navigatorObject,
                                                   std::shared_ptr<bool> pageAlive,
                                                   QPointer<QObject> dialog,
                                                   core::AppNavigator::DialogRouteId dialogId,
                                                   QString password) {
    core::AppNavigator* navigator = navigatorOf(navigatorObject);
    if (navigator == nullptr) co_return;
    const auto auth = navigator->container().notifier(auth::authNotifierProvider);
    auth::DeleteAccountResult result;
    try {
        auto deleting = auth->deleteAccount(std::move(password));
        result = co_await std::move(deleting);
    } catch (...) {
        // The sign-in state reports the service's refusals as error keys; anything else that
        // escapes it changed nothing either.
        result = auth::DeleteAccountResult{};
        result.errorKey = "err_generic";
    }

    // The navigator may have been destroyed during the await, so the earlier raw pointer must not
    // be used again without this lookup.
    navigator = navigatorOf(navigatorObject);
    if (navigator == nullptr) co_return;
    const bool buttonShown = !dialog.isNull() && navigator->isDialogActive(dialogId);
    // The flag is read only now, after the wait, so it tells whether the page outlived the
    // request.
    const DeleteFollowUp next = deleteFollowUp(result, buttonShown, *pageAlive);
    if (next.cleanupWarning)
        navigator->showSnackBar(textOf(*navigator, "shortcut_logout_cleanup_warning"));
    if (next.errorKey) {
        // Clearing this lets requestDelete accept another attempt from the same dialog.
        dialog->setProperty("deleting", false);
        navigator->showSnackBar(textOf(*navigator, *next.errorKey));
    }
    if (next.closeDialog) navigator->removeDialog(dialogId);
    // The whole stack goes, not just the top: this page sits over the tab shell, and the
    // shell's own sign-out listener has by now replaced only the page on top, so a plain
    // replace would leave the signed-out shell alive under the welcome page.
    if (next.toWelcome) navigator->resetToRoute(QStringLiteral("/welcome"));
}

}  // namespace zorv::settings
