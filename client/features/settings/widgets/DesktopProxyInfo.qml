import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// How other applications can use the loopback listeners of proxy mode: a card at most 560 wide,
// aligned left. Under Full VPN it only says that nothing needs setting up; in proxy mode it shows
// the address and both ports with copy buttons and a status pill that reads "Ready" while the
// VPN is connected. While the mode is still being read the card takes no space.
Item {
    id: root
    objectName: "localProxy.card"

    readonly property var language: root.Window.window ? root.Window.window.locale : Qt.locale()

    visible: controller.shown
    implicitHeight: controller.shown ? card.implicitHeight : 0
    implicitWidth: 560

    DesktopProxyInfoController { id: controller }
    Component.onCompleted: controller.start()

    Rectangle {
        id: card
        anchors.left: parent.left
        width: Math.min(root.width, 560)
        implicitHeight: content.implicitHeight + 32
        height: implicitHeight
        radius: AppTheme.light.cardRadius
        color: AppTheme.light.cardBackground

        ColumnLayout {
            id: content
            x: 16
            y: 16
            width: card.width - 32
            spacing: 12

            // The heading: icon and title, then the pill; both wrap onto two lines when short.
            Flow {
                Layout.fillWidth: true
                spacing: 8
                RowLayout {
                    spacing: 8
                    width: Math.min(implicitWidth, content.width)
                    LineIcon {
                        name: "apps"
                        size: 20
                        color: "#1A1A1A"
                    }
                    Label {
                        objectName: "localProxy.title"
                        Layout.maximumWidth: content.width - 28
                        text: S.of(root.language, "local_proxy_title")
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: "#1A1A1A"
                        wrapMode: Text.WordWrap
                    }
                }
                Rectangle {
                    id: pill
                    objectName: "localProxy.status"
                    readonly property string text: S.of(root.language, controller.statusKey)
                    readonly property color tint: controller.statusColour
                    visible: controller.showStatus
                    implicitWidth: pillRow.implicitWidth + 20
                    implicitHeight: pillRow.implicitHeight + 8
                    width: implicitWidth
                    height: implicitHeight
                    radius: height / 2
                    color: Qt.rgba(pill.tint.r, pill.tint.g, pill.tint.b, 0.12)
                    Row {
                        id: pillRow
                        anchors.centerIn: parent
                        spacing: 6
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 6
                            height: 6
                            radius: 3
                            color: pill.tint
                        }
                        Label {
                            text: pill.text
                            font.pixelSize: 12
                            font.weight: Font.DemiBold
                            color: pill.tint
                        }
                    }
                }
            }

            Label {
                objectName: "localProxy.tunCovered"
                visible: controller.tun
                Layout.fillWidth: true
                text: S.of(root.language, "local_proxy_tun_covered")
                wrapMode: Text.WordWrap
                font.pixelSize: 14
                color: "#4B5563"
            }

            Label {
                objectName: "localProxy.description"
                visible: !controller.tun
                Layout.fillWidth: true
                text: S.of(root.language, "local_proxy_description")
                wrapMode: Text.WordWrap
                font.pixelSize: 14
                lineHeight: 1.2
                color: "#4B5563"
            }

            Rectangle {
                objectName: "localProxy.box"
                visible: !controller.tun
                Layout.fillWidth: true
                implicitHeight: rows.implicitHeight + 8
                radius: 12
                color: "#ECF0F3"
                ColumnLayout {
                    id: rows
                    x: 14
                    y: 4
                    width: parent.width - 20
                    spacing: 0
                    DesktopProxyCopyRow {
                        objectName: "localProxy.address"
                        Layout.fillWidth: true
                        label: S.of(root.language, "local_proxy_address")
                        value: controller.address
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#D8DEE4" }
                    DesktopProxyCopyRow {
                        objectName: "localProxy.http"
                        Layout.fillWidth: true
                        label: controller.portLabel(root.language, "HTTP")
                        value: controller.httpPort
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#D8DEE4" }
                    DesktopProxyCopyRow {
                        objectName: "localProxy.socks"
                        Layout.fillWidth: true
                        label: controller.portLabel(root.language, "SOCKS5")
                        value: controller.socksPort
                    }
                }
            }

            RowLayout {
                visible: !controller.tun
                Layout.fillWidth: true
                spacing: 8
                LineIcon {
                    Layout.alignment: Qt.AlignTop
                    name: "info"
                    size: 16
                    color: "#6B7280"
                }
                Label {
                    objectName: "localProxy.tunAlternative"
                    Layout.fillWidth: true
                    text: S.of(root.language, "local_proxy_tun_alternative")
                    wrapMode: Text.WordWrap
                    font.pixelSize: 12
                    color: "#6B7280"
                }
            }
        }
    }
}
