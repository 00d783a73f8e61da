import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The progress dialog of a forced update check. Neither a tap outside nor Escape closes it:
// whoever showed it takes it down when the check has ended.
Dialog {
    id: dialog
    property string text: ""

    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 48 : 320, 320)
    padding: 22

    background: Rectangle {
        radius: AppTheme.light.cardRadius
        color: AppTheme.light.cardBackground
    }

    contentItem: RowLayout {
        spacing: 18
        BusyIndicator {
            objectName: dialog.objectName + ".progress"
            running: dialog.visible
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
        }
        Label {
            objectName: dialog.objectName + ".text"
            Layout.fillWidth: true
            text: dialog.text
            wrapMode: Text.WordWrap
            font.pixelSize: 15
            color: "#1A1A1A"
        }
    }
}
