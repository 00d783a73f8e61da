/*
 * Turns the command line into checked options, or into a single message for the user. The option
 * objects are shared by parsing and by the usage text, so both know the same names. Parsing stops
 * at the first problem, and an option that depends on another is checked after that other one has
 * been read. Values are checked for form and range only; whether a path exists is left to whoever
 * uses it.
 */
#include "host/host_options.h"

#include <QCommandLineParser>
#include <QDir>

namespace zorv::host {

namespace {
// 86,400,000, which still fits an int.
constexpr int kMaxQuitAfterMs = 24 * 60 * 60 * 1000;   // one day
// The limit also keeps main's conversion to milliseconds within an int: 86,400 * 1000 =
// 86,400,000.
constexpr int kMaxQuitWhenIdleSeconds = 24 * 60 * 60;  // one day
constexpr int kMaxWalkHoldSeconds = 24 * 60 * 60;      // one day
const char* const kAppLibraryEnv = "ZORV_APP_LIBRARY";
const char* const kAppLibraryFile = "libzorv_app.so";

const QCommandLineOption kAppOption(QStringLiteral("app"),
                                    QStringLiteral("The app library to load."),
                                    QStringLiteral("path"));
const QCommandLineOption kScreenshotOption(
    QStringLiteral("screenshot"),
    QStringLiteral("Save the first rendered frame of the app's window."),
    QStringLiteral("file.png"));
const QCommandLineOption kQuitAfterScreenshotOption(
    QStringLiteral("quit-after-screenshot"), QStringLiteral("Quit once the screenshot is saved."));
const QCommandLineOption kQuitAfterMsOption(QStringLiteral("quit-after-ms"),
                                            QStringLiteral("Quit after this many milliseconds."),
                                            QStringLiteral("n"));
const QCommandLineOption kRouteScreenshotsOption(
    QStringLiteral("route-screenshots"),
    QStringLiteral("Save the app's window each time its route settles, as <dir>/NN-<route>.png."),
    QStringLiteral("dir"));
const QCommandLineOption kQuitWhenIdleOption(
    QStringLiteral("quit-when-idle"),
    QStringLiteral("With --route-screenshots: quit once the route has not changed for this many "
                   "seconds after the last screenshot."),
    QStringLiteral("s"));
const QCommandLineOption kWalkOption(
    QStringLiteral("walk"),
    QStringLiteral("Walk the app without a person: sign in (ZORV_WALK_EMAIL, ZORV_WALK_PASSWORD), "
                   "connect to the first server, fetch ZORV_WALK_FETCH_URL through the local "
                   "proxy, disconnect; save a picture of each step in <dir> and quit."),
    QStringLiteral("dir"));
const QCommandLineOption kWalkHoldOption(
    QStringLiteral("walk-hold-connected"),
    QStringLiteral("With --walk: go from home straight to the server list (no settings pages) "
                   "and, once connected, stay connected this many seconds, doing nothing, before "
                   "the fetch and the disconnect (for measuring the connected app from outside)."),
    QStringLiteral("s"));
// Declared as an ordinary option, so parse can report it to the caller and the parser does not
// print and exit by itself.
const QCommandLineOption kHelpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                     QStringLiteral("Show this help."));

// The value of a set option that must be a whole number from 0 to `max`; nothing, with `error`
// saying so, for anything else.
std::optional<int> wholeNumber(const QCommandLineParser& parser, const QCommandLineOption& option,
                               int max, const char* name, const char* unit, QString& error) {
    // The flag tells a real 0 from text that is no number: "1.5", an empty text or a number too
    // big for an int all leave it false.
    bool ok = false;
    const int value = parser.value(option).toInt(&ok);
    if (ok && value >= 0 && value <= max) return value;
    // The unit follows "number" directly and so brings its own leading space: "--quit-when-idle
    // needs a whole number of seconds from 0 to 86400". An empty unit leaves no gap.
    error = QStringLiteral("%1 needs a whole number%2 from 0 to %3")
                .arg(QLatin1String(name), QLatin1String(unit))
                .arg(max);
    return std::nullopt;
}

// A new option has to be added here as well: the parser refuses a name it was not given, and the
// usage text would not list it.
void describe(QCommandLineParser& parser) {
    parser.setApplicationDescription(
        QStringLiteral("zorv-host: loads the Zorv app library and runs it."));
    parser.addOption(kAppOption);
    parser.addOption(kScreenshotOption);
    parser.addOption(kQuitAfterScreenshotOption);
    parser.addOption(kQuitAfterMsOption);
    parser.addOption(kRouteScreenshotsOption);
    parser.addOption(kQuitWhenIdleOption);
    parser.addOption(kWalkOption);
    parser.addOption(kWalkHoldOption);
    parser.addOption(kHelpOption);
}
}  // namespace

std::optional<HostOptions> HostOptions::parse(const QStringList& arguments, QString& error) {
    QCommandLineParser parser;
    describe(parser);
    // Unknown options and missing values end here, before help is looked at, so --help beside a
    // misspelt option reports the misspelling.
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return std::nullopt;
    }
    if (parser.isSet(kHelpOption)) {
        // A marker, not a message: main compares against this exact word to print the usage on
        // stdout and exit with 0. Change both together.
        error = QStringLiteral("help");
        return std::nullopt;
    }
    if (!parser.positionalArguments().isEmpty()) {
        error = QStringLiteral("Unexpected argument: %1")
                    .arg(parser.positionalArguments().constFirst());
        return std::nullopt;
    }
    HostOptions options;
    // An option that was not given yields an empty text, which the fields use for "none"; one
    // given twice counts with its last value.
    options.appLibrary = parser.value(kAppOption);
    options.screenshotPath = parser.value(kScreenshotOption);
    options.walkDir = parser.value(kWalkOption);
    // Only isSet tells an empty directory that was passed from an option left out; without this
    // check the walk would silently not run.
    if (parser.isSet(kWalkOption) && options.walkDir.isEmpty()) {
        error = QStringLiteral("--walk needs a directory");
        return std::nullopt;
    }
    // Zero is accepted and differs from leaving the option out: main then skips the settings pages
    // but holds for no time.
    if (parser.isSet(kWalkHoldOption)) {
        if (options.walkDir.isEmpty()) {
            error = QStringLiteral("--walk-hold-connected needs --walk");
            return std::nullopt;
        }
        options.walkHoldConnectedSeconds = wholeNumber(parser, kWalkHoldOption, kMaxWalkHoldSeconds,
                                                       "--walk-hold-connected", " of seconds", error);
        // The option was given, so nothing here means a bad value, and wholeNumber has already set
        // the error.
        if (!options.walkHoldConnectedSeconds) return std::nullopt;
    }
    options.quitAfterScreenshot = parser.isSet(kQuitAfterScreenshotOption);
    // Only --screenshot satisfies this; --route-screenshots has its own way to quit,
    // --quit-when-idle.
    if (options.quitAfterScreenshot && options.screenshotPath.isEmpty()) {
        error = QStringLiteral("--quit-after-screenshot needs --screenshot");
        return std::nullopt;
    }
    // Here 0 means quitting as soon as the event loop runs, while an unset value means no time
    // limit.
    if (parser.isSet(kQuitAfterMsOption)) {
        options.quitAfterMs =
            wholeNumber(parser, kQuitAfterMsOption, kMaxQuitAfterMs, "--quit-after-ms", "", error);
        if (!options.quitAfterMs) return std::nullopt;
    }
    options.routeScreenshotDir = parser.value(kRouteScreenshotsOption);
    if (parser.isSet(kRouteScreenshotsOption) && options.routeScreenshotDir.isEmpty()) {
        error = QStringLiteral("--route-screenshots needs a directory");
        return std::nullopt;
    }
    // Reads the directory stored just above, so this check must stay below it.
    if (parser.isSet(kQuitWhenIdleOption)) {
        if (options.routeScreenshotDir.isEmpty()) {
            error = QStringLiteral("--quit-when-idle needs --route-screenshots");
            return std::nullopt;
        }
        options.quitWhenIdleSeconds = wholeNumber(parser, kQuitWhenIdleOption, kMaxQuitWhenIdleSeconds,
                                                  "--quit-when-idle", " of seconds", error);
        if (!options.quitWhenIdleSeconds) return std::nullopt;
    }
    return options;
}

// Needs no parsed arguments, so it also works after parse has failed.
QString HostOptions::usage() {
    QCommandLineParser parser;
    describe(parser);
    return parser.helpText();
}

// An empty --app or variable falls through to the next source. A path from either is returned as
// given, so a relative one is not tied to the executable's directory; only the last case is:
// "/opt/host" gives "/opt/host/libzorv_app.so".
QString HostOptions::resolveAppLibrary(const QString& executableDir) const {
    if (!appLibrary.isEmpty()) return appLibrary;
    const QString fromEnv = qEnvironmentVariable(kAppLibraryEnv);
    if (!fromEnv.isEmpty()) return fromEnv;
    return QDir(executableDir).filePath(QString::fromLatin1(kAppLibraryFile));
}

}  // namespace zorv::host
