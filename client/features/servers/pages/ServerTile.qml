import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// One node row of the server list: flag, name (with its shortcut badge), latency text, signal
// bars and the selected check. `row` is one of ServerListController.rows; the row is enabled
// exactly when it has a tap action.
ItemDelegate {
    id: tile

    property var row: ({})
    // The row index in the shown order.
    property int rowIndex: row.index !== undefined ? row.index : 0
    readonly property bool selected: row.selected === true
    readonly property int slot: row.slot !== undefined ? row.slot : 0
    // A thin divider above every node row but the first.
    property bool divider: rowIndex > 0
    // The value of the accessibility node (kept readable for automation).
    readonly property string accessibleValue: row.accessibleValue || ""

    objectName: "vpn.server." + rowIndex
    enabled: row.enabled === true
    implicitHeight: 64
    padding: 0
    leftPadding: 20
    rightPadding: 20

    Accessible.role: Accessible.Button
    Accessible.name: row.label || ""
    Accessible.description: accessibleValue
    Accessible.selected: selected
    Accessible.selectable: true
    Accessible.onPressAction: tile.clicked()

    background: Rectangle {
        color: tile.down ? "#0F000000" : (tile.hovered ? "#08000000" : "transparent")
        Rectangle {
            visible: tile.divider
            x: 68
            width: parent.width - 68 - 20
            height: 1
            color: "#E5E7EB"
        }
    }

    contentItem: RowLayout {
        spacing: 12
        Accessible.ignored: true

        FlagIcon {
            serverName: tile.row.label || ""
            size: 28
            Layout.alignment: Qt.AlignVCenter
            Accessible.ignored: true
        }

        // The name, cut with an ellipsis, and the badge right after it.
        Item {
            id: nameRow
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            implicitHeight: Math.max(nameLabel.implicitHeight, badge.height)
            Accessible.ignored: true
            TextMetrics {
                id: nameMetrics
                font: nameLabel.font
                text: nameLabel.text
            }
            Label {
                id: nameLabel
                objectName: "vpn.server." + tile.rowIndex + ".label"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, Math.min(Math.ceil(nameMetrics.advanceWidth) + 1,
                                            nameRow.width - (tile.slot > 0 ? badge.width + 8 : 0)))
                text: tile.row.label || ""
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 16
                font.weight: tile.selected ? Font.DemiBold : Font.Normal
                color: tile.selected ? AppTheme.light.accent
                                     : (tile.row.titleState === "unreachable" ? "#9CA3AF" : "#1A1A1A")
                Accessible.ignored: true
            }
            Rectangle {
                id: badge
                objectName: "vpn.server." + tile.rowIndex + ".shortcut." + tile.slot
                visible: tile.slot > 0
                x: nameLabel.width + 8
                anchors.verticalCenter: parent.verticalCenter
                width: badgeText.implicitWidth + 14
                height: badgeText.implicitHeight + 4
                radius: height / 2
                color: "transparent"
                border.color: AppTheme.light.accent
                border.width: 1
                Accessible.ignored: true
                Label {
                    id: badgeText
                    anchors.centerIn: parent
                    text: tile.row.badgeText || ""
                    font.pixelSize: 11
                    color: AppTheme.light.accent
                }
            }
        }

        Label {
            objectName: "vpn.server." + tile.rowIndex + ".latency"
            Layout.preferredWidth: 56
            horizontalAlignment: Text.AlignRight
            text: tile.row.latencyText || ""
            font.pixelSize: 13
            color: tile.row.levelColour || "#9CA3AF"
            Accessible.ignored: true
        }

        Row {
            objectName: "vpn.server." + tile.rowIndex + ".bars"
            spacing: 2
            Layout.alignment: Qt.AlignVCenter
            Accessible.ignored: true
            Repeater {
                model: [8, 12, 16]
                Rectangle {
                    required property int index
                    required property int modelData
                    width: 4
                    height: modelData
                    y: 16 - modelData
                    radius: 1
                    color: index < (tile.row.level || 0) ? tile.row.levelColour : "#E5E7EB"
                }
            }
        }

        // Keeps its room when empty, so that the bars of every row line up.
        Item {
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            Accessible.ignored: true
            Image {
                objectName: "vpn.server." + tile.rowIndex + ".check"
                anchors.fill: parent
                visible: tile.selected
                source: AppState.assetUrl("assets/ui/check.svg")
                sourceSize: Qt.size(22, 22)
            }
        }
    }
}
