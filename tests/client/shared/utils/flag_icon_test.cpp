// The QML flag item and the theme singleton, loaded from the app's QML module.

#include <gtest/gtest.h>

#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <memory>

// Qt's build tools generate this function for the QML module. It is declared by hand outside the
// namespaces, since inside them the name would refer to a different function.
void qml_register_types_Zorv();

namespace zorv::shared {
namespace {

class FlagIconTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qml_register_types_Zorv(); }
    void SetUp() override { engine.addImportPath(QStringLiteral("qrc:/qt/qml")); }

    // The caller owns the result, which must be destroyed before the engine. Objects held in a
    // test body meet this, as the fixture outlives them. On a QML error the result is null and the
    // message is reported, so callers assert on it before use.
    std::unique_ptr<QObject> create(const QByteArray& qml) {
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Zorv\n" + qml, QUrl());
        std::unique_ptr<QObject> made(component.create());
        EXPECT_TRUE(made) << component.errorString().toStdString();
        return made;
    }

    // Lets the asynchronous picture load settle (pictureShown, or the placeholder after an error).
    static void settle(QObject* icon) {
        QQuickItem* picture = nullptr;
        // The picture is recognised by having both a status and a source property. If several
        // items match, the last one found is used.
        for (auto* child : icon->findChildren<QQuickItem*>()) {
            if (child->property("status").isValid() && child->property("source").isValid()) {
                picture = child;
            }
        }
        ASSERT_NE(picture, nullptr);
        // Image.Null = 0, Ready = 1, Loading = 2, Error = 3.
        const QDeadlineTimer limit(10000);
        // Loading finishes through the event loop, so events have to be pumped while the status is
        // Null or Loading. Running out of time raises no failure here; the caller's own checks
        // then show it.
        while (!limit.hasExpired() && (picture->property("status").toInt() == 2 ||
                                       picture->property("status").toInt() == 0)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
    }

    QQmlEngine engine;
};

TEST_F(FlagIconTest, ShowsThePictureOfTheNamesCode) {
    auto icon = create("FlagIcon { serverName: \"JP Tokyo 01\"; size: 40 }");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->property("code").toString(), "jp");
    EXPECT_EQ(icon->property("width").toReal(), 40.0);
    EXPECT_EQ(icon->property("height").toReal(), 40.0);
    settle(icon.get());
    EXPECT_TRUE(icon->property("pictureShown").toBool());
    auto* placeholder = icon->findChild<QQuickItem*>("flag.placeholder");
    ASSERT_NE(placeholder, nullptr);
    EXPECT_FALSE(placeholder->isVisible());
}

TEST_F(FlagIconTest, MissingPictureShowsTheCodeBox) {
    auto icon = create("FlagIcon { serverName: \"ZZ Test\" }");
    ASSERT_TRUE(icon);
    // No size is given in the QML, so this is the default width.
    EXPECT_EQ(icon->property("width").toReal(), 28.0);
    settle(icon.get());
    EXPECT_FALSE(icon->property("pictureShown").toBool());
    auto* placeholder = icon->findChild<QQuickItem*>("flag.placeholder");
    ASSERT_NE(placeholder, nullptr);
    EXPECT_TRUE(placeholder->isVisible());
    // The lookup has no name to go by and takes the first item inside the box, so that item has to
    // be the text.
    auto* text = placeholder->findChild<QQuickItem*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("text").toString(), "ZZ");
}

TEST_F(FlagIconTest, ThemeIsReachableFromQml) {
    // Typed properties make QML convert the theme's values, so they can be compared as a QColor
    // and a number without the theme's own type.
    auto holder = create(
        "QtObject { readonly property color accent: AppTheme.light.accent\n"
        "           readonly property color page: AppTheme.light.pageBackground\n"
        "           readonly property real cardRadius: AppTheme.light.cardRadius }");
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->property("accent").value<QColor>(), QColor(0x14, 0xB8, 0xA6));
    EXPECT_EQ(holder->property("page").value<QColor>(), QColor(0xEC, 0xF0, 0xF3));
    EXPECT_EQ(holder->property("cardRadius").toReal(), 16.0);
}

}  // namespace
}  // namespace zorv::shared
