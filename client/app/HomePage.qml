import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// Route "/home": the signed-in home. Shows who is signed in and lets them sign out.
Page {
    id: page
    objectName: "home.page"
    property string route: "/home"

    HomeController { id: controller }
    Component.onCompleted: controller.start()

    background: Rectangle { color: AppTheme.light.pageBackground }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        spacing: 20

        AppIcon {
            Layout.alignment: Qt.AlignHCenter
            size: 88
        }
        Label {
            objectName: "home.account"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: controller.email
            font.pixelSize: 16
            color: "#1A1A1A"
            elide: Text.ElideMiddle
        }
        ThemedButton {
            objectName: "home.logout"
            Layout.fillWidth: true
            text: S.of(page.locale, "logout")
            busy: controller.signingOut
            onClicked: controller.signOut()
        }
    }
}
