import QtQuick
import QtQuick.Controls
import Zorv

// The version line at the end of the settings list: the running version and build with the
// result of the last update check. A tap shows the update dialog when there is an update and
// starts a new check otherwise. Nothing shows until the version is known.
ItemDelegate {
    id: row
    objectName: "settings.version"

    readonly property string lineState: controller.lineState

    width: ListView.view ? ListView.view.width : (parent ? parent.width : implicitWidth)
    visible: lineState !== "hidden"
    implicitHeight: visible ? column.implicitHeight + 24 : 0
    enabled: visible
    Accessible.name: controller.lineText
    background: Item {}

    UpdateTileController {
        id: controller
        locale: row.locale
    }
    Component.onCompleted: controller.start()

    contentItem: Column {
        id: column
        spacing: 6
        Label {
            objectName: "settings.version.text"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: controller.lineText
            font.pixelSize: 12
            lineHeight: 1.2
            color: row.lineState === "update" ? "#2E7D32" : "#9E9E9E"
        }
        BusyIndicator {
            objectName: "settings.version.progress"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: row.lineState === "checking"
            running: visible
            width: 14
            height: 14
            padding: 0
        }
    }

    onClicked: controller.tapVersion()
}
