import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// Route "/welcome": restores the last account at start, or offers sign-up and login.
Page {
    id: page
    objectName: "welcome.page"
    property string route: "/welcome"

    WelcomeController {
        id: controller
        onKeychainPromptRequested: keychainDialog.open()
        onOfflineDialogRequested: offlineDialog.open()
    }

    background: Rectangle { color: AppTheme.light.pageBackground }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(column.implicitHeight + 48, height)
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: flick.width - 48
            height: Math.max(implicitHeight, flick.height - 48)
            spacing: 14

            Item { Layout.fillHeight: true }

            Image {
                objectName: "welcome.picture"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 180
                Layout.preferredHeight: 180
                sourceSize: Qt.size(360, 360)
                source: AppState.assetUrl("assets/icon/welcome_1.png")
                fillMode: Image.PreserveAspectFit
                // Shown once on the way in: not kept in the shared image cache after the page.
                cache: false
            }

            Label {
                objectName: "welcome.title"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: S.of(page.locale, "welcome_title")
                font.pixelSize: 28
                font.bold: true
                color: "#1A1A1A"
            }
            Label {
                objectName: "welcome.subtitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: S.of(page.locale, "welcome_subtitle")
                font.pixelSize: 15
                color: "#4B5563"
            }
            Label {
                objectName: "welcome.version"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: controller.versionText
                font.pixelSize: 11
                color: "#9CA3AF"
            }
            Label {
                objectName: "welcome.trail"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                visible: controller.trail.length > 0
                text: controller.trail
                font.pixelSize: 11
                color: "#9CA3AF"
            }

            Item { Layout.preferredHeight: 8 }

            Label {
                objectName: "welcome.error"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                visible: controller.errorKey.length > 0
                text: S.of(page.locale, controller.errorKey)
                font.pixelSize: 14
                color: "#DC2626"
            }

            BusyIndicator {
                objectName: "welcome.progress"
                Layout.alignment: Qt.AlignHCenter
                visible: !controller.ready
                running: visible
            }

            ThemedButton {
                objectName: "welcome.signup"
                Layout.fillWidth: true
                visible: controller.ready
                text: S.of(page.locale, "welcome_signup")
                onClicked: controller.signUp()
            }
            Button {
                id: loginButton
                objectName: "welcome.login"
                Layout.fillWidth: true
                visible: controller.ready
                implicitHeight: AppTheme.light.buttonMinHeight
                text: S.of(page.locale, "welcome_login")
                font.pixelSize: AppTheme.light.buttonFontSize
                font.weight: AppTheme.light.buttonFontWeight
                onClicked: controller.logIn()
                contentItem: Label {
                    text: loginButton.text
                    font: loginButton.font
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: AppTheme.light.accent
                }
                background: Rectangle {
                    radius: AppTheme.light.buttonRadius
                    color: loginButton.down ? "#E6FAF7" : "transparent"
                    border.color: AppTheme.light.accent
                    border.width: 1.5
                }
            }

            Item { Layout.fillHeight: true }

            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "welcome.privacy"
                    Layout.fillWidth: true
                    visible: controller.ready
                    text: S.of(page.locale, "welcome_privacy")
                    font.pixelSize: 13
                    font.underline: true
                    color: "#6B7280"
                    elide: Text.ElideRight
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: controller.openPrivacyPolicy()
                    }
                }
                Item { Layout.fillWidth: !controller.ready }
                DiagnosticsEntry {}
            }
        }
    }

    NoticeDialog {
        id: keychainDialog
        objectName: "welcome.keychainDialog"
        title: S.of(page.locale, "keychain_title")
        body: S.of(page.locale, "keychain_body")
        buttonText: S.of(page.locale, "keychain_continue")
        onClosed: controller.keychainPromptClosed()
    }

    NoticeDialog {
        id: offlineDialog
        objectName: "welcome.offlineDialog"
        title: S.of(page.locale, "offline_dialog_title")
        body: S.of(page.locale, "offline_dialog_body")
        buttonText: S.of(page.locale, "offline_dialog_ok")
        onClosed: controller.offlineDialogClosed()
    }

    // After the first frame, so that the dialogs can be shown.
    Component.onCompleted: Qt.callLater(controller.start)
}
