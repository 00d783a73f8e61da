/*
 * Stands between the LAN-sharing page and its notifier: it keeps a copy of the latest state,
 * derives what the page shows from it and turns user actions into notifier calls. start() must
 * find a navigator before the actions that need the notifier do anything. From then on each new
 * state replaces the copy and emits viewChanged. The chosen network, the revealed password and the
 * open question belong to the page alone and are not part of the shared state. Enabling sharing
 * and regenerating the password first go through a confirmation dialog in runAsk, which may
 * outlast the page.
 */
#include "client/features/lan_sharing/pages/allow_lan_page_controller.h"

#include <QVariantMap>

#include "client/core/app_navigator.h"
#include "client/features/lan_sharing/pages/allow_lan_view.h"
#include "client/features/settings/settings_providers.h"
#include "client/l10n/s.h"
#include "platform/async/spawn.h"
#include "platform/providers/provider_container.h"
#include "platform/system/clipboard.h"

namespace zorv::lan {

namespace {

constexpr const char* kTag = "AllowLanPage";
constexpr char kConfirmationDialogType[] = "ConfirmationDialog";

}  // namespace

AllowLanPageController::AllowLanPageController(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

AllowLanPageController::~AllowLanPageController() {
    *alive_ = false;
    // The subscription's callback captures this, so it is closed before closePage(), which could
    // otherwise publish a state into a page being destroyed.
    stateSubscription_.close();
    if (notifier_) notifier_->closePage();
}

void AllowLanPageController::setLocale(const QLocale& locale) {
    if (locale == locale_) return;
    locale_ = locale;
    emit viewChanged();
}

QString AllowLanPageController::language() const {
    return l10n::STexts::interfaceLocaleOf(locale_).tag();
}

std::optional<LanInterface> AllowLanPageController::selected() const {
    return lanSelectedInterface(state_, pageKey_);
}

bool AllowLanPageController::working() const { return lanWorking(state_); }
bool AllowLanPageController::switchOn() const { return lanSwitchOn(state_); }
bool AllowLanPageController::switchEnabled() const {
    // An open dialog is known only to the page, so asking_ is checked in addition to the state.
    return !asking_ && lanSwitchEnabled(state_, pageKey_);
}
QString AllowLanPageController::statusWord() const {
    return QString::fromStdString(lanStatusWord(state_));
}
QString AllowLanPageController::capabilityNoteKey() const {
    return QString::fromStdString(lanCapabilityNoteKey(state_));
}
bool AllowLanPageController::noNetworkNote() const { return lanNoNetworkNote(state_); }

QVariantList AllowLanPageController::interfaces() const {
    QVariantList entries;
    for (const LanInterface& network : state_.networks) {
        // The key is the text that select() stores and selectionIndex() looks for; the label is
        // only for display.
        entries.push_back(QVariantMap{{QStringLiteral("key"), QString::fromStdString(network.key())},
                                      {QStringLiteral("label"), lanInterfaceLabel(network)}});
    }
    return entries;
}

int AllowLanPageController::selectionIndex() const {
    const std::optional<std::string> key = lanSelectionKey(state_, pageKey_);
    // The index is -1 both when nothing is chosen and when the chosen key matches no network in
    // the current list.
    if (!key) return -1;
    for (std::size_t i = 0; i < state_.networks.size(); ++i)
        if (state_.networks[i].key() == *key) return static_cast<int>(i);
    return -1;
}

QString AllowLanPageController::address() const {
    return state_.session ? lanProxyAddress(*state_.session) : QString();
}

bool AllowLanPageController::hasCredentials() const {
    return state_.session && state_.session->credentials.has_value();
}

QString AllowLanPageController::username() const {
    return QString::fromLatin1(vpn::LanProxyCredentials::kUsername);
}

QString AllowLanPageController::passwordText() const {
    if (!hasCredentials()) return {};
    // The mask affects only what is shown; copyPassword() takes the real password whether or not
    // it is revealed.
    if (!revealed_) return QString::fromUtf8(kLanMaskedPassword);
    return QString::fromStdString(state_.session->credentials->password());
}

QString AllowLanPageController::errorText() const {
    const std::optional<std::string> code = lanErrorNoteCode(state_);
    return code ? lanErrorText(language(), *code) : QString();
}

void AllowLanPageController::start() {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    // A second call does nothing once the notifier is held. Without a navigator nothing has been
    // set yet, so a later call can still succeed.
    if (notifier_ || navigator == nullptr) return;
    providers::ProviderContainer& container = navigator->container();
    notifier_ = container.notifier(allowLanProvider);
    // Listening starts before openPage(), so no change it makes is missed, and fireImmediately
    // fills state_ with the current value. The captured this stays valid because the destructor
    // closes the subscription.
    stateSubscription_ = container.listen(
        allowLanProvider,
        [this](const std::optional<AllowLanState>&, const AllowLanState& next) {
            state_ = next;
            emit viewChanged();
        },
        {.fireImmediately = true});
    // The destructor makes the matching closePage() call.
    async::spawn(kTag, notifier_->openPage());
}

void AllowLanPageController::refresh() {
    if (!notifier_ || state_.busy) return;
    async::spawn(kTag, notifier_->refresh());
}

void AllowLanPageController::setSharing(bool on) {
    if (!notifier_) return;
    // With a session running, only switching off has an effect, and it needs no confirmation.
    // Without one, only switching on does, and it asks first.
    if (state_.session) {
        if (!on) async::spawn(kTag, notifier_->configure(state_.authEnabled, false, selected()));
        return;
    }
    if (!on || !switchEnabled()) return;
    // Set before the coroutine is spawned, so a second tap finds the switch disabled and cannot
    // open another dialog.
    asking_ = true;
    emit viewChanged();
    async::spawn(kTag, runAsk(this, alive_, Ask::Enable));
}

void AllowLanPageController::select(const QString& key) {
    if (!networkEnabled()) return;
    // Only the page's choice changes here; the notifier learns of it when a later configure() call
    // passes selected().
    pageKey_ = key.toStdString();
    emit viewChanged();
}

void AllowLanPageController::setAuthentication(bool on) {
    // An unchanged value is dropped here, since passing it on during a session would restart
    // sharing for nothing.
    if (!notifier_ || !authSwitchEnabled() || on == state_.authEnabled) return;
    if (state_.session) {
        // Sharing restarts with new credentials, or without any.
        async::spawn(kTag, notifier_->configure(on, true, selected()));
    } else {
        // With no session there is nothing to restart, so only the preference is passed on.
        async::spawn(kTag, notifier_->setAuthenticationPreference(on));
    }
}

void AllowLanPageController::toggleReveal() {
    revealed_ = !revealed_;
    emit viewChanged();
}

void AllowLanPageController::copyAddress() {
    if (state_.session) copy(address());
}

void AllowLanPageController::copyPassword() {
    if (hasCredentials()) copy(QString::fromStdString(state_.session->credentials->password()));
}

void AllowLanPageController::copy(const QString& text) {
    core::AppNavigator* navigator = core::AppNavigator::of(this);
    if (navigator == nullptr) return;
    navigator->container().read(settings::clipboardProvider)->setText(text);
    if (*alive_) navigator->showSnackBar(l10n::S::of(language(), QStringLiteral("allow_lan_copied")));
}

void AllowLanPageController::regeneratePassword() {
    // The same asking_ flag guards both questions, so the enable and regenerate dialogs exclude
    // each other.
    if (!notifier_ || working() || asking_) return;
    asking_ = true;
    emit viewChanged();
    async::spawn(kTag, runAsk(this, alive_, Ask::Regenerate));
}

// The page can be destroyed while the dialog is open, so the coroutine holds a QPointer and the
// shared flag, and checks both before touching the page after the await.
QCoro::Task<void> AllowLanPageController::runAsk(QPointer<AllowLanPageController> self,
                                                 std::shared_ptr<bool> alive, Ask ask) {
    // The page may take further requests once the dialog is gone, whichever way it went.
    struct ClearAsking {
        QPointer<AllowLanPageController> page;
        std::shared_ptr<bool> alive;
        ~ClearAsking() {
            // Both tests are needed: the flag turns false as the page's destructor begins, while a
            // QPointer is cleared only later, in QObject's own destructor. As a local object this
            // runs on every way out, exceptions included.
            if (*alive && page) {
                page->asking_ = false;
                emit page->viewChanged();
            }
        }
    } clear{self, alive};

    core::AppNavigator* navigator = core::AppNavigator::of(self);
    if (navigator == nullptr) co_return;
    const QString language = self->language();
    const auto text = [&language](const char* key) {
        return l10n::S::of(language, QString::fromLatin1(key));
    };
    const bool enable = ask == Ask::Enable;
    // The name is also the prefix for the buttons, for example "allowLan.confirmDialog.cancel".
    const QString name =
        enable ? QStringLiteral("allowLan.confirmDialog") : QStringLiteral("allowLan.regenerateDialog");
    const QVariantMap properties{
        {QStringLiteral("objectName"), name},
        {QStringLiteral("title"), text(enable ? "allow_lan_title" : "allow_lan_regenerate")},
        {QStringLiteral("body"), enable ? lanConfirmBody(language, self->state_.authEnabled)
                                        : text("allow_lan_regenerate_note")},
        {QStringLiteral("cancelText"), text("allow_lan_cancel")},
        {QStringLiteral("confirmText"), text(enable ? "allow_lan_enable" : "allow_lan_regenerate")},
        {QStringLiteral("cancelObjectName"), name + QStringLiteral(".cancel")},
        {QStringLiteral("confirmObjectName"), name + QStringLiteral(".confirm")},
    };
    const core::AppNavigator::DialogRouteId dialog =
        navigator->showDialog(QString::fromLatin1(kConfirmationDialogType), properties);
    // An id of 0 means there is no dialog to wait for; leaving here still resets asking_ through
    // ClearAsking.
    if (dialog == 0) co_return;
    auto result = navigator->dialogResult(dialog);
    // The answer may be empty as well as false. An empty optional compares unequal to true, so one
    // test below covers both.
    const std::optional<bool> answer = co_await std::move(result);
    // Only a confirmation on a page that is still shown acts; cancel and dismissal do nothing.
    if (answer != true || !*alive || !self) co_return;
    // The notifier is set by now, because both callers of runAsk require it. The network and the
    // authentication setting are read after the answer, so changes made while the dialog was open
    // count.
    const std::shared_ptr<AllowLanNotifier> notifier = self->notifier_;
    const std::optional<LanInterface> network = self->selected();
    if (enable) {
        async::spawn(kTag, notifier->configure(self->state_.authEnabled, true, network));
    } else {
        // Authentication is passed as on whatever the state says, since a new password needs it.
        // The last argument sets this call apart from the plain restart in setAuthentication().
        async::spawn(kTag, notifier->configure(true, true, network, true));
    }
}

}  // namespace zorv::lan
