import QtQuick
import QtQuick.Controls

// Placeholder root window until the start-up screens and routes arrive.
ApplicationWindow {
    id: window
    objectName: "app.window"
    title: "Zorv VPN"
    width: 420
    height: 720
    visible: true

    background: Rectangle {
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0.0; color: "#e6f6f4" }
            GradientStop { position: 1.0; color: "#b8e3de" }
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 16

        Label {
            objectName: "app.name"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "ZORV VPN"
            font.pixelSize: 34
            font.bold: true
            font.letterSpacing: 4
            color: "#134e4a"
        }

        Label {
            objectName: "app.placeholder"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "The screens are not built yet."
            font.pixelSize: 16
            color: "#1f2937"
        }
    }
}
