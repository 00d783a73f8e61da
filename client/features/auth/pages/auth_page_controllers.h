#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <vector>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/shared/network/geo_region.h"
#include "platform/async/completer.h"
#include "platform/providers/provider.h"
#include "platform/providers/subscription.h"

namespace zorv::providers {
class ProviderContainer;
}

namespace zorv::auth {

// How the welcome screen learns the network region: a detection and the source of the last
// decision. The default runs the app's region detector; tests replace it.
struct WelcomeRegionDetection {
    std::function<QCoro::Task<vpn::GeoRegion>()> detect;
    std::function<std::optional<vpn::GeoSource>()> lastSource;
};
extern const providers::Provider<WelcomeRegionDetection> welcomeRegionDetectionProvider;

// Preference: the keychain notice was shown and closed once.
inline constexpr char kKeychainPromptShownPreference[] = "keychain_prompt_shown";
// The build variant named in the welcome screen's version text.
inline constexpr char kBuildVariant[] = "macos-universal";

// "v<version> (<build>) · macos-universal".
QString welcomeVersionText();

// Every controller below belongs to one screen and dies with it; work still running then stops
// at its next step without touching anything.

// The data-use disclosure: accepting stores the current version and leads on to "/welcome".
class DisclosureController : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit DisclosureController(QObject* parent = nullptr);
    ~DisclosureController() override;

    Q_INVOKABLE void accept();
    Q_INVOKABLE void openPrivacyPolicy();

private:
    static QCoro::Task<void> onContinue(DisclosureController* self, std::shared_ptr<bool> alive);

    std::shared_ptr<bool> alive_;
};

// The welcome screen's start-up sequence: region, the one-time keychain notice, the restore of
// the last account, then "/home" or the sign-up and login controls.
class WelcomeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(QString trail READ trail NOTIFY trailChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    // The key of a failure the sequence could not get past ("err_generic"), or empty.
    Q_PROPERTY(QString errorKey READ errorKey NOTIFY errorKeyChanged)

public:
    static constexpr std::chrono::seconds kHomeDelay{2};

    explicit WelcomeController(QObject* parent = nullptr);
    ~WelcomeController() override;

    bool ready() const { return ready_; }
    QString trail() const { return trail_; }
    QString versionText() const { return welcomeVersionText(); }
    QString errorKey() const { return errorKey_; }

    // Runs the sequence once (after the screen's first frame); later calls do nothing.
    Q_INVOKABLE void start();
    // The screen's dialogs report that the user closed them.
    Q_INVOKABLE void keychainPromptClosed();
    Q_INVOKABLE void offlineDialogClosed();

    Q_INVOKABLE void signUp();
    Q_INVOKABLE void logIn();
    Q_INVOKABLE void openPrivacyPolicy();

signals:
    void readyChanged();
    void trailChanged();
    void errorKeyChanged();
    // Show the dialog; answer with keychainPromptClosed / offlineDialogClosed.
    void keychainPromptRequested();
    void offlineDialogRequested();

private:
    static QCoro::Task<void> init(WelcomeController* self, std::shared_ptr<bool> alive);
    static QCoro::Task<void> showKeychainPromptIfNeeded(WelcomeController* self,
                                                        std::shared_ptr<bool> alive);
    void goHome();
    void setReady();
    void setTrail(const std::vector<QString>& codes);
    providers::ProviderContainer* container() const;

    std::shared_ptr<bool> alive_;
    bool started_ = false;
    bool ready_ = false;
    bool navigated_ = false;
    QString trail_;
    QString errorKey_;
    providers::Subscription trailSubscription_;
    std::optional<async::Completer<void>> keychainClosed_;
    std::optional<async::Completer<void>> offlineClosed_;
};

// The login form: signs in with the account service and leads to "/home".
class LoginController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QString errorKey READ errorKey NOTIFY errorKeyChanged)

public:
    explicit LoginController(QObject* parent = nullptr);
    ~LoginController() override;

    bool loading() const { return loading_; }
    QString errorKey() const { return errorKey_; }

    // Reads the saved e-mail (savedEmailLoaded when there is one); the screen does not wait.
    Q_INVOKABLE void start();
    // Signs in with the trimmed e-mail and the password as typed; does nothing when either is
    // empty or a sign-in of this screen is still running.
    Q_INVOKABLE void submit(const QString& email, const QString& password);

signals:
    void loadingChanged();
    void errorKeyChanged();
    void savedEmailLoaded(const QString& email);

private:
    static QCoro::Task<void> readSavedEmail(LoginController* self, std::shared_ptr<bool> alive);
    static QCoro::Task<void> signIn(LoginController* self, std::shared_ptr<bool> alive,
                                    QString email, QString password);
    void setLoading(bool loading);
    void setErrorKey(const QString& key);

    std::shared_ptr<bool> alive_;
    bool started_ = false;
    bool loading_ = false;
    QString errorKey_;
};

}  // namespace zorv::auth
