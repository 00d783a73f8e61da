import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The open-source components the client ships, each with its licence; a tap opens the
// project's page in the browser.
SubPage {
    id: page
    objectName: "licenses.page"
    titleText: controller.title

    LicensesPageController { id: controller }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 16
        height: list.implicitHeight
        radius: AppTheme.light.cardRadius
        color: AppTheme.light.cardBackground
        clip: true

        Column {
            id: list
            width: parent.width
            Repeater {
                model: controller.rows
                delegate: Column {
                    required property var modelData
                    required property int index
                    width: list.width
                    Rectangle {
                        visible: index > 0
                        x: 16
                        width: parent.width - 16
                        height: 1
                        color: "#E5E7EB"
                    }
                    SettingsRow {
                        objectName: "licenses." + index
                        width: parent.width
                        title: modelData.name
                        subtitle: modelData.license
                        trailing: "external"
                        onClicked: controller.open(index)
                    }
                }
            }
        }
    }
}
