#pragma once

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/features/shortcuts/zorv_control_center_guide.h"
#include "platform/providers/provider_container.h"
#include "platform/providers/subscription.h"

namespace zorv::vpn {

// showZorvControlCenterGuideSheet: marks the guide seen, then, while `caller` is still shown,
// opens the guide sheet (a dialog route); with `onOpenShortcutSettings` the sheet carries the
// "Open Shortcut Settings" button, and pressing it runs the action (awaited) while the caller is
// still shown. Completes when the sheet has closed and the action has run.
QCoro::Task<void> showZorvControlCenterGuideSheet(
    QPointer<QQuickItem> caller, providers::ProviderContainer& container,
    std::function<QCoro::Task<void>()> onOpenShortcutSettings);

// The notification card of the guide sheet (_ControlErrorNotificationCard).
class ControlCenterGuideCardController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // "none" (nothing read yet), "enable", "enabled", "openSettings" or "unavailable".
    Q_PROPERTY(QString action READ action NOTIFY viewChanged)
    Q_PROPERTY(bool requestInFlight READ requestInFlight NOTIFY viewChanged)

public:
    explicit ControlCenterGuideCardController(QObject* parent = nullptr);
    ~ControlCenterGuideCardController() override;

    QString action() const;
    bool requestInFlight() const { return model_ && model_->requestInFlight(); }

    Q_INVOKABLE void start();
    Q_INVOKABLE void press();

signals:
    void viewChanged();

private:
    std::unique_ptr<ControlErrorNotificationCardModel> model_;
    providers::Subscription lifecycle_;
};

// The dashboard's prompt (ZorvControlCenterGuidePrompt). `eligible` is the dashboard's part of
// the rule (shortcuts supported, signed in, not blocked); the controller adds the seen check and
// the dismissal of this run.
class ControlCenterGuidePromptController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool eligible READ eligible WRITE setEligible NOTIFY viewChanged)
    Q_PROPERTY(bool shown READ shown NOTIFY viewChanged)

public:
    explicit ControlCenterGuidePromptController(QObject* parent = nullptr);
    ~ControlCenterGuidePromptController() override;

    bool eligible() const { return eligible_; }
    void setEligible(bool eligible);
    bool shown() const;

    Q_INVOKABLE void start();
    // "Skip": marks the guide seen.
    Q_INVOKABLE void skip();
    // "View guide": the guide sheet with the action that opens the shortcut settings page.
    Q_INVOKABLE void view();

signals:
    void viewChanged();

private:
    bool eligible_ = false;
    std::optional<bool> seen_;
    bool dismissed_ = false;
    providers::Subscription seenSubscription_;
    providers::Subscription dismissedSubscription_;
};

}  // namespace zorv::vpn
