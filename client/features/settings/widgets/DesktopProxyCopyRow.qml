import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// One row of the local proxy card's box: the label in small grey type, under it the value
// (selectable) and a copy button whose check mark shows for a moment after each copy. The value
// is named "<objectName>.value" and the button "<objectName>.copy".
Item {
    id: row
    property string label: ""
    property string value: ""

    implicitHeight: column.implicitHeight + 16
    implicitWidth: column.implicitWidth

    DesktopProxyCopyController {
        id: copier
        value: row.value
        label: row.label
        locale: row.Window.window ? row.Window.window.locale : Qt.locale()
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0

        Label {
            objectName: row.objectName + ".label"
            Layout.fillWidth: true
            text: row.label
            font.pixelSize: 12
            color: "#6B7280"
            elide: Text.ElideRight
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 4
            TextEdit {
                objectName: row.objectName + ".value"
                Layout.fillWidth: true
                text: row.value
                readOnly: true
                selectByMouse: true
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: "#1A1A1A"
                selectionColor: AppTheme.light.accent
            }
            IconButton {
                id: copyButton
                objectName: row.objectName + ".copy"
                // The state the button shows, for tests and automation.
                readonly property bool copied: copier.copied
                readonly property string tooltipText: copier.tooltip
                implicitWidth: 40
                implicitHeight: 40
                padding: 0
                Accessible.name: tooltipText
                ToolTip.text: tooltipText
                ToolTip.visible: hovered
                ToolTip.delay: 500
                onClicked: copier.copy()
                contentItem: Item {
                    implicitWidth: 20
                    implicitHeight: 20
                    LineIcon {
                        anchors.centerIn: parent
                        name: "copy"
                        size: 20
                        color: "#6B7280"
                        opacity: copier.copied ? 0 : 1
                        Behavior on opacity { NumberAnimation { duration: 150 } }
                    }
                    LineIcon {
                        anchors.centerIn: parent
                        name: "check"
                        size: 20
                        color: "#10B981"
                        opacity: copier.copied ? 1 : 0
                        Behavior on opacity { NumberAnimation { duration: 150 } }
                    }
                }
            }
        }
    }
}
