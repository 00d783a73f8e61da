import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// Route "/login": e-mail and password.
Page {
    id: page
    objectName: "login.page"
    property string route: "/login"
    property bool obscurePassword: true

    LoginController {
        id: controller
        onSavedEmailLoaded: function(email) { emailField.text = email }
    }
    Component.onCompleted: controller.start()

    function submit() {
        controller.submit(emailField.text, passwordField.text)
    }

    background: Rectangle { color: AppTheme.light.pageBackground }

    // Back to the welcome screen that pushed this one.
    header: ToolBar {
        visible: page.StackView.index > 0
        background: Rectangle { color: AppTheme.light.pageBackground }
        IconButton {
            objectName: "login.back"
            text: "‹"
            font.pixelSize: 30
            onClicked: page.StackView.view.pop()
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(column.implicitHeight + 48, height)
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(flick.width - 48, 400)
            x: (flick.width - width) / 2
            y: Math.max(24, (flick.height - implicitHeight) / 2)
            spacing: 16

            AppIcon {
                Layout.alignment: Qt.AlignHCenter
                size: 120
            }
            Label {
                objectName: "login.brand"
                Layout.alignment: Qt.AlignHCenter
                text: "ZORV VPN"
                font.pixelSize: 26
                font.bold: true
                font.letterSpacing: 4
                color: "#0F4F4A"
            }

            Item { Layout.preferredHeight: 8 }

            IconField {
                id: emailField
                objectName: "login.email"
                Layout.fillWidth: true
                icon: "assets/ui/mail.svg"
                placeholderText: S.of(page.locale, "email")
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                onAccepted: passwordField.forceActiveFocus()
            }

            IconField {
                id: passwordField
                objectName: "login.password"
                Layout.fillWidth: true
                icon: "assets/ui/lock.svg"
                placeholderText: S.of(page.locale, "password")
                echoMode: page.obscurePassword ? TextInput.Password : TextInput.Normal
                passwordCharacter: "•"
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
                trailing: IconButton {
                    objectName: "login.togglePassword"
                    icon.source: AppState.assetUrl(page.obscurePassword ? "assets/ui/eye_off.svg"
                                                                       : "assets/ui/eye.svg")
                    icon.color: "#5F6B76"
                    onClicked: page.obscurePassword = !page.obscurePassword
                }
                onAccepted: page.submit()
            }

            Rectangle {
                objectName: "login.errorBox"
                Layout.fillWidth: true
                visible: controller.errorKey.length > 0
                implicitHeight: errorRow.implicitHeight + 24
                radius: 10
                color: "#FEE2E2"
                RowLayout {
                    id: errorRow
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 10
                    Image {
                        Layout.preferredWidth: 20
                        Layout.preferredHeight: 20
                        sourceSize: Qt.size(40, 40)
                        source: AppState.assetUrl("assets/ui/error.svg")
                    }
                    Label {
                        objectName: "login.error"
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        text: S.of(page.locale, controller.errorKey)
                        font.pixelSize: 14
                        color: "#B91C1C"
                    }
                }
            }

            BusyIndicator {
                objectName: "login.progress"
                Layout.alignment: Qt.AlignHCenter
                visible: controller.loading
                running: visible
            }
            ThemedButton {
                objectName: "login.submit"
                Layout.fillWidth: true
                visible: !controller.loading
                text: S.of(page.locale, "login")
                onClicked: page.submit()
            }

            DiagnosticsEntry {
                Layout.alignment: Qt.AlignRight
            }
        }
    }
}
