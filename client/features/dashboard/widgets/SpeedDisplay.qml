import QtQuick
import QtQuick.Layouts
import Zorv

// The live upload and download speeds: two columns separated by a thin rule. The texts come
// from the dashboard (dashboard_view.h speedTexts): "--" in both columns unless connected.
// Each column is one accessibility node whose value (carried as its description) is its rate
// in bits per second followed by " bps".
Rectangle {
    id: root

    property string uploadLabel: ""
    property string downloadLabel: ""
    property string uploadText: "--"
    property string downloadText: "--"
    property string uploadAccessibleValue: "0 bps"
    property string downloadAccessibleValue: "0 bps"

    implicitWidth: 320
    implicitHeight: 84
    radius: AppTheme.light.cardRadius
    color: Qt.rgba(1, 1, 1, 0.85)
    border.color: Qt.rgba(0.08, 0.72, 0.65, 0.12)

    component SpeedColumn: Item {
        id: column
        property string icon: ""
        property string label: ""
        property string value: ""
        property string accessibleValue: ""

        Accessible.role: Accessible.StaticText
        Accessible.name: column.label
        Accessible.description: column.accessibleValue

        ColumnLayout {
            anchors.centerIn: parent
            spacing: 4
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 6
                LineIcon {
                    name: column.icon
                    size: 16
                    color: AppTheme.light.accent
                    Accessible.ignored: true
                }
                Text {
                    text: column.label
                    font.pixelSize: 13
                    color: "#6B7280"
                    Accessible.ignored: true
                }
            }
            Text {
                objectName: column.objectName + ".value"
                Layout.alignment: Qt.AlignHCenter
                text: column.value
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: "#1A1A1A"
                Accessible.ignored: true
            }
        }
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 0

        SpeedColumn {
            objectName: "vpn.speed.upload"
            Layout.fillWidth: true
            Layout.fillHeight: true
            icon: "arrowUp"
            label: root.uploadLabel
            value: root.uploadText
            accessibleValue: root.uploadAccessibleValue
        }
        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            color: "#E5E7EB"
        }
        SpeedColumn {
            objectName: "vpn.speed.download"
            Layout.fillWidth: true
            Layout.fillHeight: true
            icon: "arrowDown"
            label: root.downloadLabel
            value: root.downloadText
            accessibleValue: root.downloadAccessibleValue
        }
    }
}
