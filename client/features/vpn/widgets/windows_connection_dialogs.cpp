/*
 * Shows the Windows connection error dialog and asks for confirmation before a connect in TUN
 * mode. Both flows build a property map of localized texts and pass it through showThrough to the
 * shared WindowsDialogs object, which allows one dialog at a time. Its show method also listens to
 * the VPN status and takes the dialog down once a shutdown begins. runConfirm tests for a shutdown
 * again after each wait, because one may start while the mode loads or the user decides.
 */
#include "client/features/vpn/widgets/windows_connection_dialogs.h"

#include <QPointer>
#include <QQuickItem>

#include "client/core/app_navigator.h"
#include "client/features/vpn/bridge/vpn_bridge_provider.h"
#include "client/features/vpn/bridge/windows_connection_error.h"
#include "client/features/vpn/providers/vpn_mode_provider.h"
#include "client/features/vpn/session/vpn_notifier.h"
#include "client/l10n/locale_provider.h"
#include "client/l10n/s.h"
#include "platform/providers/provider_container.h"

namespace zorv::vpn {

namespace {

bool isWindows(providers::ProviderContainer& container) {
    return container.read(vpnPlatformIsWindowsProvider);
}

// A provider without a value and a null status both count as not shutting down.
bool shuttingDown(const providers::AsyncValue<VpnStatusPtr>& value) {
    const VpnStatusPtr* status = value.valueOrNull();
    return status != nullptr && *status && (*status)->shutdownPhase != VpnShutdownPhase::idle;
}

QString interfaceTag(providers::ProviderContainer& container) {
    return l10n::matchSupportedLocale(container.read(l10n::localeProvider)).tag();
}

QVariantMap errorDialogProperties(const QString& tag, const std::optional<std::string>& code) {
    const auto text = [&tag](const std::string& key) {
        return l10n::S::of(tag, QString::fromStdString(key));
    };
    // The keys come from the allow-listed form of the code, so an unknown code is never used as a
    // text key.
    const WindowsConnectionMessageKeys keys = windowsConnectionMessageKeys(code);
    return QVariantMap{
        {QStringLiteral("objectName"), QString::fromLatin1(kWindowsErrorDialogName)},
        {QStringLiteral("title"), text("windows_error_title")},
        {QStringLiteral("reasonTitle"), text("windows_error_reason_title")},
        {QStringLiteral("reason"), text(keys.reason)},
        {QStringLiteral("solutionTitle"), text("windows_error_solution_title")},
        {QStringLiteral("solution"), text(keys.solution)},
        {QStringLiteral("scopeNote"),
         windowsConnectionShowsProxyScope(code) ? text("windows_proxy_scope") : QString()},
        {QStringLiteral("closeText"), text("windows_error_close")},
        {QStringLiteral("closeObjectName"), QString::fromLatin1(kWindowsErrorCloseName)},
    };
}

QVariantMap promptProperties(const QString& tag) {
    const auto text = [&tag](const char* key) {
        return l10n::S::of(tag, QString::fromLatin1(key));
    };
    return QVariantMap{
        {QStringLiteral("objectName"), QString::fromLatin1(kWindowsPromptName)},
        {QStringLiteral("title"), text("windows_tun_prompt_title")},
        {QStringLiteral("body"), text("windows_tun_prompt_body")},
        {QStringLiteral("cancelText"), text("windows_tun_prompt_cancel")},
        {QStringLiteral("confirmText"), text("windows_tun_prompt_continue")},
        {QStringLiteral("cancelObjectName"), QString::fromLatin1(kWindowsPromptCancelName)},
        {QStringLiteral("confirmObjectName"), QString::fromLatin1(kWindowsPromptContinueName)},
    };
}

QCoro::Task<std::optional<bool>> showThrough(providers::ProviderContainer& container,
                                             QQuickItem* caller, QString type,
                                             QVariantMap properties) {
    // The shared pointer stays in this coroutine's frame and keeps the dialog object alive until
    // the answer arrives.
    const std::shared_ptr<WindowsDialogs> dialogs = container.read(windowsDialogsProvider);
    auto shown = dialogs->show(caller, std::move(type), std::move(properties));
    co_return co_await std::move(shown);
}

// The code is taken by value and the caller as a QPointer, since the coroutine can outlive the
// arguments of the call that started it.
QCoro::Task<void> runShowError(QPointer<QQuickItem> caller, std::optional<std::string> code) {
    core::AppNavigator* navigator = caller ? core::AppNavigator::of(caller) : nullptr;
    if (navigator == nullptr) co_return;
    providers::ProviderContainer& container = navigator->container();
    // A failure reported during a shutdown is dropped without a dialog.
    if (!isWindows(container) || isWindowsVpnClosing(container)) co_return;
    auto shown = showThrough(container, caller, QString::fromLatin1(kWindowsErrorDialogType),
                             errorDialogProperties(interfaceTag(container), code));
    co_await std::move(shown);
}

QCoro::Task<bool> runConfirm(QPointer<QQuickItem> caller) {
    core::AppNavigator* navigator = caller ? core::AppNavigator::of(caller) : nullptr;
    // A live caller without a navigator may proceed, because there is nowhere to ask; a destroyed
    // caller gets false.
    if (navigator == nullptr) co_return caller != nullptr;
    providers::ProviderContainer& container = navigator->container();
    if (!isWindows(container)) co_return true;
    // 1.
    if (isWindowsVpnClosing(container)) co_return false;
    // Taken before the first wait, so that a navigator destroyed during it can be noticed. The
    // container reference was obtained from the navigator and depends on the same check.
    QPointer<QObject> navigatorObject(dynamic_cast<QObject*>(navigator));
    // 2. The current mode; a failure to read it is explained with the default code.
    std::optional<std::string> mode;
    try {
        auto reading = container.future(vpnModeProvider);
        mode = co_await std::move(reading);
    } catch (...) {
        // C++ does not allow co_await in a catch block, so the failure is only recorded here and
        // the dialog is shown further down.
        mode.reset();
    }
    // The mode may have taken a while to load. This check must come before the container is used
    // again.
    if (caller == nullptr || navigatorObject == nullptr) co_return false;
    if (!mode) {
        if (!isWindowsVpnClosing(container)) {
            // Without a code the texts are those of windows_connection_failed. The result is
            // awaited but ignored, as closing the explanation does not permit the connect.
            auto shown = showThrough(container, caller,
                                     QString::fromLatin1(kWindowsErrorDialogType),
                                     errorDialogProperties(interfaceTag(container), std::nullopt));
            co_await std::move(shown);
        }
        co_return false;
    }
    // 3.
    if (isWindowsVpnClosing(container)) co_return false;
    // Other modes need no prompt, so the connect goes on at once.
    if (*mode != kVpnModeTun) co_return true;
    // 4.
    auto prompt = showThrough(container, caller, QStringLiteral("ConfirmationDialog"),
                              promptProperties(interfaceTag(container)));
    // None comes back when another Windows dialog is already up, and it is treated as a refusal.
    const std::optional<bool> answer = co_await std::move(prompt);
    // 5.
    if (answer != true || navigatorObject == nullptr) co_return false;
    // A yes is not enough on its own: a shutdown may have begun while the prompt was open. The
    // navigator check comes first because this line reads the container.
    co_return !isWindowsVpnClosing(container);
}

}  // namespace

WindowsConnectionMessageKeys windowsConnectionMessageKeys(const std::optional<std::string>& code) {
    // A missing code is passed on as JSON null. For example, windows_elevation_failed gives
    // windows_elevation_failed_reason and windows_elevation_failed_solution, while no code gives
    // windows_connection_failed_reason and windows_connection_failed_solution.
    const std::string safe =
        safeWindowsConnectionErrorCode(code ? json::Value(*code) : json::Value(nullptr));
    return WindowsConnectionMessageKeys{safe + "_reason", safe + "_solution"};
}

std::string windowsConnectionReasonKey(const std::optional<std::string>& code) {
    return windowsConnectionMessageKeys(code).reason;
}

bool windowsConnectionShowsProxyScope(const std::optional<std::string>& code) {
    // The comparison uses the allow-listed code, so an unknown or missing one never adds the note.
    const std::string safe =
        safeWindowsConnectionErrorCode(code ? json::Value(*code) : json::Value(nullptr));
    return safe == "windows_elevation_cancelled" || safe == "windows_elevation_failed";
}

bool isWindowsVpnClosing(providers::ProviderContainer& container) {
    // On other platforms the VPN status provider is not read at all.
    if (!isWindows(container)) return false;
    return shuttingDown(container.read(vpnNotifierProvider));
}

// The rule of one dialog at a time holds only among callers that use this provider's instance,
// because showing_ is a member.
const providers::Provider<std::shared_ptr<WindowsDialogs>> windowsDialogsProvider{
    "windowsDialogs", [](providers::Ref&) { return std::make_shared<WindowsDialogs>(); }};

QCoro::Task<std::optional<bool>> WindowsDialogs::show(QQuickItem* caller, QString type,
                                                      QVariantMap properties) {
    // Refused calls must leave before the Showing guard exists; its destructor would otherwise
    // clear the mark of the dialog that is still open.
    if (showing_ || caller == nullptr) co_return std::nullopt;
    core::AppNavigator* navigator = core::AppNavigator::of(caller);
    if (navigator == nullptr) co_return std::nullopt;
    QPointer<QObject> navigatorObject(dynamic_cast<QObject*>(navigator));
    providers::ProviderContainer& container = navigator->container();

    // Every way out clears the mark and ends the shutdown watch.
    struct Showing {
        // Owning the object here keeps it alive until the destructor has reset showing_, even if
        // all other holders let go during the wait.
        std::shared_ptr<WindowsDialogs> owner;
        providers::Subscription shutdownWatch;
        ~Showing() {
            // The watch is closed before the mark is cleared, so the old listener is gone when the
            // next dialog may open.
            shutdownWatch.close();
            owner->showing_ = false;
        }
    } showing{shared_from_this(), {}};
    // Set before showDialog, so a nested call made while the dialog is being built is refused as
    // well.
    showing_ = true;

    const core::AppNavigator::DialogRouteId dialog = navigator->showDialog(type, properties);
    // The route id 0 means that nothing was shown; the guard then frees the mark for the next
    // dialog.
    if (dialog == 0) co_return std::nullopt;

    // A Windows shutdown closes the dialog, once: the first status with a shutdown phase that
    // is not idle takes its route down after that frame, when it is still on screen.
    if (isWindows(container)) {
        // Shared with the listener, which is not mutable, so that later shutdown notifications do
        // not queue the removal again.
        auto seen = std::make_shared<bool>(false);
        // fireImmediately also delivers the current status, so a shutdown that began before the
        // watch was set up closes the dialog too.
        showing.shutdownWatch = container.listen(
            vpnNotifierProvider,
            [seen, navigator, navigatorObject, dialog](
                const std::optional<providers::AsyncValue<VpnStatusPtr>>&,
                const providers::AsyncValue<VpnStatusPtr>& next) {
                // The navigator pointer is raw, so the QPointer must be tested before it is used.
                if (*seen || !shuttingDown(next) || navigatorObject == nullptr) return;
                *seen = true;
                // By the time the frame has passed the user may have closed the dialog, hence the
                // test that it is still active.
                navigator->afterNextFrame(navigatorObject, [navigator, dialog]() {
                    if (navigator->isDialogActive(dialog)) navigator->removeDialog(dialog);
                });
            },
            {.fireImmediately = true});
    }
    // The guard and its watch stay in this frame during the wait, so a shutdown can end the dialog
    // at any point until the answer arrives.
    auto result = navigator->dialogResult(dialog);
    co_return co_await std::move(result);
}

// The raw pointer is wrapped before the coroutine starts, so the caller may be destroyed while the
// dialog is open.
QCoro::Task<void> showWindowsConnectionError(QQuickItem* caller, std::optional<std::string> code) {
    return runShowError(QPointer<QQuickItem>(caller), std::move(code));
}

// The caller is tracked in the same way here, and runConfirm turns its loss during the mode read
// into false.
QCoro::Task<bool> confirmWindowsTunConnection(QQuickItem* caller) {
    return runConfirm(QPointer<QQuickItem>(caller));
}

}  // namespace zorv::vpn
