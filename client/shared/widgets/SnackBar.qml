import QtQuick
import QtQuick.Controls

// The app-wide snack bar: one short message at the foot of the window for four seconds; a new
// message replaces the one shown.
Rectangle {
    id: bar
    property string text: ""
    property int duration: 4000

    function show(message) {
        bar.text = message
        bar.visible = true
        hideTimer.restart()
    }

    visible: false
    z: 1000
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: 96
    width: Math.min(parent ? parent.width - 32 : 480, 560)
    height: label.implicitHeight + 28
    radius: 8
    color: "#323232"

    Label {
        id: label
        objectName: "app.snackBar.text"
        anchors.fill: parent
        anchors.margins: 14
        text: bar.text
        color: "white"
        wrapMode: Text.WordWrap
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: 14
    }

    Timer {
        id: hideTimer
        interval: bar.duration
        onTriggered: bar.visible = false
    }
}
