// The console filter: only "[Tag] event" lines for a fixed list of tags ever reach stderr.

#include <gtest/gtest.h>

#include <QDebug>
#include <QString>
#include <QtGlobal>

#include "client/core/safe_diagnostic_console.h"
#include "tests/client/core/console_stderr_capture.h"

namespace zorv::core {
namespace {

struct LineCase {
    const char* name;
    QString message;
    // std::nullopt means that the message prints nothing at all, which differs from printing the
    // "[App] event" fallback.
    std::optional<std::string> expected;
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of the
// struct's raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class ConsoleLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConsoleLine, KeepsOnlyAListedTag) {
    EXPECT_EQ(safeConsoleLine(GetParam().message), GetParam().expected);
}

// Two unlisted tags of 64 and 65 characters; both cases expect the "[App]" fallback, so the output
// must not depend on that length.
const QString kTag64 = QString(64, QLatin1Char('T'));
const QString kTag65 = QString(65, QLatin1Char('T'));

// A listed tag counts only in its exact letter case, at the very first character and closed by a
// bracket. Any other text still leaves a trace as "[App] event"; only an empty or null message
// gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Messages, ConsoleLine,
    ::testing::Values(
        LineCase{"ListedTagDropsTheText", QStringLiteral("[VpnHealth] secret failure text"),
                 "[VpnHealth] event"},
        LineCase{"ListedTagAlone", QStringLiteral("[ConfigPreResolver]"),
                 "[ConfigPreResolver] event"},
        LineCase{"TagRightBeforeText", QStringLiteral("[Auth]token=abc"), "[Auth] event"},
        LineCase{"OtherLetterCase", QStringLiteral("[vpnhealth] secret"), "[App] event"},
        LineCase{"UnlistedTag", QStringLiteral("[Secret] text"), "[App] event"},
        LineCase{"NoTag", QStringLiteral("password=hunter2"), "[App] event"},
        LineCase{"TagNotAtTheStart", QStringLiteral(" [Auth] text"), "[App] event"},
        LineCase{"EmptyTag", QStringLiteral("[] text"), "[App] event"},
        LineCase{"UnclosedTag", QStringLiteral("[Auth"), "[App] event"},
        LineCase{"TagWithSpace", QStringLiteral("[Vpn Health] text"), "[App] event"},
        LineCase{"UnlistedTagOf64Characters", QLatin1Char('[') + kTag64 + QStringLiteral("] x"),
                 "[App] event"},
        LineCase{"TagOf65Characters", QLatin1Char('[') + kTag65 + QStringLiteral("] x"),
                 "[App] event"},
        LineCase{"NotLatinText", QStringLiteral("[Auth\u00e9] \u4f60\u597d"), "[App] event"},
        LineCase{"EmptyMessage", QStringLiteral(""), std::nullopt},
        LineCase{"NullMessage", QString(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleHandler, PrintsOnlyTheFilteredLinesForEveryMessageKind) {
    testing::StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    const QtMessageHandler previous = installSafeDiagnosticConsole();
    // Five messages give four lines: two listed tags from qDebug and qWarning, the untagged qInfo
    // as "[App] event", the bare "[BuildMarker]", and nothing for the last one, whose format
    // expands to an empty string.
    qDebug("[VpnBridge] secret-debug %d", 42);
    qInfo() << "secret-info";
    qWarning("[DnsResolver] secret-warning");
    qCritical("[BuildMarker]");
    qDebug("%s", "");
    // The earlier handler goes back before anything is checked, so the filter does not stay on for
    // other tests in this process.
    qInstallMessageHandler(previous);
    const std::string printed = capture.finish();

    EXPECT_EQ(printed,
              "[VpnBridge] event\n[App] event\n[DnsResolver] event\n[BuildMarker] event\n");
}

}  // namespace
}  // namespace zorv::core
