#pragma once

// One page of the app in an offscreen window of a test's own: a QML engine with the app's module
// and the root view's state over the test's provider container, a window built from QML, and
// the helpers that wait for it, find its controls by objectName and press them the way a click
// does. A fixture mixes it in next to its ::testing::Test base and says how its clocks settle.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "client/l10n/app_locale.h"
#include "platform/async/clock.h"
#include "platform/providers/providers.h"

namespace zorv::testing {

// How the window's stack answers the root navigator's requests to push and pop pages.
enum class PageRequests {
    ignored,
    animated,   // with the stack's transitions
    immediate,  // without transitions
};

// QML: the root navigator's stack (id `stack`, objectName "app.stack") filling its parent, which
// shows the component `first` at once.
extern const char* const kNavigatorStack;

// A 420-wide window in the app's locale whose root navigator stack shows `firstPage` (QML of the
// Zorv module, e.g. "AllowLanPage {}"). The window keeps the last snack bar text in `lastSnack`
// and counts the snack bars in `snacks`.
QByteArray stackWindow(const char* firstPage, int height,
                       PageRequests requests = PageRequests::ignored);

// Runs the manual clock's due work, turns the event loop briefly and runs what that made due.
void settleClock(async::ManualClock& clock);

// The window and its helpers, mixed into a fixture; the fixture says how its clocks settle and
// closes the window in its TearDown (before it drops its provider container).
class PageTestWindow {
public:
    virtual ~PageTestWindow();

    // Runs the test's due work (its clocks, the event loop) once; pump() calls it between looks.
    virtual void settle() = 0;

    // Builds the engine over `container` and the window from `qml` (a QML document importing
    // Zorv), in the Basic style.
    void createWindow(providers::ProviderContainer& container, const QByteArray& qml);
    // Deletes the window and the engine (if there are any) and lets the deletions they post run.
    void closeWindow();
    // The same, and then drops `container` after its due work has run.
    void closeWindow(std::unique_ptr<providers::ProviderContainer>& container);

    // Settles and turns the event loop until `done` (at most `limit`); whether it came.
    bool pump(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
    void pumpFor(std::chrono::milliseconds span) {
        pump([] { return false; }, span);
    }

    // The first visible item named `name` in the window's content, or null.
    QQuickItem* item(const QString& name);
    QQuickItem* item(const char* name) { return item(QString::fromUtf8(name)); }
    QString text(const QString& name);
    QString text(const char* name) { return text(QString::fromUtf8(name)); }
    bool enabled(const char* name) { return item(name) && item(name)->isEnabled(); }
    bool checked(const char* name) {
        return item(name) && item(name)->property("checked").toBool();
    }
    // Presses a control the way a click does, whether or not it is enabled (so a test sees what
    // the controller does with a press that slips through).
    void press(const QString& name);
    void press(const char* name) { press(QString::fromUtf8(name)); }
    // Flips a switch the way a click does.
    void flip(const char* name);

    // The open dialog (or other popup) named `name`, or null.
    QObject* dialog(const char* name);
    // Waits until nothing named `name` is visible; whether that came.
    bool dialogGone(const char* name);
    // The visible item named `name` inside the open dialog `dialogName`, or null.
    QQuickItem* inDialog(const char* dialogName, const QString& name);
    // Waits for the dialog `dialogName`, clicks its button "<dialogName>.<which>" and waits until
    // the dialog has gone.
    void answerDialog(const char* dialogName, const char* which);

    // Saves a picture of the window as <ZORV_UI_SCREENSHOT_DIR>/<language>/<name> (nothing when
    // the variable is not set).
    void save(const l10n::AppLocale& language, const char* name);
    // The English text of the string `key`.
    static QString english(const char* key);

    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;

private:
    void dropWindow();
    static void runDeletions();
};

}  // namespace zorv::testing
