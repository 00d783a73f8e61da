import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The interface language: one row per language in its own script; the current one carries a
// green check mark. A choice switches the interface, tells the account service and closes the
// page.
SubPage {
    id: page
    objectName: "language.page"
    titleText: controller.title

    LanguagePageController { id: controller }
    Component.onCompleted: controller.start()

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
                    ItemDelegate {
                        id: row
                        objectName: "language." + modelData.lang
                        width: parent.width
                        implicitHeight: 56
                        // Read by automation and accessibility: whether this is the current language.
                        property bool marked: modelData.marked
                        Accessible.name: modelData.label
                        Accessible.checked: marked
                        onClicked: {
                            controller.choose(index)
                            AppState.popPage()
                        }
                        contentItem: RowLayout {
                            spacing: 12
                            Label {
                                objectName: row.objectName + ".label"
                                Layout.fillWidth: true
                                text: modelData.label
                                font.pixelSize: 16
                                color: "#1A1A1A"
                            }
                            LineIcon {
                                objectName: row.objectName + ".check"
                                visible: row.marked
                                name: "check"
                                size: 22
                                color: "#4CAF50"
                            }
                        }
                    }
                }
            }
        }
    }
}
