/*
 * Builds a QML document around one page, shows it in a real window and drives it from a test.
 * stackWindow() composes the document and createWindow() loads it into a fresh engine over the
 * caller's provider container. The helpers then find items by objectName, invoke their signals and
 * wait in pump(), which runs the fixture's settle() before each look at the condition. Teardown
 * has a fixed order: the window, then its engine, then the container.
 */
#include "tests/support/page_test_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QMetaObject>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QUrl>

#include "client/app/root_view.h"
#include "client/l10n/s.h"
#include "platform/async/run_task.h"
#include "tests/support/qml_items.h"

void qml_register_types_Zorv();

namespace zorv::testing {

using namespace std::chrono_literals;

// The stack is attached before the push, so AppState already knows its navigator while the first
// page is being created. The enclosing document must define a component with the id `first`.
const char* const kNavigatorStack = R"(
StackView {
    id: stack
    objectName: "app.stack"
    anchors.fill: parent
    Component.onCompleted: {
        AppState.attachNavigator(stack)
        stack.push(first, {}, StackView.Immediate)
    }
})";

QByteArray stackWindow(const char* firstPage, int height, PageRequests requests) {
    QString pages;
    if (requests != PageRequests::ignored) {
        const bool immediate = requests == PageRequests::immediate;
        // With immediate, the handlers read push(component, properties, StackView.Immediate) and
        // pop(StackView.Immediate); with animated, the extra argument is left out. The depth check
        // keeps the first page on the stack.
        pages =
            QStringLiteral(
                "        function onPagePushRequested(component, properties) { "
                "stack.push(component, properties%1) }\n"
                "        function onPagePopRequested() { if (stack.depth > 1) stack.pop(%2) }\n")
                .arg(immediate ? QStringLiteral(", StackView.Immediate") : QString(),
                     immediate ? QStringLiteral("StackView.Immediate") : QString());
    }
    // All four values go into one arg() call, which substitutes them in a single pass, so a
    // percent sign and digit inside the page's own QML is left as it is.
    return QStringLiteral(R"(
import QtQuick
import QtQuick.Controls
import Zorv
ApplicationWindow {
    id: window
    width: 420; height: %2
    visible: true
    locale: AppState.locale
    property string lastSnack: ""
    property int snacks: 0
%4
    Component { id: first; %1 }
    Connections {
        target: AppState
        function onSnackBarRequested(text) { window.lastSnack = text; window.snacks += 1 }
%3    }
}
)")
        .arg(QString::fromUtf8(firstPage), QString::number(height), pages,
             QString::fromUtf8(kNavigatorStack))
        .toUtf8();
}

void settleClock(async::ManualClock& clock) {
    clock.flush();
    async::pumpEvents(5ms);
    clock.flush();
}

PageTestWindow::~PageTestWindow() = default;

void PageTestWindow::createWindow(providers::ProviderContainer& container, const QByteArray& qml) {
    qml_register_types_Zorv();
    // Qt Quick Controls takes a style only before its QML is first loaded, so later windows in the
    // same process skip the call.
    if (QQuickStyle::name() != QLatin1String("Basic"))
        QQuickStyle::setStyle(QStringLiteral("Basic"));
    engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    app::RootViewState::attach(*engine, container);
    QQmlComponent component(engine.get());
    // Nothing is read from this URL; it is the base against which the document's relative
    // references resolve.
    component.setData(qml, QUrl(QStringLiteral("qrc:/qt/qml/Zorv/test_window.qml")));
    // A failed ASSERT leaves only this function, so the caller goes on with a null window and must
    // check for it.
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    window = qobject_cast<QQuickWindow*>(component.create());
    ASSERT_NE(window, nullptr) << component.errorString().toStdString();
}

void PageTestWindow::dropWindow() {
    if (window != nullptr) {
        // Work already queued runs while the window still exists. The engine goes after the
        // window, whose bindings belong to it.
        async::pumpEvents(50ms);
        delete window;
        window = nullptr;
    }
    engine.reset();
    // Plain event processing can leave deleteLater() objects waiting for an outer event loop, so
    // their deletion is forced here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void PageTestWindow::runDeletions() {
    async::pumpEvents(20ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void PageTestWindow::closeWindow() {
    if (window == nullptr && engine == nullptr) return;
    dropWindow();
    runDeletions();
}

void PageTestWindow::closeWindow(std::unique_ptr<providers::ProviderContainer>& container) {
    // There is no early return here, unlike in the other overload: the container must go even when
    // the window is already closed. settle() runs between the two, so due work still finds its
    // providers.
    dropWindow();
    settle();
    container.reset();
    runDeletions();
}

bool PageTestWindow::pump(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        settle();
        if (done()) return true;
        async::pumpEvents(10ms);
    }
    // A last look after the deadline counts what the final 10 ms turn brought about. With a limit
    // of zero the condition is still checked once.
    settle();
    return done();
}

QQuickItem* PageTestWindow::item(const QString& name) {
    return window ? findItem(window->contentItem(), name) : nullptr;
}

QString PageTestWindow::text(const QString& name) {
    QQuickItem* found = item(name);
    // A missing item and an item with no text both give an empty string; use item() to tell them
    // apart.
    return found ? found->property("text").toString() : QString();
}

void PageTestWindow::press(const QString& name) {
    QQuickItem* button = item(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    QMetaObject::invokeMethod(button, "clicked");
}

void PageTestWindow::flip(const char* name) {
    QQuickItem* toggle = item(name);
    ASSERT_NE(toggle, nullptr) << name;
    // toggle() changes `checked` without emitting toggled, which Qt keeps for user interaction, so
    // the signal is invoked by hand. It comes second so that the handler sees the new value: a
    // switch that was off reads as on.
    QMetaObject::invokeMethod(toggle, "toggle");
    QMetaObject::invokeMethod(toggle, "toggled");
    settle();
}

QObject* PageTestWindow::dialog(const char* name) {
    // A popup is a QObject but not a QQuickItem, so it is searched for in the object tree.
    // `opened` is false while the enter transition runs, so a dialog still appearing gives null.
    for (QObject* found : window->findChildren<QObject*>(QString::fromUtf8(name)))
        if (found->property("opened").toBool()) return found;
    return nullptr;
}

bool PageTestWindow::dialogGone(const char* name) {
    // Looks at `visible` rather than `opened`, because `opened` turns false when the exit
    // transition starts and `visible` only when it has ended.
    return pump([&] {
        for (QObject* found : window->findChildren<QObject*>(QString::fromUtf8(name)))
            if (found->property("visible").toBool()) return false;
        return true;
    });
}

QQuickItem* PageTestWindow::inDialog(const char* dialogName, const QString& name) {
    QObject* open = dialog(dialogName);
    if (open == nullptr) return nullptr;
    auto* content = open->property("contentItem").value<QQuickItem*>();
    // Starts from the parent of the content item, so that buttons in the dialog's header or footer
    // are found too.
    return content ? findItem(content->parentItem(), name) : nullptr;
}

void PageTestWindow::answerDialog(const char* dialogName, const char* which) {
    ASSERT_TRUE(pump([&] { return dialog(dialogName) != nullptr; })) << dialogName;
    QQuickItem* button = inDialog(
        dialogName, QString::fromUtf8(dialogName) + QLatin1Char('.') + QString::fromUtf8(which));
    ASSERT_NE(button, nullptr) << which;
    QMetaObject::invokeMethod(button, "clicked");
    ASSERT_TRUE(dialogGone(dialogName));
}

void PageTestWindow::save(const l10n::AppLocale& language, const char* name) {
    const QString root = qEnvironmentVariable("ZORV_UI_SCREENSHOT_DIR");
    if (root.isEmpty()) return;
    // Gives transitions and rendering real time to finish before the grab.
    async::pumpEvents(150ms);
    const QImage picture = window->grabWindow();
    ASSERT_FALSE(picture.isNull());
    const QDir dir(root + QLatin1Char('/') + language.tag());
    ASSERT_TRUE(QDir().mkpath(dir.path()));
    // The image format follows the suffix of `name`, such as .png.
    EXPECT_TRUE(picture.save(dir.filePath(QString::fromUtf8(name))));
}

QString PageTestWindow::english(const char* key) {
    return l10n::S::of(QStringLiteral("en"), QString::fromLatin1(key));
}

}  // namespace zorv::testing
