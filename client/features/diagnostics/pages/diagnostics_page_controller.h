#pragma once

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/features/diagnostics/pages/diagnostics_view.h"
#include "client/shared/diagnostics/diagnostic_state.h"
#include "platform/async/clock.h"
#include "platform/async/completer.h"
#include "platform/providers/provider.h"

namespace zorv::core {
class AppNavigator;
}
namespace zorv::providers {
class ProviderContainer;
}
namespace zorv::sys {
class AppLifecycle;
}

namespace zorv::diagnostics {

class DiagnosticService;

// The diagnostics service the screen fronts: the process's one (tests put their own).
extern const providers::Provider<std::shared_ptr<DiagnosticService>> diagnosticsPageServiceProvider;
// The clock of the screen's poll and of its "now" (the system clock; tests replace it).
extern const providers::Provider<async::Clock*> diagnosticsPageClockProvider;

// The controller of DiagnosticsPage, a child of the page. It shows the native recorder's state,
// reads it again every 5 s and when the app comes back to the foreground, and runs the user's
// actions one at a time. Reads are single-flight, and every action moves the read epoch so that
// a read that started before it can never overwrite the state read after it.
class DiagnosticsPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loaded READ loaded NOTIFY viewChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY viewChanged)
    Q_PROPERTY(bool consentOpen READ consentOpen NOTIFY viewChanged)
    Q_PROPERTY(bool showProgress READ showProgress NOTIFY viewChanged)
    Q_PROPERTY(bool recordingDot READ recordingDot NOTIFY viewChanged)
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY viewChanged)
    Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY viewChanged)
    Q_PROPERTY(QString capacityText READ capacityText NOTIFY viewChanged)
    Q_PROPERTY(bool showDropped READ showDropped NOTIFY viewChanged)
    Q_PROPERTY(QString droppedText READ droppedText NOTIFY viewChanged)
    Q_PROPERTY(bool showUnavailable READ showUnavailable NOTIFY viewChanged)
    Q_PROPERTY(bool showCleanupPending READ showCleanupPending NOTIFY viewChanged)
    Q_PROPERTY(bool recordingControls READ recordingControls NOTIFY viewChanged)
    Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool enableEnabled READ enableEnabled NOTIFY viewChanged)
    Q_PROPERTY(bool reportEnabled READ reportEnabled NOTIFY viewChanged)
    Q_PROPERTY(QString reportText READ reportText NOTIFY viewChanged)
    Q_PROPERTY(QString reportIcon READ reportIcon NOTIFY viewChanged)
    // The page's locale: the texts built here (status, capacity, snack bars) follow it.
    Q_PROPERTY(QLocale locale READ locale WRITE setLocale NOTIFY localeChanged)

public:
    static constexpr std::chrono::seconds kPollInterval{5};
    // Object names of the two confirmations (their buttons: "<name>.cancel", "<name>.confirm").
    static constexpr char kConsentDialogName[] = "diagnostics.consentDialog";
    static constexpr char kClearDialogName[] = "diagnostics.clearDialog";

    explicit DiagnosticsPageController(QObject* parent = nullptr);
    ~DiagnosticsPageController() override;

    bool loaded() const { return flags_.loaded; }
    bool busy() const { return flags_.busy; }
    bool consentOpen() const { return flags_.consentOpen; }
    bool showProgress() const { return view_.showProgress; }
    bool recordingDot() const { return view_.recordingDot; }
    QString statusTitle() const { return texts_.statusTitle; }
    QString statusDetail() const { return texts_.statusDetail; }
    QString capacityText() const { return texts_.capacity; }
    bool showDropped() const { return view_.showDropped; }
    QString droppedText() const { return texts_.dropped; }
    bool showUnavailable() const { return view_.showUnavailable; }
    bool showCleanupPending() const { return view_.showCleanupPending; }
    bool recordingControls() const { return view_.recordingControls; }
    bool controlsEnabled() const { return view_.controlsEnabled; }
    bool enableEnabled() const { return view_.enableEnabled; }
    bool reportEnabled() const { return view_.reportEnabled; }
    QString reportText() const { return texts_.report; }
    QString reportIcon() const { return view_.reportIcon; }
    QLocale locale() const { return locale_; }
    void setLocale(const QLocale& locale);

    // The recorder state shown.
    const DiagnosticState& state() const { return state_; }
    const DiagnosticsView& view() const { return view_; }
    // Whether a state read is in flight.
    bool reading() const { return reading_.has_value(); }

    // Starts the first read, the poll and the lifecycle watch (once; the page calls it when it
    // is complete).
    Q_INVOKABLE void start();

    // The user's actions. Each does nothing while its button is disabled.
    Q_INVOKABLE void enable();
    Q_INVOKABLE void mark();
    Q_INVOKABLE void extend();
    Q_INVOKABLE void stop();
    Q_INVOKABLE void report();
    Q_INVOKABLE void clear();

signals:
    void viewChanged();
    void localeChanged();

private:
    struct Reading {
        std::uint64_t id = 0;
        async::Future<void> done;
    };
    using Action = std::function<QCoro::Task<void>()>;

    core::AppNavigator* navigator() const;
    providers::ProviderContainer* container() const;
    std::int64_t nowMs() const;
    void rebuild();
    void showSnackBar(const char* key);

    // Single-flight state read: the one in flight, or a new one.
    async::Future<void> reload();
    void runAction(Action action);

    static QCoro::Task<void> readState(DiagnosticsPageController* self, std::shared_ptr<bool> alive,
                                       std::shared_ptr<DiagnosticService> service,
                                       async::Completer<void> done);
    static QCoro::Task<void> run(DiagnosticsPageController* self, std::shared_ptr<bool> alive,
                                 Action action);
    static QCoro::Task<bool> confirm(DiagnosticsPageController* self, const char* titleKey,
                                     const char* bodyKey, const char* dialogName);
    static QCoro::Task<void> enableFlow(DiagnosticsPageController* self,
                                        std::shared_ptr<bool> alive);
    static QCoro::Task<void> clearFlow(DiagnosticsPageController* self,
                                       std::shared_ptr<bool> alive);
    static QCoro::Task<void> markIncident(DiagnosticsPageController* self,
                                          std::shared_ptr<bool> alive,
                                          std::shared_ptr<DiagnosticService> service);

    std::shared_ptr<bool> alive_;
    bool started_ = false;
    QLocale locale_;

    std::shared_ptr<DiagnosticService> service_;
    DiagnosticState state_;
    DiagnosticsPageFlags flags_;
    // The flags the view was last built with.
    DiagnosticsPageFlags shownFlags_;
    std::optional<Reading> reading_;
    std::uint64_t lastReadId_ = 0;
    std::uint64_t readEpoch_ = 0;

    async::Clock* clock_ = nullptr;
    async::Timer pollTimer_;
    std::shared_ptr<sys::AppLifecycle> lifecycle_;
    DiagnosticsReportVerb verb_ = DiagnosticsReportVerb::save;

    DiagnosticsView view_;
    DiagnosticsTexts texts_;
};

}  // namespace zorv::diagnostics
