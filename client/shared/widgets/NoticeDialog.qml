import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// A modal notice with one button. A tap outside does not close it.
Dialog {
    id: dialog
    property string body: ""
    property string buttonText: ""
    // The object name of the one button (automation addresses it).
    property string buttonObjectName: "notice.button"

    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 48 : 360, 380)
    padding: 22

    background: Rectangle {
        radius: AppTheme.light.cardRadius
        color: AppTheme.light.cardBackground
    }

    header: Label {
        text: dialog.title
        wrapMode: Text.WordWrap
        padding: 22
        bottomPadding: 0
        font.pixelSize: 18
        font.bold: true
        color: "#1A1A1A"
    }

    contentItem: Label {
        objectName: "notice.body"
        text: dialog.body
        wrapMode: Text.WordWrap
        font.pixelSize: 14
        lineHeight: 1.25
        color: "#374151"
    }

    footer: Item {
        implicitHeight: button.implicitHeight + 22
        ThemedButton {
            id: button
            objectName: dialog.buttonObjectName
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 22
            anchors.topMargin: 0
            text: dialog.buttonText
            onClicked: dialog.close()
        }
    }
}
