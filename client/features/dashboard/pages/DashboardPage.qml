import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import Zorv

// The dashboard, the first tab of the home shell: brand header, power button, the node a
// connect would use, the Secure DNS card during a Secure DNS session, the live speeds, the
// Control Center guide prompt (never under the macOS identity) and the blocked banner. Every
// element follows the providers the controller watches; the page keeps no state of its own.
Page {
    id: page
    objectName: "dashboard.page"

    // Room the floating tab bar takes at the bottom.
    readonly property real bottomBarRoom: 88
    // Space above the content when there is room for it; a tight window gives up some of it
    // (down to the minimum) before anything slides under the tab bar, above which the content
    // keeps a small gap.
    readonly property real topRoom: 24
    readonly property real minimumTopRoom: 8
    readonly property real gapAboveBar: 8

    DashboardController { id: controller }
    Component.onCompleted: controller.start()

    readonly property string selectedServerText: controller.labelName.length > 0
                                                 ? controller.labelName
                                                 : S.of(page.locale, controller.labelTextKey)

    background: Rectangle {
        color: AppTheme.light.pageBackground

        // A light radial glow behind the content. A shape is drawn straight into the frame; a
        // canvas would keep a window-sized picture of it.
        Shape {
            id: glow
            anchors.fill: parent
            readonly property real cx: width / 2
            readonly property real cy: height * 0.32
            ShapePath {
                strokeWidth: -1
                fillGradient: RadialGradient {
                    centerX: glow.cx
                    centerY: glow.cy
                    centerRadius: Math.max(glow.width, glow.height) * 0.75
                    focalX: glow.cx
                    focalY: glow.cy
                    focalRadius: 0
                    GradientStop { position: 0.0; color: "#FFFFFF" }
                    GradientStop { position: 0.55; color: "#F1F6F7" }
                    GradientStop { position: 1.0; color: "#ECF0F3" }
                }
                startX: 0; startY: 0
                PathLine { x: glow.width; y: 0 }
                PathLine { x: glow.width; y: glow.height }
                PathLine { x: 0; y: glow.height }
                PathLine { x: 0; y: 0 }
            }
        }

        // _SubtleParticlesPainter: 18 faint teal dots, the same pattern on every paint.
        SubtleParticles {
            id: particles
            objectName: "dashboard.particles"
            anchors.fill: parent
            color: AppTheme.light.accent

            Repeater {
                model: particles.dots
                Rectangle {
                    required property var modelData
                    x: modelData.x * particles.width - modelData.radius
                    y: modelData.y * particles.height - modelData.radius
                    width: modelData.radius * 2
                    height: modelData.radius * 2
                    radius: modelData.radius
                    antialiasing: true
                    color: Qt.rgba(particles.color.r, particles.color.g, particles.color.b,
                                   modelData.opacity)
                }
            }
        }

        // The faint teal band along the bottom.
        Rectangle {
            objectName: "dashboard.bottomBand"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 220
            gradient: Gradient {
                GradientStop { position: 0.0; color: Qt.rgba(0.08, 0.72, 0.65, 0.0) }
                GradientStop { position: 1.0; color: Qt.rgba(0.08, 0.72, 0.65, 0.10) }
            }
        }
    }

    Flickable {
        id: flick
        objectName: "dashboard.scroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(column.y + column.height + page.bottomBarRoom, height)
        clip: true
        ScrollBar.vertical: ScrollBar {}

        // The content, centred in the space above the tab bar. Its own height only: spacer
        // items would add their spacing even when squeezed to nothing, and push the last
        // element (the account banner) under the bar.
        ColumnLayout {
            id: column
            readonly property real room: flick.height - page.bottomBarRoom
            readonly property real slack: room - height
            width: Math.min(flick.width - 40, 440)
            x: (flick.width - width) / 2
            y: Math.max(page.minimumTopRoom,
                        Math.min(page.topRoom + (slack - page.topRoom) / 2,
                                 slack - page.gapAboveBar))
            height: implicitHeight
            spacing: 16

            // _BrandHeader
            ColumnLayout {
                objectName: "dashboard.brandHeader"
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                AppIcon {
                    objectName: "dashboard.appIcon"
                    Layout.alignment: Qt.AlignHCenter
                    size: 46
                }
                Text {
                    objectName: "dashboard.brandName"
                    Layout.alignment: Qt.AlignHCenter
                    text: "ZORV VPN"
                    font.pixelSize: 18
                    font.bold: true
                    font.letterSpacing: 4
                    color: "#1A1A1A"
                }
            }

            VpnButton {
                Layout.alignment: Qt.AlignHCenter
            }

            // _SelectedServerLabel
            AbstractButton {
                id: selectedServer
                objectName: "vpn.selectedServer"
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: column.width
                padding: 8
                text: page.selectedServerText
                // The label text, or "" when there is none.
                readonly property string accessibleValue: controller.labelHasText ? page.selectedServerText : ""
                Accessible.role: Accessible.Button
                Accessible.name: selectedServer.text
                Accessible.description: selectedServer.accessibleValue
                onClicked: controller.showServers()
                hoverEnabled: true

                contentItem: RowLayout {
                    spacing: 8
                    LineIcon {
                        objectName: "vpn.selectedServer.shield"
                        visible: controller.labelSecureDns
                        name: "shield"
                        size: 20
                        color: AppTheme.light.accent
                        Accessible.ignored: true
                    }
                    FlagIcon {
                        objectName: "vpn.selectedServer.flag"
                        visible: !controller.labelSecureDns && controller.labelName.length > 0
                        serverName: controller.labelName
                        size: 20
                        Accessible.ignored: true
                    }
                    Text {
                        objectName: "vpn.selectedServer.text"
                        Layout.maximumWidth: column.width - 60
                        text: selectedServer.text
                        elide: Text.ElideRight
                        font.pixelSize: 15
                        font.weight: controller.labelHasText ? Font.DemiBold : Font.Normal
                        color: controller.labelHasText ? "#1A1A1A" : "#9CA3AF"
                        Accessible.ignored: true
                    }
                }
                background: Rectangle {
                    radius: height / 2
                    color: selectedServer.hovered ? Qt.rgba(0.08, 0.72, 0.65, 0.08) : "transparent"
                }
            }

            // _SecureDnsCard (key "secure_dns_card"): only during a Secure DNS session.
            Rectangle {
                objectName: "secure_dns_card"
                visible: controller.secureDnsCardVisible
                Layout.fillWidth: true
                implicitHeight: secureDnsRows.implicitHeight + 28
                radius: AppTheme.light.cardRadius
                color: AppTheme.light.cardBackground
                GridLayout {
                    id: secureDnsRows
                    anchors.fill: parent
                    anchors.margins: 14
                    columns: 2
                    columnSpacing: 12
                    rowSpacing: 8
                    Text { text: S.of(page.locale, "secure_dns_card_provider"); color: "#6B7280"; font.pixelSize: 13 }
                    Text {
                        objectName: "secure_dns_card.provider"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignRight
                        text: S.of(page.locale, controller.secureDnsProviderKey)
                        color: "#1A1A1A"
                        font.pixelSize: 13
                    }
                    Text { text: S.of(page.locale, "secure_dns_card_encryption"); color: "#6B7280"; font.pixelSize: 13 }
                    Text {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignRight
                        text: "DNS over HTTPS"
                        color: "#1A1A1A"
                        font.pixelSize: 13
                    }
                }
            }

            SpeedDisplay {
                objectName: "dashboard.speed"
                Layout.fillWidth: true
                uploadLabel: S.of(page.locale, "speed_upload")
                downloadLabel: S.of(page.locale, "speed_download")
                uploadText: controller.uploadText
                downloadText: controller.downloadText
                uploadAccessibleValue: controller.uploadAccessibleValue
                downloadAccessibleValue: controller.downloadAccessibleValue
            }

            // The Control Center guide prompt; shortcuts are never supported under the macOS
            // identity, so guidePromptVisible stays false and nothing is shown.
            ControlCenterGuidePrompt {
                Layout.fillWidth: true
                eligible: controller.guidePromptVisible
                textLocale: page.locale
            }

            // _BlockedBanner: a signed-in user who is blocked or in overage.
            AbstractButton {
                id: banner
                objectName: "dashboard.blockedBanner"
                visible: controller.bannerVisible
                enabled: controller.bannerTappable
                Layout.fillWidth: true
                padding: 14
                text: controller.bannerVisible ? S.of(page.locale, controller.bannerMessageKey) : ""
                readonly property bool amber: controller.bannerAmber
                readonly property color tone: amber ? "#B45309" : "#DC2626"
                Accessible.role: enabled ? Accessible.Button : Accessible.StaticText
                Accessible.name: banner.text
                onClicked: controller.openWebsite()

                contentItem: RowLayout {
                    spacing: 10
                    LineIcon {
                        name: "warning"
                        size: 20
                        color: banner.tone
                        Accessible.ignored: true
                    }
                    Text {
                        objectName: "dashboard.blockedBanner.text"
                        Layout.fillWidth: true
                        text: banner.text
                        wrapMode: Text.WordWrap
                        font.pixelSize: 13
                        color: banner.tone
                        Accessible.ignored: true
                    }
                }
                background: Rectangle {
                    radius: 12
                    color: banner.amber ? "#FFFBEB" : "#FEF2F2"
                    border.color: banner.amber ? "#FCD34D" : "#FCA5A5"
                    border.width: 1
                }
            }
        }
    }
}
