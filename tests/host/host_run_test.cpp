// Runs the real zorv-host offscreen, the way a developer does, and checks what it leaves behind.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <csignal>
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
    // The host's temporary files, and what it looks at when it starts, stay in this test's own.
    env.insert(QStringLiteral("TMPDIR"), dir.path());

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

// The environment of a host run here: offscreen, nothing of the caller's app or VPN settings,
// and the temporary directory `temp`.
QProcessEnvironment hostEnvironment(const QString& temp) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "ZORV_APP_LIBRARY",
                             "ZORV_VPN_WORK_DIR", "ZORV_SENTREL_SOCKET"}) {
        env.remove(QLatin1String(name));
    }
    env.insert(QStringLiteral("TMPDIR"), temp);
    return env;
}

bool writeFile(const QString& path, const QByteArray& content) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

bool locked(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// Holds `path` locked, as a live host holds its run directory, until killed.
struct LockHolder {
    explicit LockHolder(const QString& path) {
        process.start(QStringLiteral("bash"),
                      {QStringLiteral("-c"),
                       QStringLiteral("exec 9<\"$0\" && flock 9 && exec sleep 120"), path});
        process.waitForStarted();
        for (int wait = 0; wait < 500 && !locked(path); ++wait) ::usleep(10000);
    }
    ~LockHolder() {
        process.kill();
        process.waitForFinished();
    }
    QProcess process;
};

// A host killed mid-run leaves the core's document, with the node's credentials, in its run's
// directory; the next host removes it before anything else, and only what is surely a dead
// host's: not a live host's directory, not a link or what it points at, not other names.
TEST(HostStart, RemovesWhatKilledHostsLeftAndNothingElse) {
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString temp = scratch.filePath(QStringLiteral("tmp"));
    const QString work = scratch.filePath(QStringLiteral("work"));
    const QString victim = scratch.filePath(QStringLiteral("victim"));
    const QByteArray document = R"({"outbounds":[{"settings":{"password":"secret"}}]})";
    const QString runId = QStringLiteral("3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    const QString otherId = QStringLiteral("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
    ASSERT_TRUE(writeFile(victim + QStringLiteral("/keep.txt"), "keep"));

    struct Entry {
        QString path;  // under the scratch directory
        bool removed;
    };
    const std::vector<Entry> entries = {
        {QStringLiteral("tmp/zorv-host-vpn-Ab12Cd"), true},
        {QStringLiteral("tmp/zorv-host-lan-Xy98Zw"), true},
        {QStringLiteral("tmp/zorv-host-vpn-Live01"), false},  // a live host's
        {QStringLiteral("tmp/zorv-host-vpn-Link01"), false},  // a link
        {QStringLiteral("tmp/zorv-host-vpn-notours"), false},
        {QStringLiteral("tmp/other"), false},
        {QStringLiteral("work/") + runId, true},
        {QStringLiteral("work/lan-") + runId, true},
        {QStringLiteral("work/") + otherId, false},  // a live host's
        {QStringLiteral("work/notes"), false},
        {QStringLiteral("victim/keep.txt"), false},
    };
    const auto at = [&](const QString& path) { return scratch.filePath(path); };
    ASSERT_TRUE(writeFile(at(QStringLiteral("tmp/zorv-host-vpn-Ab12Cd/") + runId + "/config.json"),
                          document));
    ASSERT_TRUE(writeFile(
        at(QStringLiteral("tmp/zorv-host-lan-Xy98Zw/lan-") + otherId + "/config.json"), document));
    ASSERT_TRUE(writeFile(
        at(QStringLiteral("tmp/zorv-host-vpn-Live01/") + otherId + "/config.json"), document));
    ASSERT_TRUE(QFile::link(victim, at(QStringLiteral("tmp/zorv-host-vpn-Link01"))));
    ASSERT_TRUE(writeFile(at(QStringLiteral("tmp/zorv-host-vpn-notours/config.json")), document));
    ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("tmp/other"))));
    ASSERT_TRUE(writeFile(at(QStringLiteral("work/") + runId + "/config.json"), document));
    ASSERT_TRUE(writeFile(at(QStringLiteral("work/lan-") + runId + "/config.json"), document));
    ASSERT_TRUE(writeFile(at(QStringLiteral("work/") + otherId + "/config.json"), document));
    ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("work/notes"))));
    const LockHolder liveTemp(at(QStringLiteral("tmp/zorv-host-vpn-Live01")));
    const LockHolder liveWork(at(QStringLiteral("work/") + otherId));
    ASSERT_TRUE(locked(at(QStringLiteral("tmp/zorv-host-vpn-Live01"))));
    ASSERT_TRUE(locked(at(QStringLiteral("work/") + otherId)));

    QProcessEnvironment env = hostEnvironment(temp);
    env.insert(QStringLiteral("ZORV_VPN_WORK_DIR"), work);
    QProcess host;
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedChannels);
    // The app refuses to start: the host has done its start-up and ends.
    host.start(kHost, {QStringLiteral("--app"), kFailingApp});
    ASSERT_TRUE(host.waitForFinished(kHostRunLimitMs));
    EXPECT_EQ(host.exitCode(), kExitAppNotStarted);

    for (const Entry& e : entries) {
        const QFileInfo info(at(e.path));
        EXPECT_EQ(info.exists() || info.isSymLink(), !e.removed) << e.path.toStdString();
    }
    EXPECT_TRUE(QFileInfo(at(QStringLiteral("tmp/zorv-host-vpn-Link01"))).isSymLink());
}

// A terminal's Ctrl-C, a kill or a closed terminal: the host ends its event loop and leaves as
// after a quit (what it set up, a VPN run's files included, is taken down), with the shell's
// status for the signal, instead of dying where it stands.
class HostSignals : public ::testing::TestWithParam<int> {};

TEST_P(HostSignals, EndTheHostAsAQuitDoes) {
    const int signal = GetParam();
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    QProcess host;
    host.setProcessEnvironment(hostEnvironment(scratch.path()));
    host.setReadChannel(QProcess::StandardError);
    host.start(kHost, {QStringLiteral("--app"), kApp});
    ASSERT_TRUE(host.waitForStarted(kHostRunLimitMs));
    // Said once the host has set up its handling, before the app loads.
    QByteArray said;
    while (!said.contains("running offscreen") && host.waitForReadyRead(kHostRunLimitMs))
        said += host.readAllStandardError();
    ASSERT_TRUE(said.contains("running offscreen")) << said.toStdString();

    ASSERT_EQ(::kill(static_cast<pid_t>(host.processId()), signal), 0);
    if (!host.waitForFinished(kHostRunLimitMs)) {
        host.kill();
        host.waitForFinished(kHostRunLimitMs);
        FAIL() << "zorv-host did not end after the signal";
    }
    said += host.readAllStandardError();
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit) << said.toStdString();
    EXPECT_EQ(host.exitCode(), 128 + signal) << said.toStdString();
    EXPECT_TRUE(said.contains(QByteArray("signal ") + QByteArray::number(signal) + ", quitting"))
        << said.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Host, HostSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM  ? "sigterm"
                                                : info.param == SIGINT ? "sigint"
                                                                       : "sighup");
                         });

}  // namespace

// Started by hand where the app's secure store cannot be reached, the host says so once, with
// what failed and how to get a store (the app itself can only say that something went wrong);
// with a Secret Service on the bus it says nothing of the kind.
struct StoreCase {
    const char* name;
    QStringList wrapper;  // runs the host inside it; empty: the host as it is
    const char* said;     // a part of the host's line; null: no line at all
};

void PrintTo(const StoreCase& c, std::ostream* os) {
    *os << c.name;
}

class HostSecureStore : public ::testing::TestWithParam<StoreCase> {};

const char kUnreachable[] = "zorv-host: the secure store (Secret Service) cannot be reached: ";
const char kRemedy[] =
    "; start a desktop keyring or run scripts/run.sh, which starts a private one";

TEST_P(HostSecureStore, SaysWhenItCannotBeReached) {
    const StoreCase& c = GetParam();
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    QProcessEnvironment env = hostEnvironment(scratch.path());
    // No session bus unless the wrapper brings one: no address, and no bus in the runtime
    // directory.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), scratch.path());

    QStringList command = c.wrapper;
    for (QString& part : command)
        part.replace(QLatin1String("<support>"),
                     qEnvironmentVariable("ZORV_SOURCE_DIR") + QStringLiteral("/tests/support"));
    command << kHost << QStringLiteral("--app") << kApp;
    // Where a line is due, the host runs until it comes; else a while after its start.
    if (c.said == nullptr) command << QStringLiteral("--quit-after-ms") << QStringLiteral("4000");
    QProcess host;
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::MergedChannels);
    // A group of its own: the wrapper's bus and keyring end with the host.
    host.setChildProcessModifier([] { ::setsid(); });
    const QString program = command.takeFirst();
    host.start(program, command);
    ASSERT_TRUE(host.waitForStarted(kHostRunLimitMs));
    QByteArray said;
    const auto lineSaid = [&] { return said.contains(kUnreachable) && said.contains(kRemedy); };
    while (host.waitForReadyRead(kHostRunLimitMs)) {
        said += host.readAll();
        if (c.said != nullptr && lineSaid()) break;
    }
    if (host.state() != QProcess::NotRunning) {
        ::kill(-static_cast<pid_t>(host.processId()), SIGTERM);
        if (!host.waitForFinished(kHostRunLimitMs)) {
            ::kill(-static_cast<pid_t>(host.processId()), SIGKILL);
            host.waitForFinished(kHostRunLimitMs);
        }
    }
    said += host.readAll();
    if (c.said == nullptr) {
        EXPECT_EQ(host.exitCode(), kExitOk) << said.toStdString();
        EXPECT_FALSE(said.contains("cannot be reached")) << said.toStdString();
        return;
    }
    ASSERT_TRUE(lineSaid()) << said.toStdString();
    const qsizetype start = said.indexOf(kUnreachable);
    const QByteArray line = said.mid(start, said.indexOf('\n', start) - start);
    EXPECT_TRUE(line.contains(c.said)) << line.toStdString();
    EXPECT_TRUE(line.endsWith(kRemedy)) << line.toStdString();
    EXPECT_EQ(said.count(kUnreachable), 1) << said.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Host, HostSecureStore,
    ::testing::Values(
        StoreCase{"no_session_bus", {}, ": no D-Bus session bus ("},
        StoreCase{"bus_without_secret_service",
                  {QStringLiteral("sh"), QStringLiteral("<support>/with-secret-service.sh"),
                   QStringLiteral("--no-keyring")},
                  ": nothing on the session bus provides org.freedesktop.secrets;"},
        StoreCase{"bus_with_keyring",
                  {QStringLiteral("sh"), QStringLiteral("<support>/with-secret-service.sh")},
                  nullptr}),
    [](const auto& info) { return std::string(info.param.name); });
