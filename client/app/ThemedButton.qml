import QtQuick
import QtQuick.Controls
import Zorv

// The app's filled button: accent background (or the fill given), full width, rounded, a
// spinner while busy.
Button {
    id: control
    property bool busy: false
    property color fill: AppTheme.light.buttonBackground

    implicitHeight: AppTheme.light.buttonMinHeight
    font.pixelSize: AppTheme.light.buttonFontSize
    font.weight: AppTheme.light.buttonFontWeight
    opacity: enabled ? 1.0 : 0.4
    Behavior on opacity { NumberAnimation { duration: 200 } }

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Label {
            id: label
            anchors.centerIn: parent
            visible: !control.busy
            text: control.text
            font: control.font
            color: AppTheme.light.buttonForeground
        }
        BusyIndicator {
            anchors.centerIn: parent
            visible: control.busy
            running: control.busy
            height: parent.height
            width: height
        }
    }

    background: Rectangle {
        radius: AppTheme.light.buttonRadius
        color: control.down ? Qt.darker(control.fill, 1.15) : control.fill
    }
}
