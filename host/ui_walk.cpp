/*
 * Scripts the app's window through UiDriver, from its start route to a connection and back to
 * disconnected. walkConnectAndBack is the whole run: it awaits signInThroughWindow, then
 * optionally walkSettingsPages, then handles the servers, the connection and the fetch itself. The
 * three share one picture counter by pointer, so the files are numbered in the order they were
 * taken. Steps follow one pattern: act on a control, then wait for the visible result, which is
 * why the return value of many clicks is ignored. A step that does not come through prints a line,
 * saves a last picture and ends the walk.
 */
#include "host/ui_walk.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <memory>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotimer.h>

#include "host/ui_driver.h"

namespace zorv::host {
namespace {

using namespace std::chrono_literals;

// Bounds a single wait, not a whole walk: a settings step that opens a page has three such waits
// in a row.
constexpr auto kStepLimit = 30s;
// A connect includes the core's start, the helper's lease and the app's verification.
constexpr auto kConnectLimit = 60s;

// The connection state the power button reports ("disconnected", "connecting", "connected",
// "disconnecting", "error"), or "" while it is not on screen.
QString powerButtonState(const UiDriver& ui) {
    QQuickItem* button = ui.find(QStringLiteral("vpn.powerButton"));
    if (button == nullptr) return {};
    // The button's own property comes first; its accessibility description stands in only when
    // there is no `stateName` property.
    const QVariant state = button->property("stateName");
    return state.isValid() ? state.toString() : UiDriver::accessibleDescription(button);
}

// One line per step for the person watching, and a numbered picture of the window.
struct Steps {
    // The driver, the counter and `say` are references to the walk's own variables, so a Steps
    // must not outlive the coroutine that made it.
    UiDriver& ui;
    QString directory;
    int& shots;
    std::function<void(const QString&)>& say;

    void picture(const QString& name) {
        // The counter goes up before the name is built: from 0, "disclosure" is saved as
        // "01-disclosure.png". A picture that fails to save still uses up its number.
        const QString path =
            QDir(directory).filePath(QStringLiteral("%1-%2.png")
                                         .arg(++shots, 2, 10, QLatin1Char('0'))
                                         .arg(name));
        say(ui.screenshot(path) ? QStringLiteral("screenshot %1").arg(path)
                                : QStringLiteral("screenshot_failed: %1").arg(path));
    }
    void fail(const QString& what) {
        say(QStringLiteral("walk stopped: %1").arg(what));
        picture(QStringLiteral("stopped"));
    }
};

// Waits until the power button reports `state`.
QCoro::Task<bool> waitForButton(const UiDriver& ui, QLatin1String state,
                                std::chrono::milliseconds limit) {
    // `ui` is held by reference across the suspension, so the caller must keep its driver alive
    // until this task ends.
    const auto reached = [&ui, state] { return powerButtonState(ui) == state; };
    auto wait = UiDriver::waitUntil(reached, limit);
    co_return co_await std::move(wait);
}

}  // namespace

QCoro::Task<qint64> fetchThroughProxy(QString url, quint16 socksPort,
                                      std::chrono::milliseconds limit) {
    // Declared before the reply, so it is destroyed after it: the reply must not outlive its
    // manager.
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socksPort));
    QNetworkRequest request{QUrl(url)};
    // The transfer timeout ends a request on which no data moves; the bounded wait below also ends
    // one that keeps trickling past `limit`.
    request.setTransferTimeout(static_cast<int>(limit.count()));
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    co_await qCoro(reply.get()).waitForFinished(limit);
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError) co_return -1;
    // Any other status is a failure, even a 204. A 200 with an empty body gives 0, which the walk
    // still counts as fetched.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) co_return -1;
    co_return reply->readAll().size();
}

// The route is read afresh before each stage, so one pass serves every start: "/disclosure" goes
// on through "/welcome" to the sign-in, while "/home" skips both blocks and meets only the final
// wait.
QCoro::Task<bool> signInThroughWindow(QQuickWindow* window, WalkOptions options,
                                      std::function<void(const QString&)> say, int* shots) {
    UiDriver ui(window);
    int ownShots = 0;
    Steps steps{ui, options.screenshotDir, shots != nullptr ? *shots : ownShots, say};
    const auto picture = [&](const QString& name) { steps.picture(name); };
    const auto fail = [&](const QString& what) { steps.fail(what); };
    // Wherever the start leads: the disclosure, the welcome page or, with a stored sign-in,
    // the home screen.
    const auto started = [&] {
        const QString route = ui.route();
        return ui.settled() && (route == QLatin1String("/disclosure") ||
                                route == QLatin1String("/welcome") || route == QLatin1String("/home"));
    };
    auto start = UiDriver::waitUntil(started, kStepLimit);
    if (!co_await std::move(start)) {
        fail(QStringLiteral("the app did not leave its start route"));
        co_return false;
    }
    if (ui.route() == QLatin1String("/disclosure")) {
        picture(QStringLiteral("disclosure"));
        // The result is not looked at: the wait for an enabled continue button shows whether the
        // agreement was taken.
        ui.click(QStringLiteral("disclosure.agreeText"));
        const auto agreed = [&] {
            QQuickItem* button = ui.find(QStringLiteral("disclosure.continue"));
            return button != nullptr && button->isEnabled();
        };
        auto tick = UiDriver::waitUntil(agreed, kStepLimit);
        if (!co_await std::move(tick) || !ui.press(QStringLiteral("disclosure.continue"))) {
            fail(QStringLiteral("the disclosure could not be accepted"));
            co_return false;
        }
        auto welcome = ui.waitForRoute(QStringLiteral("/welcome"), kStepLimit);
        co_await std::move(welcome);
        say(QStringLiteral("disclosure accepted"));
    }
    if (ui.route() == QLatin1String("/welcome")) {
        // The keychain notice comes once, before the stored sign-in is read.
        auto notice = ui.waitFor(QStringLiteral("notice.button"), 3s);
        if (co_await std::move(notice)) ui.press(QStringLiteral("notice.button"));
        auto loginButton = ui.waitFor(QStringLiteral("welcome.login"), kStepLimit);
        if (co_await std::move(loginButton) == nullptr) {
            // A stored sign-in may have taken the app home meanwhile.
            if (ui.route() != QLatin1String("/home")) {
                fail(QStringLiteral("the welcome page offered no sign-in"));
                co_return false;
            }
        } else {
            picture(QStringLiteral("welcome"));
            ui.press(QStringLiteral("welcome.login"));
            auto login = ui.waitForRoute(QStringLiteral("/login"), kStepLimit);
            if (!co_await std::move(login)) {
                fail(QStringLiteral("the sign-in page did not open"));
                co_return false;
            }
            // The fields and the submit button are not checked one by one. If any of them did not
            // work, the wait for "/home" below runs out and reports it.
            ui.type(QStringLiteral("login.email"), options.email);
            ui.type(QStringLiteral("login.password"), options.password);
            picture(QStringLiteral("login"));
            ui.press(QStringLiteral("login.submit"));
        }
    }
    // Both ways through the welcome block and a start on the home screen meet here; with a stored
    // sign-in the first check may already succeed.
    auto home = ui.waitForRoute(QStringLiteral("/home"), kStepLimit);
    if (!co_await std::move(home)) {
        fail(QStringLiteral("the sign-in did not lead home"));
        co_return false;
    }
    say(QStringLiteral("signed in"));
    co_return true;
}

QCoro::Task<bool> walkSettingsPages(QQuickWindow* window, WalkOptions options,
                                    std::function<void(const QString&)> say, int* shots) {
    UiDriver ui(window);
    int ownShots = 0;
    Steps steps{ui, options.screenshotDir, shots != nullptr ? *shots : ownShots, say};

    ui.click(QStringLiteral("nav.settings"));
    // Waiting for the page, not trusting the click, covers both a missing tab button and a tab
    // that does not open.
    auto settings = ui.waitFor(QStringLiteral("settings.page"), kStepLimit);
    if (co_await std::move(settings) == nullptr) {
        steps.fail(QStringLiteral("the settings tab did not open"));
        co_return false;
    }
    steps.picture(QStringLiteral("settings"));

    // Each step: the control to press, and the page it opens (an empty page: the control goes
    // back from the page named, whose back button is "<page>.back").
    struct Step {
        const char* control;
        const char* page;
    };
    // The order is a path through nested pages, so a back entry must follow once the pages above
    // it are closed. For example, the anti-phishing page is left first, then developer mode, then
    // the advanced settings, and only then can "settings.language" be found. A new page needs two
    // entries, one to open it and one to leave it.
    static constexpr Step kPath[] = {
        {"settings.advanced", "advancedSettings.page"},
        {"advancedSettings.lan", "allowLan.page"},
        {"allowLan.page.back", ""},
        {"developerMode.entry", "developerMode.page"},
        {"experimental_feature_anti_phishing_alerts", "antiPhishing.page"},
        {"antiPhishing.page.back", ""},
        {"developerMode.page.back", ""},
        {"advancedSettings.page.back", ""},
        {"settings.language", "language.page"},
        {"language.page.back", ""},
        {"settings.dataPrivacy", "dataPrivacy.page"},
        {"dataPrivacy.diagnostics", "diagnostics.page"},
        {"diagnostics.page.back", ""},
        {"dataPrivacy.page.back", ""},
        {"settings.licenses", "licenses.page"},
        {"licenses.page.back", ""},
    };
    for (const Step& step : kPath) {
        const QString control = QString::fromLatin1(step.control);
        auto shown = ui.waitFor(control, kStepLimit);
        // The wait is for a visible control only, so one that is on screen but disabled fails here
        // at once. Pressing through the signal also reaches controls that lie outside the window's
        // area.
        if (co_await std::move(shown) == nullptr || !ui.press(control)) {
            steps.fail(QStringLiteral("\"%1\" was not there to press").arg(control));
            co_return false;
        }
        const QString page = QString::fromLatin1(step.page);
        if (page.isEmpty()) {
            // Back: wait until the stack has finished taking the page down.
            auto settled = UiDriver::waitUntil([&ui] { return ui.settled(); }, kStepLimit);
            co_await std::move(settled);
            continue;
        }
        // The page item can be visible while it is still sliding in; the second wait lets the
        // transition end, so that the picture shows the page at rest and the next press does not
        // meet a busy stack.
        auto opened = ui.waitFor(page, kStepLimit);
        if (co_await std::move(opened) == nullptr) {
            steps.fail(QStringLiteral("\"%1\" did not open %2").arg(control, page));
            co_return false;
        }
        auto settled = UiDriver::waitUntil([&ui] { return ui.settled(); }, kStepLimit);
        co_await std::move(settled);
        say(QStringLiteral("opened %1").arg(page));
        steps.picture(page);
    }
    // The last back entry only waited for the stack to settle; this confirms that the settings tab
    // is really showing again.
    auto back = ui.waitFor(QStringLiteral("settings.page"), kStepLimit);
    if (co_await std::move(back) == nullptr) {
        steps.fail(QStringLiteral("the walk did not come back to the settings tab"));
        co_return false;
    }
    say(QStringLiteral("every settings page opened and closed"));
    co_return true;
}

QCoro::Task<WalkOutcome> walkConnectAndBack(QQuickWindow* window, WalkOptions options,
                                            std::function<void(const QString&)> say) {
    // Early returns hand back the flags set so far, and `completed` is set only after the last
    // step. A failed fetch does not stop the walk, so `completed` can be true while `fetched` is
    // false.
    WalkOutcome outcome;
    UiDriver ui(window);
    int shots = 0;
    Steps steps{ui, options.screenshotDir, shots, say};
    const auto picture = [&](const QString& name) { steps.picture(name); };
    const auto fail = [&](const QString& what) { steps.fail(what); };

    auto signIn = signInThroughWindow(window, options, say, &shots);
    if (!co_await std::move(signIn)) co_return outcome;
    picture(QStringLiteral("dashboard"));

    if (options.visitSettings) {
        auto settings = walkSettingsPages(window, options, say, &shots);
        outcome.settingsVisited = co_await std::move(settings);
        if (!outcome.settingsVisited) co_return outcome;
    }

    ui.click(QStringLiteral("nav.servers"));
    auto firstRow = ui.waitFor(QStringLiteral("vpn.server.0"), kStepLimit);
    if (co_await std::move(firstRow) == nullptr) {
        fail(QStringLiteral("the server list showed no server"));
        co_return outcome;
    }
    // The rows keep their order until every latency is in.
    const auto measured = [&] {
        // Rows are probed by index until one is missing. With rows 0 to 2 all measured, row 3 is
        // not found and the answer is true; with no rows at all, row 0 is missing and the answer
        // is false. A single pending row makes it false at once.
        for (int row = 0;; ++row) {
            QQuickItem* tile = ui.find(QStringLiteral("vpn.server.%1").arg(row));
            if (tile == nullptr) return row > 0;
            if (UiDriver::accessibleDescription(tile).contains(QStringLiteral("latency=...")))
                return false;
        }
    };
    // Running out of time is accepted here: the walk goes on with whichever server is first by
    // then.
    auto latencies = UiDriver::waitUntil(measured, kStepLimit);
    co_await std::move(latencies);
    // Looked up again after the wait, because sorting by latency can have put another server in
    // row 0 than the one first seen.
    QQuickItem* chosen = ui.find(QStringLiteral("vpn.server.0"));
    say(QStringLiteral("servers listed; connecting to %1")
            .arg(chosen ? UiDriver::accessibleName(chosen) : QString()));
    picture(QStringLiteral("servers"));
    ui.click(QStringLiteral("vpn.server.0"));

    // Another owner's proxy settings bring up the warning first.
    const auto warnedOrGoing = [&] {
        // The connecting states are included so that a connection without a warning ends this wait
        // early instead of using up the whole limit.
        return ui.find(QStringLiteral("mac.vpnWarning.continue")) != nullptr ||
               powerButtonState(ui) == QLatin1String("connecting") ||
               powerButtonState(ui) == QLatin1String("connected");
    };
    auto answer = UiDriver::waitUntil(warnedOrGoing, kStepLimit);
    co_await std::move(answer);
    if (ui.find(QStringLiteral("mac.vpnWarning.continue")) != nullptr) {
        outcome.warned = true;
        picture(QStringLiteral("warning"));
        say(QStringLiteral("other proxy settings were found; connecting anyway"));
        ui.press(QStringLiteral("mac.vpnWarning.continue"));
    }
    // Only "connected" ends this wait early; after any other state it runs to the limit, and the
    // state read at that moment goes into the line.
    auto connect = waitForButton(ui, QLatin1String("connected"), kConnectLimit);
    if (!co_await std::move(connect)) {
        fail(QStringLiteral("the connection did not come up (state \"%1\")").arg(powerButtonState(ui)));
        co_return outcome;
    }
    say(QStringLiteral("connected"));
    picture(QStringLiteral("connected"));

    if (options.holdConnected.count() > 0) {
        say(QStringLiteral("holding the connection for %1 s").arg(options.holdConnected.count()));
        // A plain timer, not a polled wait: the app is left alone while it is looked at. Only
        // the button's state is read meanwhile, so that a reconnect in between (which passes
        // through another state) stops the walk even when it ends connected again.
        QString left;
        QTimer watch;
        watch.setInterval(100ms);
        QObject::connect(&watch, &QTimer::timeout, [&ui, &left] {
            // Only the first state other than "connected" is kept. If the button goes from
            // "connected" to "connecting" and back during the hold, `left` stays "connecting" and
            // the walk stops with that state.
            const QString state = powerButtonState(ui);
            if (left.isEmpty() && state != QLatin1String("connected")) left = state;
        });
        watch.start();
        auto hold = QCoro::sleepFor(options.holdConnected);
        co_await std::move(hold);
        watch.stop();
        // Covers a change that came after the timer's last tick.
        if (left.isEmpty() && powerButtonState(ui) != QLatin1String("connected"))
            left = powerButtonState(ui);
        if (!left.isEmpty()) {
            fail(QStringLiteral("the connection did not hold (state \"%1\")").arg(left));
            co_return outcome;
        }
        say(QStringLiteral("held connected for %1 s").arg(options.holdConnected.count()));
    }

    if (!options.fetchUrl.isEmpty()) {
        auto fetch = fetchThroughProxy(options.fetchUrl, options.socksPort, 20s);
        const qint64 bytes = co_await std::move(fetch);
        outcome.fetched = bytes >= 0;
        // The address is filled in last because chained arg() calls scan the text again: a "%20"
        // in it could otherwise be taken for a placeholder by a later call.
        say(outcome.fetched
                ? QStringLiteral("fetch through 127.0.0.1:%1 came through (%2 bytes of %3)")
                      .arg(options.socksPort)
                      .arg(bytes)
                      .arg(options.fetchUrl)
                : QStringLiteral("fetch through 127.0.0.1:%1 failed (%2)")
                      .arg(options.socksPort)
                      .arg(options.fetchUrl));
    }

    // The same button that showed the connection ends it, this time with a real mouse click.
    ui.click(QStringLiteral("vpn.powerButton"));
    auto disconnect = waitForButton(ui, QLatin1String("disconnected"), kStepLimit);
    if (!co_await std::move(disconnect)) {
        fail(QStringLiteral("the connection did not end (state \"%1\")").arg(powerButtonState(ui)));
        co_return outcome;
    }
    say(QStringLiteral("disconnected"));
    picture(QStringLiteral("disconnected"));
    outcome.completed = true;
    co_return outcome;
}

}  // namespace zorv::host
