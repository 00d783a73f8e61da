#pragma once

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/shortcuts/zorv_shortcut_provider.h"
#include "platform/providers/async_value.h"
#include "platform/providers/provider_container.h"
#include "platform/providers/subscription.h"

namespace zorv::vpn {

// ShortcutSettingsPage.open: lets node selection reconcile the catalog with a fresh node list
// first, then, while `caller` is still shown, pushes the page and completes when it is closed.
QCoro::Task<void> openShortcutSettingsPage(QPointer<QQuickItem> caller,
                                           providers::ProviderContainer& container);

// The controller of ShortcutSettingsPage, a child of the page. It follows the shortcut state,
// derives the three slot cards and runs the choose, move, replace and clear sequences; every
// step after a wait checks that the page is still shown.
class ShortcutSettingsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QLocale locale READ locale WRITE setLocale NOTIFY viewChanged)
    // Set by the opener; the page's end completes the opener's wait.
    Q_PROPERTY(int openToken READ openToken WRITE setOpenToken NOTIFY viewChanged)
    // "loading", "unavailable" or "slots".
    Q_PROPERTY(QString bodyState READ bodyState NOTIFY viewChanged)
    Q_PROPERTY(bool helpVisible READ helpVisible NOTIFY viewChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY viewChanged)
    // Per slot 1..3: number, title, subtitle, live (clear button), icon (asset name).
    Q_PROPERTY(QVariantList slotCards READ slotCards NOTIFY viewChanged)
    // The nodes of the open choice: label.
    Q_PROPERTY(QVariantList candidates READ candidates NOTIFY candidatesChanged)

public:
    explicit ShortcutSettingsController(QObject* parent = nullptr);
    ~ShortcutSettingsController() override;

    QLocale locale() const { return locale_; }
    void setLocale(const QLocale& locale);
    int openToken() const { return openToken_; }
    void setOpenToken(int token);
    QString bodyState() const;
    bool helpVisible() const;
    bool busy() const;
    QVariantList slotCards() const;
    QVariantList candidates() const;

    Q_INVOKABLE void start();
    // A tap on slot `number`'s card: the node sheet, or the fresh-list snack bar.
    Q_INVOKABLE void tapSlot(int number);
    // The sheet's answer (index into candidates); -1 when it was dismissed.
    Q_INVOKABLE void chooseCandidate(int index);
    Q_INVOKABLE void clearSlot(int number);
    // The help button: the guide sheet without its shortcut-settings button.
    Q_INVOKABLE void openHelp();

signals:
    void viewChanged();
    void candidatesChanged();
    // The page opens its node sheet over the candidates.
    void sheetRequested();

private:
    static QCoro::Task<void> runChoice(ShortcutSettingsController* self,
                                       std::shared_ptr<bool> alive, subscription::ProxyNodePtr node,
                                       std::int64_t slot);
    static QCoro::Task<void> runClear(ShortcutSettingsController* self,
                                      std::shared_ptr<bool> alive, std::int64_t slot);
    QString language() const;
    QCoro::Task<bool> confirm(QString title, QString body);
    void showResult(const std::optional<QString>& key);

    std::shared_ptr<bool> alive_;
    QLocale locale_;
    int openToken_ = 0;
    providers::AsyncValue<ZorvShortcutState> state_ = providers::AsyncValue<ZorvShortcutState>::loading();
    providers::Subscription subscription_;
    std::shared_ptr<ZorvShortcutNotifier> notifier_;
    std::vector<subscription::ProxyNodePtr> candidates_;
    std::int64_t choosingSlot_ = 0;
};

}  // namespace zorv::vpn
