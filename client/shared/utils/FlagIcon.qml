import QtQuick
import Zorv

// The country flag beside a server name: a `size` by `size` square with the picture of the
// name's flag code, or, while the picture loads and when it cannot be shown, a box with the
// code in upper case.
Item {
    id: root

    property string serverName: ""
    property real size: 28

    readonly property string code: FlagCatalog.countryCode(serverName)
    readonly property bool pictureShown: picture.status === Image.Ready

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    Image {
        id: picture
        anchors.fill: parent
        source: FlagCatalog.flagSource(root.code)
        sourceSize.width: root.size
        sourceSize.height: root.size
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        visible: root.pictureShown
    }

    Rectangle {
        objectName: "flag.placeholder"
        anchors.fill: parent
        visible: !root.pictureShown
        radius: 4
        color: "#E0E0E0"

        Text {
            anchors.centerIn: parent
            text: root.code.toUpperCase()
            font.pointSize: 12
            color: "#1A1A1A"
        }
    }
}
