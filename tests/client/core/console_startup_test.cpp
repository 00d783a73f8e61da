// Starting the app library the way a host does puts the console filter in place: from then on
// no message text reaches stderr.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLibrary>
#include <QtGlobal>

#include "platform/channels/host_abi.h"
#include "tests/client/core/console_stderr_capture.h"
#include "tests/support/quiet_host_messenger.h"

// The app library comes in through dlopen with more libraries holding thread-local data than
// the loader's first table has room for; the sanitizer's leak check then walks a stale block of
// that data at exit and crashes (a fault of the sanitizer, not of the app). Leaving
// __tls_get_addr alone keeps the leak check working for this program.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace {

TEST(ConsoleStartup, StartedAppPrintsOnlyTagLines) {
    QLibrary library(QStringLiteral(ZORV_APP_PATH));
    library.setLoadHints(QLibrary::PreventUnloadHint);
    const auto entry = reinterpret_cast<ZorvAppStartFn>(library.resolve(ZORV_APP_START_SYMBOL));
    ASSERT_NE(entry, nullptr);
    char name[] = "console_startup_test";
    char* argv[] = {name, nullptr};
    ASSERT_EQ(entry(zorv::testing::quietHostMessenger(), 1, argv), 0);

    zorv::testing::StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    qWarning("[VpnRecovery] secret-after-start");
    qDebug("secret-untagged");
    const std::string printed = capture.finish();

    EXPECT_EQ(printed, "[VpnRecovery] event\n[App] event\n");
}

}  // namespace
