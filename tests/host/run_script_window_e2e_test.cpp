// The README's run command in a window on a display without a desktop session: an X server of
// its own (Xvfb, with an access cookie in HOME as a login session has it) and no session bus.
// scripts/run.sh must give the app a Secret Service of its own and still open the window there;
// the host's walk signs in with the demo account, reaches the dashboard, connects and
// disconnects. The walk's pictures are kept under <build>/screenshots/run_window/.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <optional>

#include "host/account_service/demo_options.h"

namespace {

const QString kSourceDir = QStringLiteral(ZORV_RUN_SOURCE_DIR);
const QString kShotsDir = QStringLiteral(ZORV_RUN_SCREENSHOT_DIR);
// Far more than run.sh takes with everything built: the stand-ins, the sign-in, a connect and
// a disconnect.
constexpr int kRunLimitMs = 420000;
constexpr int kDisplayStartLimitMs = 30000;

// Runs `program` and returns its exit code (-1 when it did not end normally).
int runTool(const QString& program, const QStringList& args) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.start(program, args);
    if (!tool.waitForFinished(30000)) {
        tool.kill();
        tool.waitForFinished();
        return -1;
    }
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

// An X server on a display number it picks itself, that admits only clients with its cookie.
class VirtualDisplay {
public:
    // Starts it; the cookie goes into `clientAuthority` too, for clients of that file.
    bool start(const QString& dir, const QString& clientAuthority) {
        QByteArray cookie(16, '\0');
        for (char& byte : cookie)
            byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
        const QString hex = QString::fromLatin1(cookie.toHex());
        const QString serverAuthority = QDir(dir).filePath(QStringLiteral("server.xauth"));
        const QString numberFile = QDir(dir).filePath(QStringLiteral("display"));
        // The server reads every cookie of its file, whatever display the entry names.
        if (runTool(QStringLiteral("xauth"),
                    {QStringLiteral("-q"), QStringLiteral("-f"), serverAuthority,
                     QStringLiteral("add"), QStringLiteral(":0"), QStringLiteral("."), hex}) != 0)
            return false;
        server_.setProcessChannelMode(QProcess::ForwardedChannels);
        server_.start(QStringLiteral("bash"),
                      {QStringLiteral("-c"),
                       QStringLiteral("exec Xvfb -displayfd 3 -auth \"$0\" -nolisten tcp "
                                      "-screen 0 1280x1024x24 3>\"$1\""),
                       serverAuthority, numberFile});
        if (!server_.waitForStarted()) return false;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < kDisplayStartLimitMs) {
            QFile file(numberFile);
            if (file.open(QIODevice::ReadOnly)) {
                const QByteArray text = file.readAll();
                if (text.endsWith('\n')) {
                    bool ok = false;
                    const int number = text.trimmed().toInt(&ok);
                    if (!ok) return false;
                    display_ = QStringLiteral(":%1").arg(number);
                    return runTool(QStringLiteral("xauth"),
                                   {QStringLiteral("-q"), QStringLiteral("-f"), clientAuthority,
                                    QStringLiteral("add"), display_, QStringLiteral("."), hex}) ==
                           0;
                }
            }
            if (server_.state() == QProcess::NotRunning) return false;
            QThread::msleep(50);
        }
        return false;
    }
    ~VirtualDisplay() {
        if (server_.state() == QProcess::NotRunning) return;
        server_.terminate();
        if (!server_.waitForFinished(10000)) {
            server_.kill();
            server_.waitForFinished();
        }
    }
    const QString& display() const { return display_; }

private:
    QProcess server_;
    QString display_;
};

// The newest picture of a walk step ("NN-<step>.png") in `dir`.
std::optional<QString> picture(const QString& dir, const QString& step) {
    const QStringList found =
        QDir(dir).entryList({QStringLiteral("*-%1.png").arg(step)}, QDir::Files, QDir::Name);
    if (found.isEmpty()) return std::nullopt;
    return QDir(dir).filePath(found.last());
}

TEST(RunScriptWindow, SignsInOnADisplayWithoutSessionBus) {
    // The script starts the proxy-lease helper, which runs as root only, through sudo otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "the proxy-lease helper runs as root only";
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString home = scratch.filePath(QStringLiteral("home"));
    const QString runtime = scratch.filePath(QStringLiteral("runtime"));
    const QString walkDir = scratch.filePath(QStringLiteral("walk"));
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_TRUE(
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // A login session's X cookie sits in HOME, with XAUTHORITY unset.
    VirtualDisplay display;
    ASSERT_TRUE(display.start(scratch.path(), QDir(home).filePath(QStringLiteral(".Xauthority"))))
        << "Xvfb did not start (the package xvfb, with xauth)";

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // No session bus: neither an address nor a bus in the runtime directory. Nothing of the
    // test's own display settings or of an account service of the caller's.
    for (const QString& name : env.keys()) {
        if (name.startsWith(QLatin1String("ZORV_")) || name.startsWith(QLatin1String("QT_")) ||
            name.startsWith(QLatin1String("DBUS_")))
            env.remove(name);
    }
    for (const char* name :
         {"WAYLAND_DISPLAY", "XAUTHORITY", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("DISPLAY"), display.display());
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // The walk signs in with the demo account the script's account service stand-in serves.
    const zorv::host::account::DemoOptions demo;
    env.insert(QStringLiteral("ZORV_WALK_EMAIL"), QString::fromStdString(demo.email));
    env.insert(QStringLiteral("ZORV_WALK_PASSWORD"), QString::fromStdString(demo.password));

    QProcess run;
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(kSourceDir);
    run.setProcessChannelMode(QProcess::MergedChannels);
    // A group of its own, so that a run past its limit is stopped with all it started.
    run.setChildProcessModifier([] { ::setsid(); });
    // Held briefly: from home straight to the server list, connect, hold, disconnect.
    run.start(
        QStringLiteral("bash"),
        {QDir(kSourceDir).filePath(QStringLiteral("scripts/run.sh")), QStringLiteral("--walk"),
         walkDir, QStringLiteral("--walk-hold-connected"), QStringLiteral("1")});
    ASSERT_TRUE(run.waitForStarted());
    const bool ended = run.waitForFinished(kRunLimitMs);
    if (!ended) {
        ::kill(-static_cast<pid_t>(run.processId()), SIGTERM);
        if (!run.waitForFinished(20000)) {
            ::kill(-static_cast<pid_t>(run.processId()), SIGKILL);
            run.waitForFinished();
        }
    }
    const QString output = QString::fromUtf8(run.readAll());
    SCOPED_TRACE(output.toStdString());
    ASSERT_TRUE(ended) << "run.sh did not end within its limit";

    // Whatever the outcome, the walk's pictures stay for a person to look at.
    QDir(kShotsDir).removeRecursively();
    QDir().mkpath(kShotsDir);
    for (const QString& name : QDir(walkDir).entryList({QStringLiteral("*.png")}, QDir::Files))
        QFile::copy(QDir(walkDir).filePath(name), QDir(kShotsDir).filePath(name));

    EXPECT_TRUE(output.contains(QLatin1String(
        "No Secret Service to keep the sign-in in (no session bus answers): the app runs in a "
        "private session bus")));
    // The host found the private Secret Service: it has nothing to say about the store.
    EXPECT_FALSE(output.contains(QLatin1String("secure store (Secret Service) cannot be reached")));
    EXPECT_FALSE(output.contains(QLatin1String("no display, running offscreen")));
    EXPECT_TRUE(output.contains(QLatin1String("walk completed")));
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0);

    // The login form, then the dashboard after the sign-in, drawn on the X display.
    for (const QString& step : {QStringLiteral("login"), QStringLiteral("dashboard")}) {
        const auto path = picture(walkDir, step);
        ASSERT_TRUE(path) << "no picture of " << step.toStdString();
        const QImage image(*path);
        ASSERT_FALSE(image.isNull()) << path->toStdString();
        EXPECT_GE(image.width(), 300);
        EXPECT_GE(image.height(), 300);
    }
}

}  // namespace
