// Loads the built app library the way a host does and starts it through its C entry point.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLibrary>
#include <QQuickItem>
#include <QQuickWindow>

#include "platform/channels/host_abi.h"
#include "tests/support/quiet_host_messenger.h"

namespace {

const QString kApp = QStringLiteral(ZORV_APP_PATH);

void sendNothing(void*, const char*, const char*, size_t, ZorvReplyFn, void*) {}
void ignoreHandler(void*, const char*, ZorvFrameHandlerFn, void*) {}

ZorvAppStartFn resolveStart() {
    QLibrary library(kApp);
    // The returned pointer is used after this local QLibrary is gone, so the library is marked to
    // stay in the address space for the rest of the process.
    library.setLoadHints(QLibrary::PreventUnloadHint);
    return reinterpret_cast<ZorvAppStartFn>(library.resolve(ZORV_APP_START_SYMBOL));
}

QList<QQuickWindow*> quickWindows() {
    QList<QQuickWindow*> windows;
    // Top-level windows can be of other QWindow kinds too; the cast yields null for those, so they
    // are left out of the counts.
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (auto* quick = qobject_cast<QQuickWindow*>(window)) windows << quick;
    }
    return windows;
}

// Items of a Qt Quick scene hang off their visual parents, not always their QObject parents.
QQuickItem* findItem(QQuickItem* item, const QString& objectName) {
    // Depth-first, starting with the item itself: the first match wins, and null comes back when
    // the whole subtree has none.
    if (item->objectName() == objectName) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, objectName)) return found;
    }
    return nullptr;
}

int start(ZorvAppStartFn entry, const ZorvMessenger* messenger) {
    char name[] = "app_entry_test";
    // Laid out as main() receives it: a writable program name, then a closing null that the
    // argument count of 1 leaves out.
    char* argv[] = {name, nullptr};
    return entry(messenger, 1, argv);
}

// Declared first: these run before the app has started, when the binary runs whole.
TEST(AppEntry, RefusesUnusableMessengersWithoutShowingAWindow) {
    const ZorvAppStartFn entry = resolveStart();
    ASSERT_NE(entry, nullptr);
    const ZorvMessenger noSend{nullptr, nullptr, &ignoreHandler};
    const ZorvMessenger noSetHandler{nullptr, &sendNothing, nullptr};
    // No table at all, a table without the send function, and one without the set-handler
    // function: each must give a non-zero result.
    const ZorvMessenger* const unusable[] = {nullptr, &noSend, &noSetHandler};
    // Compared with the count taken here rather than with zero, so the check holds whatever
    // windows already exist.
    const qsizetype windowsBefore = quickWindows().size();
    for (const ZorvMessenger* messenger : unusable) EXPECT_NE(start(entry, messenger), 0);
    EXPECT_EQ(quickWindows().size(), windowsBefore);
}

// Needs a process in which no start has succeeded yet, because a second start is refused. The
// refusal must also leave the single window alone.
TEST(AppEntry, StartsOnceAndShowsTheRootWindow) {
    const ZorvAppStartFn entry = resolveStart();
    ASSERT_NE(entry, nullptr);
    const ZorvMessenger& messenger = *zorv::testing::quietHostMessenger();

    ASSERT_EQ(start(entry, &messenger), 0);
    const QList<QQuickWindow*> windows = quickWindows();
    ASSERT_EQ(windows.size(), 1);
    QQuickWindow* window = windows.front();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->title(), QStringLiteral("Zorv VPN"));
    EXPECT_NE(findItem(window->contentItem(), QStringLiteral("splash.name")), nullptr);

    EXPECT_NE(start(entry, &messenger), 0) << "a second start must be refused";
    EXPECT_EQ(quickWindows().size(), 1);
}

}  // namespace
