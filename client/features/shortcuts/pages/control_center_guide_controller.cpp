/*
 * Shows the Control Center guide sheet and backs two QML objects around it: a notification card
 * and a dashboard prompt. The free coroutine records the guide as seen, opens the sheet as a
 * dialog and waits for its answer before it runs the optional follow-up action. Both controllers
 * stay idle until start(), which finds the navigator and, through it, the provider container. From
 * then on, model and provider changes reach QML through viewChanged. The prompt does not hide
 * itself in skip() or view(): they mark the guide as seen, and the subscription made in start()
 * carries that state back.
 */
#include "client/features/shortcuts/pages/control_center_guide_controller.h"

#include <QVariantMap>

#include "client/core/app_navigator.h"
#include "client/features/shortcuts/pages/shortcut_settings_controller.h"
#include "client/features/vpn/providers/vpn_app_lifecycle_provider.h"
#include "platform/async/spawn.h"

namespace zorv::vpn {

namespace {

constexpr const char* kTag = "ControlCenterGuide";
constexpr char kGuideSheetType[] = "ControlCenterGuideSheet";

}  // namespace

QCoro::Task<void> showZorvControlCenterGuideSheet(
    QPointer<QQuickItem> caller, providers::ProviderContainer& container,
    std::function<QCoro::Task<void>()> onOpenShortcutSettings) {
    // Marking comes before the checks below, so the guide counts as seen even when the caller is
    // gone or no sheet can be opened.
    markZorvControlCenterGuideSeen(container);
    if (caller.isNull()) co_return;
    core::AppNavigator* navigator = core::AppNavigator::of(caller);
    if (navigator == nullptr) co_return;
    const core::AppNavigator::DialogRouteId sheet = navigator->showDialog(
        QString::fromLatin1(kGuideSheetType),
        QVariantMap{{QStringLiteral("objectName"), QStringLiteral("controlCenterGuide.sheet")},
                    {QStringLiteral("showsOpenShortcuts"), bool(onOpenShortcutSettings)}});
    if (sheet == 0) co_return;
    auto closing = navigator->dialogResult(sheet);
    const std::optional<bool> answer = co_await std::move(closing);
    // An empty answer and false both differ from true and end the sequence here. The caller is
    // tested again because its page may have been destroyed during the wait.
    if (answer != true || !onOpenShortcutSettings || caller.isNull()) co_return;
    auto opening = onOpenShortcutSettings();
    co_await std::move(opening);
}

// ---- notification card ----------------------------------------------------------------------

ControlCenterGuideCardController::ControlCenterGuideCardController(QObject* parent)
    : QObject(parent) {}

ControlCenterGuideCardController::~ControlCenterGuideCardController() {
    // The lifecycle callback uses the model, so the subscription is closed before the model is
    // destroyed.
    lifecycle_.close();
    model_.reset();
}

QString ControlCenterGuideCardController::action() const {
    const auto current = model_ ? model_->action() : std::nullopt;
    if (!current) return QStringLiteral("none");
    return QString::fromUtf8(memberName(*current).data(),
                             static_cast<qsizetype>(memberName(*current).size()));
}

void ControlCenterGuideCardController::start() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // A repeated start() returns here, which keeps one model and one lifecycle subscription per
    // controller.
    if (model_ || navigator == nullptr) return;
    providers::ProviderContainer& container = navigator->container();
    const auto makeBridge = container.read(controlCenterGuideNotificationBridgeProvider);
    model_ = std::make_unique<ControlErrorNotificationCardModel>(makeBridge(),
                                                                 [this]() { emit viewChanged(); });
    lifecycle_ = container.listen(
        vpnAppLifecycleProvider,
        [this](const std::optional<sys::LifecycleState>& previous, const sys::LifecycleState& next) {
            // Resumed after Resumed is dropped. An empty previous value is unequal to Resumed, so
            // a first report of Resumed does reach the model.
            if (model_ && next == sys::LifecycleState::Resumed && previous != next) {
                model_->resumed();
            }
        });
    model_->start();
    emit viewChanged();
}

void ControlCenterGuideCardController::press() {
    if (model_) model_->press();
}

// ---- prompt ---------------------------------------------------------------------------------

ControlCenterGuidePromptController::ControlCenterGuidePromptController(QObject* parent)
    : QObject(parent) {}

ControlCenterGuidePromptController::~ControlCenterGuidePromptController() {
    seenSubscription_.close();
    dismissedSubscription_.close();
}

void ControlCenterGuidePromptController::setEligible(bool eligible) {
    if (eligible == eligible_) return;
    eligible_ = eligible;
    emit viewChanged();
}

bool ControlCenterGuidePromptController::shown() const {
    return zorvControlCenterGuidePromptVisible(eligible_, true, false, seen_, dismissed_);
}

void ControlCenterGuidePromptController::start() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // The active seen subscription doubles as the mark that start() has already run.
    if (navigator == nullptr || seenSubscription_.active()) return;
    providers::ProviderContainer& container = navigator->container();
    seenSubscription_ = container.listen(
        zorvControlCenterGuideSeenProvider,
        [this](const std::optional<providers::AsyncValue<bool>>&,
               const providers::AsyncValue<bool>& next) {
            if (next.isLoading()) {
                seen_.reset();
            } else {
                const bool* value = next.hasValue() ? next.valueOrNull() : nullptr;
                // A failed read leaves the pointer null and stores false, so it counts as not
                // seen. While loading, seen_ is empty instead, which lets the visibility rule tell
                // "unknown" from "no".
                seen_ = value != nullptr && *value;
            }
            emit viewChanged();
        },
        {.fireImmediately = true});
    dismissedSubscription_ = container.listen(
        zorvControlCenterGuideDismissedForSessionProvider,
        [this](const std::optional<bool>&, const bool& next) {
            dismissed_ = next;
            emit viewChanged();
        },
        {.fireImmediately = true});
}

void ControlCenterGuidePromptController::skip() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    if (navigator != nullptr) markZorvControlCenterGuideSeen(navigator->container());
}

void ControlCenterGuidePromptController::view() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    QQuickItem* page = core::AppNavigator::pageItemOf(this);
    if (navigator == nullptr) return;
    providers::ProviderContainer* container = &navigator->container();
    QPointer<QQuickItem> caller(page);
    // The action runs after view() has returned, so it captures the guarded caller and the
    // container's address by value, not references to locals.
    async::spawn(kTag, showZorvControlCenterGuideSheet(caller, *container, [caller, container]() {
                     return openShortcutSettingsPage(caller, *container);
                 }));
}

}  // namespace zorv::vpn
