import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The traffic reset confirmation, shown as a dialog route by the settings screen: the plan's
// days before and after, what the reset deducts and the new expiry. "Confirm" does not close
// it: whoever showed it runs the reset (busy meanwhile), then takes it down or shows the error.
// A tap outside or Escape dismisses it at any time.
Dialog {
    id: dialog
    property string beforeLabel: ""
    property string beforeText: ""
    property string afterLabel: ""
    property string afterText: ""
    property string warningText: ""
    property string expiryText: ""
    property string cancelText: ""
    property string confirmText: ""
    property string confirmingText: ""
    property bool busy: false
    property string errorText: ""
    // The answer: false from "Cancel"; undefined otherwise (the caller removes the route).
    property var answerValue: undefined

    signal confirmClicked()

    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 48 : 360, 400)
    padding: 22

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

    contentItem: ColumnLayout {
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Label {
                text: dialog.beforeLabel
                font.pixelSize: 14
                color: "#4B5563"
            }
            Label {
                objectName: dialog.objectName + ".before"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignRight
                text: dialog.beforeText
                wrapMode: Text.WordWrap
                font.pixelSize: 14
                color: "#1A1A1A"
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Label {
                text: dialog.afterLabel
                font.pixelSize: 14
                color: "#4B5563"
            }
            Label {
                objectName: dialog.objectName + ".after"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignRight
                text: dialog.afterText
                wrapMode: Text.WordWrap
                font.pixelSize: 14
                color: "#1A1A1A"
            }
        }
        Label {
            objectName: dialog.objectName + ".warning"
            Layout.fillWidth: true
            Layout.topMargin: 4
            text: dialog.warningText
            wrapMode: Text.WordWrap
            font.pixelSize: 14
            color: "#B71C1C"
        }
        Label {
            objectName: dialog.objectName + ".expiry"
            Layout.fillWidth: true
            text: dialog.expiryText
            wrapMode: Text.WordWrap
            font.pixelSize: 14
            font.bold: true
            color: "#1A1A1A"
        }
        Label {
            objectName: dialog.objectName + ".error"
            Layout.fillWidth: true
            visible: dialog.errorText !== ""
            text: dialog.errorText
            // May be the service's own reply: shown as it is, never as markup.
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            font.pixelSize: 14
            color: "#E53935"
        }
    }

    footer: RowLayout {
        spacing: 12
        Item { Layout.preferredWidth: 10 }
        Button {
            objectName: dialog.objectName + ".cancel"
            Layout.fillWidth: true
            Layout.bottomMargin: 22
            text: dialog.cancelText
            enabled: !dialog.busy
            onClicked: {
                dialog.answerValue = false
                dialog.close()
            }
        }
        Button {
            id: confirmButton
            objectName: "settings.resetConfirm"
            Layout.fillWidth: true
            Layout.bottomMargin: 22
            text: dialog.busy ? dialog.confirmingText : dialog.confirmText
            enabled: !dialog.busy
            onClicked: dialog.confirmClicked()
            contentItem: Label {
                text: confirmButton.text
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: "white"
            }
            background: Rectangle {
                implicitHeight: 40
                radius: AppTheme.light.buttonRadius
                color: confirmButton.down ? "#C62828" : "#E53935"
                opacity: confirmButton.enabled ? 1.0 : 0.5
            }
        }
        Item { Layout.preferredWidth: 10 }
    }
}
