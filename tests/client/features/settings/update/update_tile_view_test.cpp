/*
 * Pins, without any QML, how a package version and the state of the update check become the kind
 * and text of the version line, whether a tap opens the dialog, and how a version is put into a
 * translated text.
 */
#include "client/features/settings/pages/update_tile_view.h"

#include <gtest/gtest.h>

#include <exception>
#include <optional>

#include "platform/async/coded_error.h"

namespace zorv::settings {
namespace {

using Value = providers::AsyncValue<UpdateInfo>;

// Texts as keys in brackets, so the table shows which key went where.
QString keyText(const char* key) {
    // This text keeps its placeholder so that the table can see the version being filled in.
    if (QLatin1String(key) == QLatin1String("update_available")) return "[available {version}]";
    return QStringLiteral("[%1]").arg(QLatin1String(key));
}

TEST(VersionLineViewTest, StatesOfTheLine) {
    const sys::AppVersion package{"1.4.2", "57"};
    const QString line = "[version] 1.4.2 (57) macos-universal";
    const Value failed = Value::error(std::make_exception_ptr(CodedError("x")));
    const struct {
        const char* name;
        // Without a package the line is hidden whatever the check says.
        std::optional<sys::AppVersion> package;
        Value update;
        VersionLineKind kind;
        QString text;
        bool tapShowsDialog;
    } cases[] = {
        {"no package: nothing", std::nullopt, Value::data(UpdateInfo{true, "1.5", "u"}),
         VersionLineKind::hidden, "", true},
        {"checking", package, Value::loading(), VersionLineKind::checking, line, false},
        {"failed", package, failed, VersionLineKind::failed, line, false},
        {"update", package, Value::data(UpdateInfo{true, "1.5", "u"}), VersionLineKind::update,
         line + "\n[available 1.5]", true},
        {"up to date", package, Value::data(UpdateInfo{false, "1.4.2", "u"}),
         VersionLineKind::upToDate, line + "\n[up_to_date]", false},
        {"no version for the build", package, Value::data(UpdateInfo{}),
         VersionLineKind::upToDate, line + "\n[up_to_date]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VersionLineView view = versionLineView(c.package, c.update, "macos-universal", keyText);
        EXPECT_EQ(view.kind, c.kind);
        EXPECT_EQ(view.text, c.text);
        // The tap rule looks at the check alone, so it answers true even in the row whose line is
        // hidden. While checking or after a failure it answers false.
        EXPECT_EQ(versionTapShowsDialog(c.update), c.tapShowsDialog);
    }
}

TEST(VersionLineViewTest, OnlyTheFirstPlaceholderIsFilled) {
    EXPECT_EQ(withVersion("v{version} / {version}", "2.0"), "v2.0 / {version}");
    // A translation without the placeholder comes back unchanged, and the version is not appended.
    EXPECT_EQ(withVersion("no placeholder", "2.0"), "no placeholder");
}

}  // namespace
}  // namespace zorv::settings
