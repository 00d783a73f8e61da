// Pages pushed over a screen and the app-wide snack bar, in the root window.

#include <QQmlComponent>

#include "tests/client/app/root_window_fixture.h"

namespace zorv::app {
namespace {

using testing::findItem;

class NavigatorPagesTest : public testing::RootWindowTest {
protected:
    // The number of pages on the navigator, the route's own page included. The lookup is not
    // checked for null, so call it only once the root window is loaded.
    int depth() {
        return findItem(window_->contentItem(), QStringLiteral("app.navigator"))->property("depth").toInt();
    }
};

// Route and depth are separate: pushing raises the depth from 1 to 2 while currentRoute stays the
// same.
TEST_F(NavigatorPagesTest, PushedPagesKeepTheRouteBelowAndTheLastPageStays) {
    startApp();
    ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
    QQmlComponent component(engine_.get());
    component.setData(R"(import QtQuick
import Zorv
SubPage { objectName: "test.sub"; titleText: "Sub" })", QUrl(QStringLiteral("inline:sub.qml")));
    // Loading may finish later than setData returns, and a component that is not ready cannot
    // create a page.
    pumpUntil([&] { return !component.isLoading(); });
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();

    // The initial property replaces the "Sub" written in the component, which is why the title
    // below reads "Pushed".
    state()->pushPage(&component, {{QStringLiteral("titleText"), QStringLiteral("Pushed")}});
    ASSERT_NE(item(QStringLiteral("test.sub")), nullptr);
    // Finding the item is not enough: it is in the tree while the transition still runs, so the
    // stack is allowed to settle first.
    ASSERT_TRUE(pumpUntil([&] { return settled(); }));
    EXPECT_EQ(depth(), 2);
    EXPECT_EQ(route(), QStringLiteral("/disclosure")) << "a pushed page is no route of its own";
    EXPECT_EQ(text(QStringLiteral("test.sub.title")), QStringLiteral("Pushed"));

    press(QStringLiteral("test.sub.back"));
    ASSERT_TRUE(pumpUntil([&] { return depth() == 1 && settled(); }));
    // Called at depth 1, where only the route's page is left. No change is expected, so a short
    // fixed time is pumped before looking.
    state()->popPage();
    async::pumpEvents(std::chrono::milliseconds(50));
    EXPECT_EQ(depth(), 1) << "the last page is never popped";
    EXPECT_EQ(route(), QStringLiteral("/disclosure"));
}

TEST_F(NavigatorPagesTest, ReplacingTheRouteTakesItsPushedPagesDownWithIt) {
    startApp();
    ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
    QQmlComponent component(engine_.get());
    component.setData(R"(import QtQuick
import Zorv
SubPage { objectName: "test.sub" })", QUrl(QStringLiteral("inline:sub.qml")));
    pumpUntil([&] { return !component.isLoading(); });
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // One component serves for both pushes, as each creates its own page: 1 for the route plus 2
    // pushed gives depth 3.
    state()->pushPage(&component);
    state()->pushPage(&component);
    ASSERT_TRUE(pumpUntil([&] { return depth() == 3 && settled(); }));

    // Had the replacement swapped only the top page, the depth would still be 3 and a test.sub
    // would remain below.
    state()->replaceRoute(QStringLiteral("/welcome"));
    ASSERT_TRUE(reach(QStringLiteral("/welcome")));
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(findItem(window_->contentItem(), QStringLiteral("test.sub")), nullptr);
}

TEST_F(NavigatorPagesTest, SnackBarShowsTheLatestMessage) {
    startApp();
    ASSERT_TRUE(reach(QStringLiteral("/disclosure")));
    state()->showSnackBar(QStringLiteral("first"));
    // Sent with no event handling in between, so the second message replaces the first instead of
    // queuing behind it.
    state()->showSnackBar(QStringLiteral("second"));
    ASSERT_NE(item(QStringLiteral("app.snackBar")), nullptr);
    EXPECT_EQ(text(QStringLiteral("app.snackBar.text")), QStringLiteral("second"));
}

}  // namespace
}  // namespace zorv::app
