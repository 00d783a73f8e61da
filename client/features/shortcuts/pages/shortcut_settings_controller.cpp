/*
 * Opens the shortcut settings page and runs its slot assignments. The opener registers a completer
 * under a token, pushes the page with that token and sleeps until the page's controller is
 * destroyed, which completes the wait. The controller mirrors the shortcut provider into state_
 * after start(), and its properties are computed from that copy. A choice goes from tapSlot()
 * through the page's sheet to chooseCandidate() and runChoice(), while clearSlot() leads to
 * runClear(). These two coroutines can outlive the controller, so they carry a shared alive flag
 * and test it after a wait before using the controller again.
 */
#include "client/features/shortcuts/pages/shortcut_settings_controller.h"

#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QVariantMap>
#include <map>

#include "client/core/app_navigator.h"
#include "client/features/shortcuts/pages/control_center_guide_controller.h"
#include "client/features/shortcuts/pages/shortcut_settings_view.h"
#include "client/features/subscription/providers/subscription_provider.h"
#include "client/l10n/s.h"
#include "platform/async/completer.h"
#include "platform/async/spawn.h"

namespace zorv::vpn {

namespace {

constexpr const char* kTag = "ShortcutSettings";
constexpr char kConfirmationDialogType[] = "ConfirmationDialog";

// The waits of the openers, by the token their page carries.
std::map<int, async::Completer<void>>& openPages() {
    // The map has no lock, so the opener and the controllers' destructors must run on the same
    // thread.
    static std::map<int, async::Completer<void>> pages;
    return pages;
}

void finishOpenPage(int token) {
    auto& pages = openPages();
    const auto found = pages.find(token);
    // An unknown or already finished token is ignored, so completing twice is harmless.
    if (found == pages.end()) return;
    // The completer is copied out and its entry erased before completion, so code resumed by
    // complete() finds the map already up to date.
    async::Completer<void> done = found->second;
    pages.erase(found);
    done.complete();
}

QCoro::Task<void> waitFor(async::Future<void> done) {
    co_await done;
}

}  // namespace

QCoro::Task<void> openShortcutSettingsPage(QPointer<QQuickItem> caller,
                                           providers::ProviderContainer& container) {
    // Reconciling is best effort: an exception is logged and the page still opens, with whatever
    // the provider holds by then.
    try {
        const auto selection = container.notifier(subscription::subscriptionNotifierProvider);
        auto restoring = selection->restoreShortcutPreferencesFromFreshCatalog();
        co_await std::move(restoring);
    } catch (...) {
        qInfo("[%s] restore_failed", kTag);
    }
    // The caller may have been destroyed while the catalog was being restored.
    if (caller.isNull()) co_return;
    core::AppNavigator* navigator = core::AppNavigator::of(caller);
    // The navigator is needed as a QObject too: it parents the component and receives pushPage by
    // name. If it has no QML engine of its own, the engine of the caller's page is used.
    auto* navigatorObject = dynamic_cast<QObject*>(navigator);
    QQmlEngine* engine = qmlEngine(navigatorObject);
    if (engine == nullptr) engine = qmlEngine(core::AppNavigator::pageItemOf(caller));
    if (navigator == nullptr || navigatorObject == nullptr || engine == nullptr) co_return;

    static int lastToken = 0;
    // Tokens start at 1 because 0 is the controller's value for "no opener is waiting".
    const int token = ++lastToken;
    auto* component = new QQmlComponent(engine, navigatorObject);
    component->setData("import Zorv\nShortcutSettingsPage {}\n", QUrl());
    if (!component->isReady()) {
        qWarning("[%s] page_unavailable", kTag);
        component->deleteLater();
        co_return;
    }
    async::Completer<void> done;
    // The wait is registered before the push, so a page that ends early still finds its entry. For
    // example, token 4 is stored here, travels as openToken and comes back through
    // finishOpenPage(4).
    openPages().emplace(token, done);
    const QVariantMap properties{{QStringLiteral("openToken"), token}};
    QMetaObject::invokeMethod(navigatorObject, "pushPage", Q_ARG(QQmlComponent*, component),
                              Q_ARG(QVariantMap, properties));
    auto closing = waitFor(done.future());
    co_await std::move(closing);
    // The component is kept until the page has ended, since the page is created from it. Its
    // navigator parent owns it until then.
    component->deleteLater();
}

ShortcutSettingsController::ShortcutSettingsController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

// Clearing the flag comes first, so a coroutine that resumes later stops before it touches this
// object. The opener is released last, after the provider subscription has been closed.
ShortcutSettingsController::~ShortcutSettingsController() {
    *alive_ = false;
    subscription_.close();
    if (openToken_ != 0) finishOpenPage(openToken_);
}

void ShortcutSettingsController::setLocale(const QLocale& locale) {
    if (locale == locale_) return;
    locale_ = locale;
    // The slot texts are translated on each read, so a new locale has to announce the view as
    // changed.
    emit viewChanged();
}

void ShortcutSettingsController::setOpenToken(int token) {
    if (token == openToken_) return;
    openToken_ = token;
    emit viewChanged();
}

QString ShortcutSettingsController::language() const {
    return l10n::STexts::interfaceLocaleOf(locale_).tag();
}

QString ShortcutSettingsController::bodyState() const { return shortcutPageBody(state_); }

bool ShortcutSettingsController::helpVisible() const { return shortcutPageShowsHelp(state_); }

bool ShortcutSettingsController::busy() const {
    // A loading or failed state has no value to inspect and reports not busy; actions that need a
    // state check for it themselves.
    const ZorvShortcutState* state = state_.hasValue() ? state_.valueOrNull() : nullptr;
    return state != nullptr && state->busy;
}

QVariantList ShortcutSettingsController::slotCards() const {
    QVariantList cards;
    const ZorvShortcutState* state = state_.hasValue() ? state_.valueOrNull() : nullptr;
    if (state == nullptr || !state->supported) return cards;
    const QString lang = language();
    for (std::int64_t n = 1; n <= 3; ++n) {
        // The record can be null for a slot that was never assigned. The subtitle and live helpers
        // accept that, so the card is still listed as not configured.
        const ZorvShortcutSlot* record = state->slot(n);
        cards.push_back(QVariantMap{{QStringLiteral("number"), static_cast<int>(n)},
                                    {QStringLiteral("title"), shortcutSlotTitle(lang, n)},
                                    {QStringLiteral("subtitle"), shortcutSlotSubtitle(lang, record)},
                                    {QStringLiteral("live"), isLiveShortcutSlot(record)},
                                    {QStringLiteral("icon"), shortcutSlotIcon(n)}});
    }
    return cards;
}

QVariantList ShortcutSettingsController::candidates() const {
    QVariantList rows;
    // Rows keep the order of candidates_, because chooseCandidate() uses the row index to look up
    // the node.
    for (const auto& node : candidates_) {
        rows.push_back(QVariantMap{{QStringLiteral("label"), QString::fromStdString(node->label())}});
    }
    return rows;
}

void ShortcutSettingsController::start() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // The stored notifier marks the controller as started, so a second call does not subscribe
    // again.
    if (notifier_ || navigator == nullptr) return;
    providers::ProviderContainer& container = navigator->container();
    notifier_ = container.notifier(zorvShortcutProvider);
    subscription_ = container.listen(
        zorvShortcutProvider,
        [this](const std::optional<providers::AsyncValue<ZorvShortcutState>>&,
               const providers::AsyncValue<ZorvShortcutState>& next) {
            state_ = next;
            emit viewChanged();
        },
        {.fireImmediately = true});
}

void ShortcutSettingsController::tapSlot(int number) {
    const ZorvShortcutState* state = state_.hasValue() ? state_.valueOrNull() : nullptr;
    if (state == nullptr || !state->supported || state->busy) return;
    // The list is copied for this choice, so provider updates while the sheet is open do not shift
    // its indices.
    candidates_ = shortcutCandidateNodes(*state);
    // Sent before the empty check so that QML also drops rows left from an earlier choice.
    emit candidatesChanged();
    if (candidates_.empty()) {
        showResult(QString::fromLatin1(kShortcutFreshRequired));
        return;
    }
    // The slot is stored before the signal, so even an answer given during the signal finds it.
    choosingSlot_ = number;
    emit sheetRequested();
}

void ShortcutSettingsController::chooseCandidate(int index) {
    // Taking the slot out resets it to 0, so one sheet gives at most one assignment. With slot 2
    // pending, index -1 clears it and starts nothing; a later index 0 then finds slot 0 and is
    // ignored too.
    const std::int64_t slot = std::exchange(choosingSlot_, 0);
    if (slot == 0 || index < 0 || index >= static_cast<int>(candidates_.size())) return;
    async::spawn(kTag, runChoice(this, alive_, candidates_[static_cast<std::size_t>(index)], slot));
}

void ShortcutSettingsController::clearSlot(int number) {
    if (busy() || !notifier_) return;
    async::spawn(kTag, runClear(this, alive_, number));
}

void ShortcutSettingsController::openHelp() {
    QQuickItem* page = core::AppNavigator::pageItemOf(this);
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    if (page == nullptr || navigator == nullptr) return;
    // The null action makes the sheet hide its settings button, as this page is already open.
    async::spawn(kTag, showZorvControlCenterGuideSheet(page, navigator->container(), nullptr));
}

QCoro::Task<bool> ShortcutSettingsController::confirm(QString title, QString body) {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    if (navigator == nullptr) co_return false;
    const QString lang = language();
    QVariantMap properties{
        {QStringLiteral("objectName"), QStringLiteral("shortcutSettings.confirmation")},
        {QStringLiteral("title"), title},
        {QStringLiteral("body"), body},
        {QStringLiteral("cancelText"), l10n::S::of(lang, QStringLiteral("shortcut_cancel"))},
        {QStringLiteral("confirmText"), l10n::S::of(lang, QStringLiteral("shortcut_confirm"))},
        {QStringLiteral("cancelObjectName"), QStringLiteral("shortcutSettings.confirmation.cancel")},
        {QStringLiteral("confirmObjectName"), QStringLiteral("shortcutSettings.confirmation.confirm")},
    };
    const core::AppNavigator::DialogRouteId dialog =
        navigator->showDialog(QString::fromLatin1(kConfirmationDialogType), properties);
    // A dialog that could not be opened counts as a refusal, as does an empty answer below.
    // Nothing after the wait uses members, so the controller may be gone by then.
    if (dialog == 0) co_return false;
    auto result = navigator->dialogResult(dialog);
    const std::optional<bool> answer = co_await std::move(result);
    co_return answer.value_or(false);
}

void ShortcutSettingsController::showResult(const std::optional<QString>& key) {
    // An empty key means there is nothing to report; otherwise the key is translated with the
    // current language.
    if (!key) return;
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    if (navigator != nullptr) navigator->showSnackBar(l10n::S::of(language(), *key));
}

QCoro::Task<void> ShortcutSettingsController::runChoice(ShortcutSettingsController* self,
                                                        std::shared_ptr<bool> alive,
                                                        subscription::ProxyNodePtr node,
                                                        std::int64_t slot) {
    if (!*alive || !self->notifier_) co_return;
    // This pointer refers into state_, which the listener may overwrite during a wait, so it is
    // used before the first one and the question keeps its own copy of the source slot.
    const ZorvShortcutState* state =
        self->state_.hasValue() ? self->state_.valueOrNull() : nullptr;
    if (state == nullptr) co_return;
    const QString key = QString::fromStdString(subscription::nodeKey(*node));
    const ShortcutChoiceQuestion question = shortcutChoiceQuestion(*state, key, slot);
    const QString lang = self->language();
    if (question.kind != ShortcutChoiceQuestion::Kind::none) {
        const bool move = question.kind == ShortcutChoiceQuestion::Kind::move;
        QString body = l10n::S::of(lang, move ? QStringLiteral("shortcut_move_body")
                                              : QStringLiteral("shortcut_replace_body"));
        if (move) {
            // If the node sits in slot 1 and slot 3 was chosen, {from} becomes 1, {to} becomes 3,
            // and the later call is assign(node, 3, 1).
            body.replace(QStringLiteral("{from}"), QString::number(*question.from));
            body.replace(QStringLiteral("{to}"), QString::number(slot));
        }
        auto asking = self->confirm(l10n::S::of(lang, move ? QStringLiteral("shortcut_move_title")
                                                           : QStringLiteral("shortcut_replace_title")),
                                    body);
        const bool confirmed = co_await std::move(asking);
        if (!*alive || !confirmed) co_return;
    }
    // The local copy keeps the notifier alive during the wait even if the controller is destroyed.
    // For a replacement or a free slot, question.from is empty.
    const auto notifier = self->notifier_;
    auto assigning = notifier->assign(node, slot, question.from);
    const std::optional<QString> result = co_await std::move(assigning);
    if (!*alive) co_return;
    self->showResult(result);
}

QCoro::Task<void> ShortcutSettingsController::runClear(ShortcutSettingsController* self,
                                                       std::shared_ptr<bool> alive,
                                                       std::int64_t slot) {
    const QString lang = self->language();
    auto asking = self->confirm(l10n::S::of(lang, QStringLiteral("shortcut_clear")),
                                l10n::S::of(lang, QStringLiteral("shortcut_clear_confirm")));
    const bool confirmed = co_await std::move(asking);
    // The flag is tested before self is read again, because the page can close while the dialog is
    // open.
    if (!*alive || !confirmed) co_return;
    const auto notifier = self->notifier_;
    auto clearing = notifier->clear(slot);
    const std::optional<QString> result = co_await std::move(clearing);
    if (!*alive) co_return;
    self->showResult(result);
}

}  // namespace zorv::vpn
