// Runs the real zorv-host offscreen, the way a developer does, and checks what it leaves behind.

#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <vector>

namespace {

// Far longer than a start of the host takes; a host that fails to quit on its own hits it.
constexpr int kHostRunLimitMs = 45000;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;
constexpr int kExitAppNotLoaded = 65;
constexpr int kExitAppNotStarted = 66;

const QString kHost = QStringLiteral(ZORV_HOST_PATH);
const QString kApp = QStringLiteral(ZORV_APP_PATH);
const QString kFailingApp = QStringLiteral(ZORV_FAILING_APP_PATH);
const QString kNoEntryApp = QStringLiteral(ZORV_NO_ENTRY_APP_PATH);
const QString kShotMarker = QStringLiteral("<shot>");
const QString kRoutesMarker = QStringLiteral("<routes>");

struct RunCase {
    const char* name;
    QStringList args;       // kShotMarker: the screenshot path; kRoutesMarker: a directory
    QString appLibraryEnv;  // ZORV_APP_LIBRARY, unset when empty
    int exitCode;
    bool screenshot;  // a screenshot must exist (else none may)
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class HostRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(HostRuns, ExitAndScreenshotAsExpected) {
    const RunCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString shot = dir.filePath(QStringLiteral("shots/first.png"));
    const QString routes = dir.filePath(QStringLiteral("routes"));

    QStringList args;
    for (const QString& arg : c.args) {
        if (arg == kShotMarker) {
            args << shot;
        } else if (arg == kRoutesMarker) {
            args << routes;
        } else {
            args << arg;
        }
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("ZORV_APP_LIBRARY"));
    if (!c.appLibraryEnv.isEmpty()) env.insert(QStringLiteral("ZORV_APP_LIBRARY"), c.appLibraryEnv);

    QProcess host;
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedChannels);
    host.start(kHost, args);
    ASSERT_TRUE(host.waitForStarted(kHostRunLimitMs));
    if (!host.waitForFinished(kHostRunLimitMs)) {
        host.kill();
        host.waitForFinished(kHostRunLimitMs);
        FAIL() << "zorv-host did not end on its own";
    }
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), c.exitCode);

    const QImage image(shot);
    if (!c.screenshot) {
        EXPECT_TRUE(image.isNull());
        return;
    }
    ASSERT_FALSE(image.isNull()) << "no readable screenshot at " << shot.toStdString();
    EXPECT_GE(image.width(), 100);
    EXPECT_GE(image.height(), 100);
    const QRgb first = image.pixel(0, 0);
    bool varied = false;
    for (int y = 0; y < image.height() && !varied; ++y) {
        for (int x = 0; x < image.width() && !varied; ++x) varied = image.pixel(x, y) != first;
    }
    EXPECT_TRUE(varied) << "the screenshot is one flat colour";
}

const QString kMissing = QStringLiteral("/nonexistent/libzorv_app.so");

INSTANTIATE_TEST_SUITE_P(
    Host, HostRuns,
    ::testing::Values(
        RunCase{"app_beside_the_host",
                {"--screenshot", kShotMarker, "--quit-after-screenshot"},
                {},
                kExitOk,
                true},
        RunCase{"app_option_wins_over_environment",
                {"--app", kApp, "--screenshot", kShotMarker, "--quit-after-screenshot"},
                kMissing,
                kExitOk,
                true},
        RunCase{"environment_wins_over_beside",
                {"--screenshot", kShotMarker},
                kNoEntryApp,
                kExitAppNotLoaded,
                false},
        RunCase{"missing_library",
                {"--app", kMissing, "--screenshot", kShotMarker},
                {},
                kExitAppNotLoaded,
                false},
        RunCase{"library_without_entry", {"--app", kNoEntryApp}, {}, kExitAppNotLoaded, false},
        RunCase{"app_refuses_to_start",
                {"--app", kFailingApp, "--screenshot", kShotMarker},
                {},
                kExitAppNotStarted,
                false},
        RunCase{"quits_after_time", {"--app", kApp, "--quit-after-ms", "0"}, {}, kExitOk, false},
        RunCase{"quit_after_screenshot_without_screenshot",
                {"--quit-after-screenshot"},
                {},
                kExitUsage,
                false},
        RunCase{"negative_quit_time", {"--quit-after-ms", "-5"}, {}, kExitUsage, false},
        RunCase{"unknown_option", {"--fullscreen"}, {}, kExitUsage, false},
        // The failing app refuses to start: the options were accepted.
        RunCase{
            "route_screenshot_options_accepted",
            {"--app", kFailingApp, "--route-screenshots", kRoutesMarker, "--quit-when-idle", "3"},
            {},
            kExitAppNotStarted,
            false},
        RunCase{
            "route_screenshots_without_directory", {"--route-screenshots"}, {}, kExitUsage, false},
        RunCase{"route_screenshots_with_empty_directory",
                {"--route-screenshots", ""},
                {},
                kExitUsage,
                false},
        RunCase{"quit_when_idle_without_seconds",
                {"--route-screenshots", kRoutesMarker, "--quit-when-idle"},
                {},
                kExitUsage,
                false},
        RunCase{"idle_seconds_not_a_number",
                {"--route-screenshots", kRoutesMarker, "--quit-when-idle", "soon"},
                {},
                kExitUsage,
                false},
        RunCase{"negative_idle_seconds",
                {"--route-screenshots", kRoutesMarker, "--quit-when-idle=-2"},
                {},
                kExitUsage,
                false},
        RunCase{"quit_when_idle_without_route_screenshots",
                {"--quit-when-idle", "3"},
                {},
                kExitUsage,
                false},
        RunCase{"walk_with_empty_directory", {"--walk", ""}, {}, kExitUsage, false},
        // The failing app refuses to start: the options were accepted.
        RunCase{"walk_hold_accepted",
                {"--app", kFailingApp, "--walk", kRoutesMarker, "--walk-hold-connected", "5"},
                {},
                kExitAppNotStarted,
                false},
        RunCase{"walk_hold_without_walk", {"--walk-hold-connected", "5"}, {}, kExitUsage, false},
        RunCase{"walk_hold_not_a_number",
                {"--walk", kRoutesMarker, "--walk-hold-connected", "long"},
                {},
                kExitUsage,
                false},
        RunCase{"negative_walk_hold",
                {"--walk", kRoutesMarker, "--walk-hold-connected=-1"},
                {},
                kExitUsage,
                false},
        RunCase{"stray_argument", {"extra"}, {}, kExitUsage, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
