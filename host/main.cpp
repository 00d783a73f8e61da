// zorv-host: the development host. Loads the app library, hands it the native side of its
// channels and runs the Qt event loop. See README.md for what it does not do yet.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <qcoro/qcorotask.h>
#include <cstdio>
#include <memory>
#include <optional>

#include "host/app_library.h"
#include "host/diagnostics/diagnostic_recorder.h"
#include "host/diagnostics/diagnostics_channel.h"
#include "host/diagnostics/recorder_options.h"
#include "host/first_frame_grabber.h"
#include "host/host_console.h"
#include "host/host_options.h"
#include "host/native_channel_router.h"
#include "host/quit_on_signals.h"
#include "host/route_screenshotter.h"
#include "host/secret_service_probe.h"
#include "host/ui_walk.h"
#include "host/vpn/run_directory.h"
#include "host/vpn/vpn_bridge_host.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;
constexpr int kExitAppNotLoaded = 65;
constexpr int kExitAppNotStarted = 66;
constexpr int kExitScreenshotFailed = 67;
constexpr int kExitWalkFailed = 68;

void say(const QString& line) {
    std::fprintf(stderr, "zorv-host: %s\n", qPrintable(line));
    std::fflush(stderr);
}

// Without a display the window is drawn offscreen, by the software renderer. Must run before
// the application object exists. Returns true when the host runs offscreen.
bool chooseDisplay() {
    const bool noDisplay =
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (noDisplay) qputenv("QT_QPA_PLATFORM", "offscreen");
    const bool offscreen = qgetenv("QT_QPA_PLATFORM") == "offscreen";
    if (offscreen && qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    return offscreen;
}

// The app's root window, by its name; else the first Quick window it shows.
QQuickWindow* findAppWindow() {
    QQuickWindow* first = nullptr;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quickWindow = qobject_cast<QQuickWindow*>(window);
        if (quickWindow == nullptr) continue;
        if (quickWindow->objectName() == QLatin1String("app.window")) return quickWindow;
        if (first == nullptr) first = quickWindow;
    }
    return first;
}

}  // namespace

int main(int argc, char** argv) {
    // Outlives the application object: the app keeps the messenger until the process ends.
    static zorv::host::NativeChannelRouter router;

    const bool offscreen = chooseDisplay();
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zorv-host"));
    // A terminal's Ctrl-C, a kill or a closed terminal ends the host as a quit does: the event
    // loop ends and what the host set up is taken down, a VPN run's files included. The exit
    // status is the shell's for the signal.
    const zorv::host::QuitOnSignals quitOnSignals([](int signal) {
        say(QStringLiteral("signal %1, quitting").arg(signal));
        QCoreApplication::exit(128 + signal);
    });

    QString error;
    const auto options = zorv::host::HostOptions::parse(QCoreApplication::arguments(), error);
    if (!options) {
        if (error == QLatin1String("help")) {
            std::fprintf(stdout, "%s", qPrintable(zorv::host::HostOptions::usage()));
            return kExitOk;
        }
        say(error);
        std::fprintf(stderr, "%s", qPrintable(zorv::host::HostOptions::usage()));
        return kExitUsage;
    }
    if (offscreen) say(QStringLiteral("no display, running offscreen"));

    // The native VPN side: proxy-mode sessions with the real core and the proxy-lease helper,
    // set up from the environment (host/README.md). A host that was killed left its runs'
    // documents (with the node's credentials) behind; they go before anything else starts.
    auto vpnOptions = zorv::host::VpnHostOptions::fromEnvironment();
    for (const QString& left : zorv::host::removeDirectoriesOfEarlierHosts(vpnOptions.workDir))
        say(QStringLiteral("removed %1, left by an earlier run").arg(left));
    zorv::host::VpnBridgeHost vpn(router, std::move(vpnOptions));

    // Served before the app starts: its diagnostics service configures the recorder at once.
    try {
        zorv::host::DiagnosticsChannel::serve(
            router,
            std::make_shared<zorv::host::DiagnosticRecorder>(
                zorv::host::RecorderOptions::fromEnvironment(), zorv::async::Clock::system()));
    } catch (const zorv::CodedError& failure) {
        // Without a directory for its files the recorder stays unserved (not implemented).
        say(QStringLiteral("diagnostics recorder not served: %1")
                .arg(QString::fromStdString(failure.code())));
    }

    zorv::host::AppLibrary library(
        options->resolveAppLibrary(QCoreApplication::applicationDirPath()));
    if (!library.load()) {
        say(QStringLiteral("%1: %2 (%3)")
                .arg(library.errorCode(), library.path(), library.errorDetail()));
        return kExitAppNotLoaded;
    }
    if (const int result = library.start(router.messenger(), argc, argv); result != 0) {
        say(QStringLiteral("app_start_failed: the app returned %1").arg(result));
        return kExitAppNotStarted;
    }
    // The app has put its console filter in place for its own messages; the host's lines go
    // around it, as written.
    zorv::host::installHostConsole();
    // Closing the window while a VPN session runs (or its cleanup is owed) stops the session
    // first, as the native host does, and quits once the session agrees.
    if (QQuickWindow* window = findAppWindow()) {
        vpn.guardQuit(window, [] { QCoreApplication::quit(); });
    }

    if (!options->screenshotPath.isEmpty()) {
        QQuickWindow* window = findAppWindow();
        if (window == nullptr) {
            say(QStringLiteral("screenshot_failed: the app shows no window"));
            return kExitScreenshotFailed;
        }
        auto* grabber = new zorv::host::FirstFrameGrabber(window, options->screenshotPath, &app);
        const QString path = options->screenshotPath;
        const bool quitAfter = options->quitAfterScreenshot;
        QObject::connect(
            grabber, &zorv::host::FirstFrameGrabber::finished, &app, [path, quitAfter](bool saved) {
                say(saved ? QStringLiteral("screenshot saved to %1").arg(path)
                          : QStringLiteral("screenshot_failed: could not save %1").arg(path));
                if (quitAfter) QCoreApplication::exit(saved ? kExitOk : kExitScreenshotFailed);
            });
    }
    if (!options->routeScreenshotDir.isEmpty()) {
        QQuickWindow* window = findAppWindow();
        if (window == nullptr) {
            say(QStringLiteral("screenshot_failed: the app shows no window"));
            return kExitScreenshotFailed;
        }
        std::optional<int> idleMs;
        if (options->quitWhenIdleSeconds) idleMs = *options->quitWhenIdleSeconds * 1000;
        auto* screenshotter = new zorv::host::RouteScreenshotter(
            window, options->routeScreenshotDir, zorv::host::RouteScreenshotter::kDefaultSettleMs,
            idleMs, &app);
        if (const auto failure = screenshotter->start()) {
            say(QStringLiteral("screenshot_failed: %1").arg(*failure));
            return kExitScreenshotFailed;
        }
        QObject::connect(screenshotter, &zorv::host::RouteScreenshotter::saved, &app,
                         [](const QString& path) {
                             say(QStringLiteral("route screenshot saved to %1").arg(path));
                         });
        QObject::connect(screenshotter, &zorv::host::RouteScreenshotter::saveFailed, &app,
                         [](const QString& path) {
                             say(QStringLiteral("screenshot_failed: could not save %1").arg(path));
                             QCoreApplication::exit(kExitScreenshotFailed);
                         });
        const int idleSeconds = options->quitWhenIdleSeconds.value_or(0);
        QObject::connect(screenshotter, &zorv::host::RouteScreenshotter::idle, &app, [idleSeconds] {
            say(QStringLiteral("no route change for %1 s, quitting").arg(idleSeconds));
            QCoreApplication::exit(kExitOk);
        });
    }
    if (!options->walkDir.isEmpty()) {
        QQuickWindow* window = findAppWindow();
        if (window == nullptr) {
            say(QStringLiteral("walk_failed: the app shows no window"));
            return kExitWalkFailed;
        }
        zorv::host::WalkOptions walk;
        walk.screenshotDir = options->walkDir;
        walk.email = qEnvironmentVariable("ZORV_WALK_EMAIL");
        walk.password = qEnvironmentVariable("ZORV_WALK_PASSWORD");
        walk.fetchUrl = qEnvironmentVariable("ZORV_WALK_FETCH_URL");
        // How long the whole walk stays connected before the fetch (whole seconds; anything
        // else is ignored), e.g. for a health round of the session to pass.
        bool holdOk = false;
        const int hold = qEnvironmentVariableIntValue("ZORV_WALK_HOLD_CONNECTED", &holdOk);
        if (holdOk && hold > 0 && hold <= 24 * 60 * 60)
            walk.holdConnected = std::chrono::seconds(hold);
        if (options->walkHoldConnectedSeconds) {
            // What is held is looked at from outside: the settings pages, once opened, would
            // stay in it.
            walk.visitSettings = false;
            walk.holdConnected = std::chrono::seconds(*options->walkHoldConnectedSeconds);
        }
        const bool wantsFetch = !walk.fetchUrl.isEmpty();
        QCoro::connect(zorv::host::walkConnectAndBack(window, walk, say), &app,
                       [wantsFetch](const zorv::host::WalkOutcome& outcome) {
                           const bool ok = outcome.completed && (outcome.fetched || !wantsFetch);
                           say(ok ? QStringLiteral("walk completed")
                                  : QStringLiteral("walk_failed"));
                           QCoreApplication::exit(ok ? kExitOk : kExitWalkFailed);
                       });
    }
    if (options->quitAfterMs)
        QTimer::singleShot(*options->quitAfterMs, &app, &QCoreApplication::quit);
    // The app keeps its sign-in in the Secret Service and, without one, can only say that
    // something went wrong; the host says why, once, without holding up the window.
    QTimer::singleShot(0, &app, [&app] {
        zorv::host::probeSecretService(QDBusConnection::sessionBus(),
                                       zorv::host::kSecretServiceProbeLimit, &app,
                                       [](const std::optional<QString>& why) {
                                           if (why)
                                               say(zorv::host::secretServiceUnreachableLine(*why));
                                       });
    });

    const int result = QGuiApplication::exec();
    // Replies to the app are posted to the event loop; those the app's last calls (made while it
    // shut down) are waiting for are delivered now, so nothing of it is left waiting for ever.
    QCoreApplication::sendPostedEvents();
    return result;
}
