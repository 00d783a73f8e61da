#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/features/lan_sharing/allow_lan_notifier.h"
#include "platform/providers/subscription.h"

namespace zorv::lan {

// The controller of AllowLanPage: follows the LAN-sharing controller's state, keeps the page's
// own choices (the interface picked in the drop-down, whether the password is shown) and turns
// the page's controls into the sharing controller's operations. It holds no sharing logic; what
// the page shows is derived by the rules in allow_lan_view.h.
class AllowLanPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The page's locale, for the texts composed here (error note, dialogs, copy message).
    Q_PROPERTY(QLocale locale READ locale WRITE setLocale NOTIFY viewChanged)
    Q_PROPERTY(bool working READ working NOTIFY viewChanged)
    Q_PROPERTY(bool refreshEnabled READ refreshEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool switchOn READ switchOn NOTIFY viewChanged)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY viewChanged)
    Q_PROPERTY(QString statusWord READ statusWord NOTIFY viewChanged)
    // Text key of the availability note, empty when none shows.
    Q_PROPERTY(QString capabilityNoteKey READ capabilityNoteKey NOTIFY viewChanged)
    Q_PROPERTY(bool noNetworkNote READ noNetworkNote NOTIFY viewChanged)
    // Drop-down entries: maps of key and label.
    Q_PROPERTY(QVariantList interfaces READ interfaces NOTIFY viewChanged)
    Q_PROPERTY(int selectionIndex READ selectionIndex NOTIFY viewChanged)
    Q_PROPERTY(bool networkEnabled READ networkEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool authEnabled READ authEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool authSwitchEnabled READ authSwitchEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool hasSession READ hasSession NOTIFY viewChanged)
    Q_PROPERTY(QString address READ address NOTIFY viewChanged)
    Q_PROPERTY(bool hasCredentials READ hasCredentials NOTIFY viewChanged)
    Q_PROPERTY(QString username READ username CONSTANT)
    // The password in clear while revealed, else the mask.
    Q_PROPERTY(QString passwordText READ passwordText NOTIFY viewChanged)
    Q_PROPERTY(bool passwordRevealed READ passwordRevealed NOTIFY viewChanged)
    // The error note's text, empty when none shows.
    Q_PROPERTY(QString errorText READ errorText NOTIFY viewChanged)

public:
    explicit AllowLanPageController(QObject* parent = nullptr);
    ~AllowLanPageController() override;

    QLocale locale() const { return locale_; }
    void setLocale(const QLocale& locale);
    bool working() const;
    bool refreshEnabled() const { return !state_.busy; }
    bool switchOn() const;
    bool switchEnabled() const;
    QString statusWord() const;
    QString capabilityNoteKey() const;
    bool noNetworkNote() const;
    QVariantList interfaces() const;
    int selectionIndex() const;
    bool networkEnabled() const { return !working() && !state_.session; }
    bool authEnabled() const { return state_.authEnabled; }
    bool authSwitchEnabled() const { return !working(); }
    bool hasSession() const { return state_.session.has_value(); }
    QString address() const;
    bool hasCredentials() const;
    QString username() const;
    QString passwordText() const;
    bool passwordRevealed() const { return revealed_; }
    QString errorText() const;

    // Reads the sharing controller once, follows its state and tells it the page is shown
    // (without waiting). The page calls it when it is complete.
    Q_INVOKABLE void start();
    Q_INVOKABLE void refresh();
    // The sharing switch was flipped to `on`. Off stops sharing at once; on asks first.
    Q_INVOKABLE void setSharing(bool on);
    // A drop-down choice.
    Q_INVOKABLE void select(const QString& key);
    // The authentication switch was flipped to `on`.
    Q_INVOKABLE void setAuthentication(bool on);
    Q_INVOKABLE void toggleReveal();
    Q_INVOKABLE void copyAddress();
    Q_INVOKABLE void copyPassword();
    // Asks first, then restarts sharing with a new password.
    Q_INVOKABLE void regeneratePassword();

signals:
    void viewChanged();

private:
    enum class Ask { Enable, Regenerate };

    QString language() const;
    std::optional<LanInterface> selected() const;
    void copy(const QString& text);
    static QCoro::Task<void> runAsk(QPointer<AllowLanPageController> self,
                                    std::shared_ptr<bool> alive, Ask ask);

    std::shared_ptr<bool> alive_;
    std::shared_ptr<AllowLanNotifier> notifier_;
    providers::Subscription stateSubscription_;
    AllowLanState state_;
    std::optional<std::string> pageKey_;
    bool revealed_ = false;
    bool asking_ = false;
    QLocale locale_;
};

}  // namespace zorv::lan
