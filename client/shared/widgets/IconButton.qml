import QtQuick
import QtQuick.Controls

// A flat round icon button: nothing behind the icon until it is pressed.
ToolButton {
    id: control
    icon.color: "#5F6B76"
    background: Rectangle {
        implicitWidth: 40
        implicitHeight: 40
        radius: width / 2
        color: control.down ? "#1F000000" : (control.hovered ? "#0F000000" : "transparent")
    }
}
