import QtQuick
import QtQuick.Controls
import Zorv

// Route "/": the app icon and name while the app decides where to start.
Page {
    id: page
    objectName: "splash.page"
    property string route: "/"

    SplashController { id: controller }

    // A diagonal gradient from the top left corner to the bottom right one: a vertical
    // gradient on a rectangle turned onto the page's diagonal and cut to the page. Qt Quick
    // draws that as cheaply as any rectangle, where a Shape would cost a module and a path.
    background: Item {
        clip: true
        Rectangle {
            readonly property real diagonal: Math.sqrt(page.width * page.width + page.height * page.height)
            // Long enough to span the diagonal, wide enough to cover both other corners.
            height: diagonal
            width: diagonal > 0 ? 2 * page.width * page.height / diagonal : 0
            x: (page.width - width) / 2
            y: (page.height - height) / 2
            rotation: -Math.atan2(page.width, page.height) * 180 / Math.PI
            gradient: Gradient {
                GradientStop { position: 0.0; color: "#E6FAF7" }
                GradientStop { position: 0.55; color: "#B9EDE5" }
                GradientStop { position: 1.0; color: "#7FD8CB" }
            }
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
