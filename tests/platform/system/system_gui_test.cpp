// The system pieces that need a QGuiApplication: clipboard, URL opener, lifecycle.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QWindow>
#include <functional>

#include "platform/system/desktop_url_opener.h"
#include "platform/system/qt_app_lifecycle.h"
#include "platform/system/qt_clipboard.h"

static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.left(80).toStdString() << '"';
}
static void PrintTo(const QUrl& url, std::ostream* out) {
    *out << url.toString().toStdString();
}

namespace zorv::sys {

void PrintTo(LifecycleState state, std::ostream* out) {
    *out << lifecycleStateName(state);
}

namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` holds or `limit` passes; false on the limit.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    QDeadlineTimer deadline(limit.count());
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// ---- Clipboard ----

TEST(QtClipboardTest, TextRoundTripsThroughTheSystemClipboard) {
    QtClipboard clipboard;
    const QString cases[] = {
        QStringLiteral("http://user:pässwörd@192.168.1.20:10808"),
        QStringLiteral("多行\nline two\r\n\tthree"),
        QString(100'000, QLatin1Char('c')),
    };
    for (const QString& text : cases) {
        clipboard.setText(text);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
        EXPECT_EQ(clipboard.text(), text);
    }
    QGuiApplication::clipboard()->setText(QStringLiteral("from elsewhere"));
    EXPECT_EQ(clipboard.text(), QStringLiteral("from elsewhere"));
}

// ---- URL opener ----

// Takes the place of the system's handlers for every scheme the test uses, so that nothing
// outside the process is ever launched.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> received;
public slots:
    void handle(const QUrl& url) { received.append(url); }
};

class DesktopUrlOpenerTest : public ::testing::Test {
protected:
    static constexpr const char* kSchemes[] = {"http", "https",      "mailto", "file",
                                               "ftp",  "javascript", "zorv",   "data"};
    void SetUp() override {
        for (const char* scheme : kSchemes)
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder_, "handle");
    }
    void TearDown() override {
        for (const char* scheme : kSchemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    UrlRecorder recorder_;
};

TEST_F(DesktopUrlOpenerTest, HandsOnlyWebAndMailAddressesToTheSystem) {
    DesktopUrlOpener opener;
    struct Case {
        QString text;
        bool openable;
    } cases[] = {
        {QStringLiteral("https://go.example.net/go/zorv"), true},
        {QStringLiteral("http://127.0.0.1:8080/path?q=1#frag"), true},
        {QStringLiteral("https://[::1]/en/privacy"), true},
        {QStringLiteral("mailto:support@example.com"), true},
        {QStringLiteral("file:///etc/passwd"), false},
        {QStringLiteral("javascript:alert(1)"), false},
        {QStringLiteral("ftp://example.com/file"), false},
        {QStringLiteral("zorv://open"), false},
        {QStringLiteral("data:text/html,hi"), false},
        {QStringLiteral("https://"), false},
        {QStringLiteral("mailto:"), false},
        {QStringLiteral("/relative/path"), false},
        {QString(), false},
    };
    for (const Case& c : cases) {
        const QUrl url(c.text);
        recorder_.received.clear();
        EXPECT_EQ(opener.canOpen(url), c.openable) << c.text.toStdString();
        EXPECT_EQ(opener.open(url), c.openable) << c.text.toStdString();
        EXPECT_EQ(recorder_.received, c.openable ? QList<QUrl>{url} : QList<QUrl>{})
            << c.text.toStdString();
    }
}

// ---- Lifecycle ----

TEST(QtAppLifecycleTest, MapsEveryApplicationState) {
    const std::pair<Qt::ApplicationState, LifecycleState> cases[] = {
        {Qt::ApplicationActive, LifecycleState::Resumed},
        {Qt::ApplicationInactive, LifecycleState::Inactive},
        {Qt::ApplicationHidden, LifecycleState::Hidden},
        {Qt::ApplicationSuspended, LifecycleState::Paused},
    };
    for (const auto& [qt, expected] : cases) EXPECT_EQ(QtAppLifecycle::fromQt(qt), expected);
}

// Activating a window makes the application active, which the lifecycle reports as resumed;
// the shutdown signal is reported as detached.
TEST(QtAppLifecycleTest, FollowsTheApplication) {
    QtAppLifecycle lifecycle;
    EXPECT_EQ(lifecycle.state(), QtAppLifecycle::fromQt(QGuiApplication::applicationState()));
    std::vector<LifecycleState> seen;
    QObject::connect(&lifecycle, &AppLifecycle::stateChanged, &lifecycle,
                     [&](LifecycleState state) {
                         EXPECT_EQ(lifecycle.state(), state);
                         seen.push_back(state);
                     });

    QWindow window;
    window.resize(64, 64);
    window.show();
    window.requestActivate();
    ASSERT_TRUE(pumpUntil([&] { return lifecycle.state() == LifecycleState::Resumed; }));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), LifecycleState::Resumed);

    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit",
                                          Qt::DirectConnection));
    EXPECT_EQ(lifecycle.state(), LifecycleState::Detached);
    EXPECT_EQ(seen.back(), LifecycleState::Detached);
}

}  // namespace
}  // namespace zorv::sys

#include "system_gui_test.moc"
