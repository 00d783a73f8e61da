import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// Above the node rows while Secure DNS is available: the DNS-only card with its explanation
// link, between the two section headings.
ColumnLayout {
    id: header

    property bool active: false
    // The card's tap action (absent while busy).
    property bool tapEnabled: true
    property var locale: Qt.locale()

    signal tapped()
    signal whatTapped()

    spacing: 8

    Label {
        objectName: "secure_dns_section_basic"
        Layout.leftMargin: 20
        Layout.topMargin: 12
        text: S.of(header.locale, "secure_dns_section_basic")
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: "#6B7280"
    }

    AbstractButton {
        id: card
        objectName: "secure_dns_tile"
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        enabled: header.tapEnabled
        implicitHeight: 72
        onClicked: header.tapped()
        Accessible.role: Accessible.Button
        Accessible.name: S.of(header.locale, "secure_dns_tile_title")
        Accessible.selected: header.active

        background: Rectangle {
            radius: 16
            color: header.active ? "#E6FAF7" : "#FFFFFF"
            border.width: header.active ? 2 : 1
            border.color: header.active ? AppTheme.light.accent : "#E0E0E0"
        }
        contentItem: RowLayout {
            spacing: 12
            Rectangle {
                Layout.leftMargin: 14
                width: 36
                height: 36
                radius: 18
                color: AppTheme.light.accent
                Image {
                    anchors.centerIn: parent
                    source: AppState.assetUrl("assets/ui/shield.svg")
                    sourceSize: Qt.size(22, 22)
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: S.of(header.locale, "secure_dns_tile_title")
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: "#1A1A1A"
                    elide: Text.ElideRight
                }
                Label {
                    Layout.fillWidth: true
                    text: S.of(header.locale, "secure_dns_tile_subtitle")
                    font.pixelSize: 12
                    color: "#6B7280"
                    wrapMode: Text.WordWrap
                }
            }
            Image {
                visible: header.active
                Layout.rightMargin: 14
                source: AppState.assetUrl("assets/ui/check.svg")
                sourceSize: Qt.size(22, 22)
            }
        }
    }

    Label {
        objectName: "secure_dns_what"
        Layout.leftMargin: 20
        text: "ⓘ " + S.of(header.locale, "secure_dns_what")
        font.pixelSize: 13
        color: AppTheme.light.accent
        Accessible.role: Accessible.Link
        Accessible.name: text
        Accessible.onPressAction: header.whatTapped()
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: header.whatTapped()
        }
    }

    Label {
        objectName: "secure_dns_section_full"
        Layout.leftMargin: 20
        Layout.topMargin: 8
        Layout.bottomMargin: 4
        text: S.of(header.locale, "secure_dns_section_full")
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: "#6B7280"
    }
}
