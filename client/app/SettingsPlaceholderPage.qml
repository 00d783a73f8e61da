import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The settings tab until the settings screen exists: who is signed in, and sign-out.
Page {
    id: page
    objectName: "settings.placeholder"

    SettingsPlaceholderController { id: controller }
    Component.onCompleted: controller.start()

    background: Rectangle { color: AppTheme.light.pageBackground }

    ColumnLayout {
        anchors.centerIn: parent
        anchors.verticalCenterOffset: -44  // clear of the floating tab bar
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
