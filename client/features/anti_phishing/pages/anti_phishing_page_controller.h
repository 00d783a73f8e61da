#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimeZone>
#include <QVariantList>
#include <cstdint>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/features/anti_phishing/pages/anti_phishing_view.h"
#include "platform/providers/subscription.h"

namespace zorv::providers {
class ProviderContainer;
}
namespace zorv::sys {
class AppLifecycle;
}

namespace zorv::anti_phishing {

// The controller of AntiPhishingPage: follows the feature's availability and the two switches,
// loads the page data from the store, reads the notification authorisation (again whenever the
// app returns to the foreground) and runs the page's actions, one at a time: an action asked for
// while one runs is ignored. What the page shows is derived by the rules in
// anti_phishing_view.h.
class AntiPhishingPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QLocale locale READ locale WRITE setLocale NOTIFY viewChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY viewChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY viewChanged)
    Q_PROPERTY(bool switchOn READ switchOn NOTIFY viewChanged)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY viewChanged)
    Q_PROPERTY(QString switchSubtitle READ switchSubtitle NOTIFY viewChanged)
    Q_PROPERTY(bool idnVisible READ idnVisible NOTIFY viewChanged)
    Q_PROPERTY(bool idnOn READ idnOn NOTIFY viewChanged)
    Q_PROPERTY(bool notificationsOffVisible READ notificationsOffVisible NOTIFY viewChanged)
    Q_PROPERTY(QString blocklistSubtitle READ blocklistSubtitle NOTIFY viewChanged)
    Q_PROPERTY(QString whitelistSubtitle READ whitelistSubtitle NOTIFY viewChanged)
    Q_PROPERTY(bool updateEnabled READ updateEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool actionsEnabled READ actionsEnabled NOTIFY viewChanged)
    // Maps: key, domain, title, subtitle, read, showAdd, showAcknowledge.
    Q_PROPERTY(QVariantList alerts READ alerts NOTIFY viewChanged)
    // Maps: domain, title.
    Q_PROPERTY(QVariantList userWhitelist READ userWhitelist NOTIFY viewChanged)
    // The pass-count line; empty without page data.
    Q_PROPERTY(QString passesText READ passesText NOTIFY viewChanged)
    // Maps: title, subtitle.
    Q_PROPERTY(QVariantList records READ records NOTIFY viewChanged)

public:
    explicit AntiPhishingPageController(QObject* parent = nullptr);
    ~AntiPhishingPageController() override;

    QLocale locale() const { return locale_; }
    void setLocale(const QLocale& locale);
    bool busy() const { return input_.busy; }
    bool loading() const { return loads_ > 0; }
    bool switchOn() const { return view_.switchOn; }
    bool switchEnabled() const { return view_.switchEnabled; }
    QString switchSubtitle() const { return view_.switchSubtitle; }
    bool idnVisible() const { return view_.idnVisible; }
    bool idnOn() const { return view_.idnOn; }
    bool notificationsOffVisible() const { return view_.notificationsOffVisible; }
    QString blocklistSubtitle() const { return view_.blocklistSubtitle; }
    QString whitelistSubtitle() const { return view_.whitelistSubtitle; }
    bool updateEnabled() const { return view_.updateEnabled; }
    bool actionsEnabled() const { return view_.actionsEnabled; }
    QVariantList alerts() const;
    QVariantList userWhitelist() const;
    QString passesText() const { return view_.passesLine.value_or(QString()); }
    QVariantList records() const;

    // Follows the providers and the lifecycle, and loads (once; the page calls it when it is
    // complete).
    Q_INVOKABLE void start();
    // Reads the authorisation and the page data again (pulling the list down).
    Q_INVOKABLE void reload();
    // The main switch was flipped to `on`.
    Q_INVOKABLE void setSwitch(bool on);
    // The IDN alert switch was flipped to `on`.
    Q_INVOKABLE void setIdnAlerts(bool on);
    // Opens the notification settings, then reads the authorisation again.
    Q_INVOKABLE void openNotificationSettings();
    Q_INVOKABLE void checkLists();
    Q_INVOKABLE void acknowledge(const QString& domain);
    Q_INVOKABLE void addToWhitelist(const QString& domain);
    Q_INVOKABLE void removeFromWhitelist(const QString& domain);

    // The zone the times are shown in (the local one unless a test sets another).
    void setTimeZone(const QTimeZone& zone);

signals:
    void viewChanged();

private:
    enum class Action { switchOn, switchOff, listCheck, acknowledge, addToWhitelist, remove };
    struct Request {
        Action action;
        QString domain;
        QDateTime time;
    };
    enum class Prompt { request, settings, unavailable };

    QString language() const;
    void rebuild();
    void readAuthorization();
    void runAction(Request request);
    void showMessage(const char* key);

    static QCoro::Task<void> loadData(QPointer<AntiPhishingPageController> self,
                                      std::shared_ptr<bool> alive,
                                      providers::ProviderContainer* container,
                                      std::uint64_t generation);
    static QCoro::Task<void> readAuthorizationTask(QPointer<AntiPhishingPageController> self,
                                                   std::shared_ptr<bool> alive,
                                                   providers::ProviderContainer* container);
    static QCoro::Task<void> performAction(QPointer<AntiPhishingPageController> self,
                                           std::shared_ptr<bool> alive,
                                           providers::ProviderContainer* container,
                                           Request request);
    static QCoro::Task<void> actionBody(QPointer<AntiPhishingPageController> self,
                                        std::shared_ptr<bool> alive,
                                        providers::ProviderContainer* container, Request request);
    static QCoro::Task<void> switchOnBody(QPointer<AntiPhishingPageController> self,
                                          std::shared_ptr<bool> alive,
                                          providers::ProviderContainer* container);
    static QCoro::Task<bool> ask(QPointer<AntiPhishingPageController> self,
                                 std::shared_ptr<bool> alive, Prompt prompt);
    static QCoro::Task<void> openSettingsTask(QPointer<AntiPhishingPageController> self,
                                              std::shared_ptr<bool> alive,
                                              providers::ProviderContainer* container);

    std::shared_ptr<bool> alive_;
    providers::ProviderContainer* container_ = nullptr;
    std::shared_ptr<sys::AppLifecycle> lifecycle_;
    providers::Subscription availableSubscription_;
    providers::Subscription switchSubscription_;
    providers::Subscription idnSubscription_;
    AntiPhishingPageInput input_;
    AntiPhishingPageView view_;
    int loads_ = 0;
    std::uint64_t loadGeneration_ = 0;
    QTimeZone zone_ = QTimeZone::systemTimeZone();
    QLocale locale_;
};

}  // namespace zorv::anti_phishing
