import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// One tappable row of a settings list: an optional line icon, a title (and subtitle) and a
// trailing mark: "chevron" (opens a page), "external" (opens the browser) or "none".
ItemDelegate {
    id: row
    property string iconName: ""
    property string title: ""
    property string subtitle: ""
    property string trailing: "chevron"
    property bool destructive: false
    readonly property color tint: destructive ? "#E53935" : "#1A1A1A"

    width: ListView.view ? ListView.view.width : (parent ? parent.width : implicitWidth)
    implicitHeight: Math.max(56, content.implicitHeight + 24)
    Accessible.name: row.title
    Accessible.description: row.subtitle

    contentItem: RowLayout {
        id: content
        spacing: 16
        LineIcon {
            visible: row.iconName !== ""
            name: row.iconName
            size: 22
            color: row.destructive ? "#E53935" : "#5F6B76"
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: row.title
                color: row.tint
                font.pixelSize: 16
                wrapMode: Text.WordWrap
            }
            Label {
                Layout.fillWidth: true
                visible: row.subtitle !== ""
                text: row.subtitle
                color: "#6B7280"
                font.pixelSize: 13
                wrapMode: Text.WordWrap
            }
        }
        LineIcon {
            visible: row.trailing !== "none"
            name: row.trailing === "external" ? "external" : "chevronRight"
            size: 18
            color: "#9CA3AF"
        }
    }
}
