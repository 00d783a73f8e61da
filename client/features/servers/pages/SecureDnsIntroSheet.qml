import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// showSecureDnsIntro: a modal bottom sheet with a drag handle explaining Secure DNS for the
// region of the cached decision (china, else global).
Drawer {
    id: sheet
    objectName: "secure_dns_intro"

    property bool china: false
    property var textLocale: Qt.locale()

    edge: Qt.BottomEdge
    modal: true
    width: parent ? parent.width : 400
    height: Math.min(content.implicitHeight + 48, parent ? parent.height * 0.9 : 600)

    background: Rectangle {
        color: "#FFFFFF"
        radius: 20
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 20; color: "#FFFFFF" }
    }

    readonly property var rows: china
        ? [["check", "secure_dns_intro_china_dns"], ["check", "secure_dns_intro_traffic"],
           ["info", "secure_dns_intro_china_scope"], ["info", "secure_dns_intro_status_bar"],
           ["info", "secure_dns_intro_one_vpn"]]
        : [["check", "secure_dns_intro_global_dns"], ["check", "secure_dns_intro_traffic"],
           ["info", "secure_dns_intro_status_bar"], ["info", "secure_dns_intro_one_vpn"]]

    ColumnLayout {
        id: content
        x: 24
        y: 12
        width: sheet.width - 48
        spacing: 14

        Rectangle {
            objectName: "secure_dns_intro.handle"
            Layout.alignment: Qt.AlignHCenter
            width: 40
            height: 4
            radius: 2
            color: "#D1D5DB"
        }
        Label {
            objectName: "secure_dns_intro_title"
            Layout.fillWidth: true
            text: S.of(sheet.textLocale, "secure_dns_intro_title")
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: "#1A1A1A"
            wrapMode: Text.WordWrap
        }
        Repeater {
            model: sheet.rows
            RowLayout {
                required property var modelData
                objectName: modelData[1]
                Layout.fillWidth: true
                spacing: 12
                Image {
                    Layout.alignment: Qt.AlignTop
                    source: AppState.assetUrl("assets/ui/" + parent.modelData[0] + ".svg")
                    sourceSize: Qt.size(20, 20)
                }
                Label {
                    Layout.fillWidth: true
                    text: S.of(sheet.textLocale, parent.modelData[1])
                    font.pixelSize: 14
                    color: "#374151"
                    wrapMode: Text.WordWrap
                }
            }
        }
        ThemedButton {
            objectName: "secure_dns_intro_ok"
            Layout.fillWidth: true
            Layout.topMargin: 6
            text: S.of(sheet.textLocale, "secure_dns_intro_ok")
            onClicked: sheet.close()
        }
    }
}
