import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import Zorv

// Route "/": the app icon and name while the app decides where to start.
Page {
    id: page
    objectName: "splash.page"
    property string route: "/"

    SplashController { id: controller }

    background: Shape {
        ShapePath {
            strokeWidth: -1
            fillGradient: LinearGradient {
                x1: 0; y1: 0
                x2: page.width; y2: page.height
                GradientStop { position: 0.0; color: "#E6FAF7" }
                GradientStop { position: 0.55; color: "#B9EDE5" }
                GradientStop { position: 1.0; color: "#7FD8CB" }
            }
            startX: 0; startY: 0
            PathLine { x: page.width; y: 0 }
            PathLine { x: page.width; y: page.height }
            PathLine { x: 0; y: page.height }
            PathLine { x: 0; y: 0 }
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 28

        AppIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            size: 120
        }

        Label {
            objectName: "splash.name"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "ZORV VPN"
            font.pixelSize: 34
            font.bold: true
            font.letterSpacing: 6
            color: "#0F4F4A"
        }
    }

    // After the first frame has been drawn.
    Component.onCompleted: Qt.callLater(controller.start)
}
