#pragma once

#include <QtQml/qqmlregistration.h>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/features/auth/pages/auth_page_controller.h"
#include "client/shared/network/geo_region.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/providers/provider.h"
#include "platform/providers/subscription.h"

namespace zorv::auth {

// How the welcome screen learns the network region: a detection and the source of the last
// decision. The default runs the app's region detector; tests replace it.
struct WelcomeRegionDetection {
    std::function<QCoro::Task<vpn::GeoRegion>()> detect;
    std::function<std::optional<vpn::GeoSource>()> lastSource;
};
extern const providers::Provider<WelcomeRegionDetection> welcomeRegionDetectionProvider;

// The clock of the welcome screen's delays (the system clock; tests replace it).
extern const providers::Provider<async::Clock*> welcomeClockProvider;

// Preference: the keychain notice was shown and closed once.
inline constexpr char kKeychainPromptShownPreference[] = "keychain_prompt_shown";
// The build variant named in the welcome screen's version text.
inline constexpr char kBuildVariant[] = "macos-universal";

// "v<version> (<build>) · macos-universal".
QString welcomeVersionText();

// The welcome screen's start-up sequence: region, the one-time keychain notice, the restore of
// the last account, then "/home" or the sign-up and login controls.
class WelcomeController : public AuthPageController {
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

    bool started_ = false;
    bool ready_ = false;
    bool navigated_ = false;
    QString trail_;
    QString errorKey_;
    providers::Subscription trailSubscription_;
    std::optional<async::Completer<void>> keychainClosed_;
    std::optional<async::Completer<void>> offlineClosed_;
    async::Timer homeTimer_;
};

}  // namespace zorv::auth
