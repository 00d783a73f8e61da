import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The account deletion dialog, a dialog route made anew for each opening by the data and
// privacy page's controller, which runs the deletion. A tap outside or Escape dismisses it at
// any time; the password it held is wiped whenever it closes.
Dialog {
    id: dialog
    objectName: "dataPrivacy.deleteDialog"

    // The page's controller (DataPrivacyController); null once the page is gone.
    property QtObject controller: null
    // The request runs: the delete button shows its progress circle and is disabled.
    property bool deleting: false
    // The password field's error (a text key), set when the delete button is pressed.
    property string errorKey: ""
    // The dialog gives no answer of its own: it closes or is taken down.
    property var answerValue: undefined

    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 48 : 360, 420)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    padding: 22
    title: S.of(dialog.locale, "delete_account_title")

    onOpened: passwordField.forceActiveFocus()
    onClosed: passwordField.clear()

    background: Rectangle {
        radius: AppTheme.light.cardRadius
        color: AppTheme.light.cardBackground
    }

    header: Label {
        objectName: dialog.objectName + ".title"
        text: dialog.title
        wrapMode: Text.WordWrap
        padding: 22
        bottomPadding: 0
        font.pixelSize: 18
        font.bold: true
        color: "#1A1A1A"
    }

    contentItem: Flickable {
        implicitHeight: form.implicitHeight
        contentHeight: form.implicitHeight
        contentWidth: width
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: form
            width: parent.width
            spacing: 16

            Label {
                objectName: "dataPrivacy.deleteWarning"
                Layout.fillWidth: true
                text: S.of(dialog.locale, "delete_account_warning")
                wrapMode: Text.WordWrap
                font.pixelSize: 14
                lineHeight: 1.2
                color: "#374151"
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                TextField {
                    id: passwordField
                    objectName: "dataPrivacy.password"
                    Layout.fillWidth: true
                    echoMode: TextInput.Password
                    placeholderText: S.of(dialog.locale, "delete_account_password_hint")
                    placeholderTextColor: "#8A949E"
                    enabled: !dialog.deleting
                    font.pixelSize: 15
                    color: "#1A1A1A"
                    leftPadding: 14
                    rightPadding: 14
                    topPadding: 12
                    bottomPadding: 12
                    background: Rectangle {
                        radius: 8
                        color: "transparent"
                        border.width: passwordField.activeFocus ? 2 : 1
                        border.color: dialog.errorKey !== ""
                                      ? "#E53935"
                                      : (passwordField.activeFocus ? AppTheme.light.accent
                                                                   : "#9CA3AF")
                    }
                }
                Label {
                    objectName: "dataPrivacy.passwordError"
                    visible: dialog.errorKey !== ""
                    Layout.fillWidth: true
                    leftPadding: 14
                    text: dialog.errorKey !== "" ? S.of(dialog.locale, dialog.errorKey) : ""
                    font.pixelSize: 12
                    color: "#E53935"
                }
            }
        }
    }

    // Cancel, then delete, at the right end. The cancel button is the toolkit's own (its text
    // is Qt's translated "Cancel" in the window's language).
    footer: RowLayout {
        spacing: 4
        Item { Layout.fillWidth: true }
        DialogButtonBox {
            id: buttons
            standardButtons: DialogButtonBox.Cancel
            padding: 0
            topPadding: 0
            bottomPadding: 14
            background: null
            onRejected: dialog.reject()
            Component.onCompleted: {
                const cancel = buttons.standardButton(DialogButtonBox.Cancel)
                if (cancel) {
                    cancel.objectName = "dataPrivacy.deleteCancel"
                    cancel.flat = true
                }
            }
        }
        Button {
            id: deleteButton
            objectName: "dataPrivacy.deleteConfirm"
            Layout.rightMargin: 14
            Layout.bottomMargin: 14
            flat: true
            enabled: !dialog.deleting
            text: S.of(dialog.locale, "delete_account_confirm")
            onClicked: {
                if (dialog.controller)
                    dialog.controller.requestDelete(dialog, passwordField.text)
            }
            contentItem: Item {
                implicitWidth: Math.max(confirmLabel.implicitWidth, 16)
                implicitHeight: Math.max(confirmLabel.implicitHeight, 16)
                Label {
                    id: confirmLabel
                    anchors.centerIn: parent
                    visible: !dialog.deleting
                    text: deleteButton.text
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: "#E53935"
                }
                BusyIndicator {
                    objectName: "dataPrivacy.deleteProgress"
                    anchors.centerIn: parent
                    visible: dialog.deleting
                    running: dialog.deleting
                    width: 16
                    height: 16
                    padding: 0
                }
            }
        }
    }
}
