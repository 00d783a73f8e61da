import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The power button: the round button, the title and subtitle of the session's
// state, in macOS proxy mode the failure code line and the cleanup row, and under Windows the
// card of a failed shutdown and the error-details button. Everything it shows
// comes from VpnButtonController, derived from the session controller's status.
Control {
    id: root
    objectName: "vpn.button"
    padding: 0
    implicitWidth: Math.max(column.implicitWidth, 260)
    implicitHeight: column.implicitHeight

    readonly property color teal: AppTheme.light.accent
    readonly property string title: S.of(root.locale, controller.titleKey)
    readonly property string subtitle: S.of(root.locale, controller.subtitleKey)

    VpnButtonController { id: controller }
    Component.onCompleted: controller.start()

    contentItem: ColumnLayout {
        id: column
        spacing: 14

        // Windows: the VPN could not finish closing; the user retries the shutdown here.
        Rectangle {
            id: shutdownCard
            objectName: "vpn.windowsShutdownFailure"
            visible: controller.shutdownFailureShown
            Layout.fillWidth: true
            Layout.maximumWidth: 360
            Layout.alignment: Qt.AlignHCenter
            implicitHeight: shutdownRows.implicitHeight + 28
            radius: 12
            color: "#FEF2F2"
            border.color: "#FCA5A5"
            border.width: 1
            Accessible.role: Accessible.AlertMessage
            Accessible.name: shutdownText.text

            ColumnLayout {
                id: shutdownRows
                anchors.fill: parent
                anchors.margins: 14
                spacing: 12
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 10
                    LineIcon {
                        Layout.alignment: Qt.AlignTop
                        name: "warning"
                        size: 20
                        color: "#DC2626"
                        Accessible.ignored: true
                    }
                    Text {
                        id: shutdownText
                        objectName: "vpn.windowsShutdownFailure.text"
                        Layout.fillWidth: true
                        text: S.of(root.locale, "windows_shutdown_failed")
                        wrapMode: Text.WordWrap
                        font.pixelSize: 13
                        color: "#DC2626"
                        Accessible.ignored: true
                    }
                }
                Button {
                    objectName: "vpn.windowsShutdownRetry"
                    Layout.alignment: Qt.AlignHCenter
                    text: S.of(root.locale, "windows_shutdown_retry")
                    enabled: controller.shutdownRetryEnabled
                    onClicked: controller.retryWindowsShutdown()
                }
            }
        }

        AbstractButton {
            id: power
            objectName: "vpn.powerButton"
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 196
            implicitHeight: 196
            // While taps are ignored it takes no pointer events and offers no action.
            enabled: !controller.tapsIgnored
            focusPolicy: Qt.StrongFocus
            onClicked: controller.tap()

            // The state's name ("disconnected", "connecting", "connected", "disconnecting",
            // "error"): the accessibility value, carried as the description as the speed
            // columns carry theirs. The subtitle, the hint, is the node that follows.
            readonly property string stateName: controller.stateName
            readonly property string accessibleValue: stateName
            Accessible.role: Accessible.Button
            Accessible.name: root.title
            Accessible.description: power.accessibleValue

            property real glow: 0
            scale: controller.connected ? 1.0 : 0.98
            Behavior on scale { NumberAnimation { duration: 220; easing.type: Easing.OutBack } }

            // The pulsing glow while connected (1800 ms each way, ease in-out).
            SequentialAnimation {
                id: glowAnimation
                running: controller.connected
                loops: Animation.Infinite
                NumberAnimation { target: power; property: "glow"; from: 0; to: 1; duration: 1800; easing.type: Easing.InOutQuad }
                NumberAnimation { target: power; property: "glow"; from: 1; to: 0; duration: 1800; easing.type: Easing.InOutQuad }
                onRunningChanged: if (!running) power.glow = 0
            }

            background: Item {
                Accessible.ignored: true
                // The glow.
                Rectangle {
                    anchors.centerIn: parent
                    width: parent.width + 24 + 16 * power.glow
                    height: width
                    radius: width / 2
                    color: root.teal
                    opacity: controller.connected ? 0.10 + 0.18 * power.glow : 0
                }
                // The disc: a teal gradient with a white rim when connected or busy, else grey.
                Rectangle {
                    id: disc
                    anchors.fill: parent
                    radius: width / 2
                    border.width: (controller.connected || controller.busy) ? 4 : 0
                    border.color: "white"
                    gradient: Gradient {
                        GradientStop { position: 0.0; color: (controller.connected || controller.busy) ? "#2DD4BF" : "#D1D5DB" }
                        GradientStop { position: 1.0; color: (controller.connected || controller.busy) ? "#0F766E" : "#9CA3AF" }
                    }
                }
                // The three-quarter arc ring while busy, turning once per 1.5 s.
                Canvas {
                    id: arc
                    objectName: "vpn.powerButton.arc"
                    anchors.fill: parent
                    anchors.margins: -10
                    visible: controller.busy
                    onVisibleChanged: if (visible) requestPaint()
                    onPaint: {
                        const ctx = getContext("2d")
                        ctx.reset()
                        const r = width / 2 - 3
                        const gradient = ctx.createConicalGradient(width / 2, height / 2, 0)
                        gradient.addColorStop(0.0, Qt.rgba(root.teal.r, root.teal.g, root.teal.b, 1))
                        gradient.addColorStop(0.75, Qt.rgba(root.teal.r, root.teal.g, root.teal.b, 0))
                        gradient.addColorStop(1.0, Qt.rgba(root.teal.r, root.teal.g, root.teal.b, 0))
                        ctx.strokeStyle = gradient
                        ctx.lineWidth = 3
                        ctx.lineCap = "round"
                        ctx.beginPath()
                        ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5)
                        ctx.stroke()
                    }
                    RotationAnimation on rotation {
                        id: spin
                        running: controller.busy
                        loops: Animation.Infinite
                        from: 0
                        to: 360
                        duration: 1500
                        onRunningChanged: if (!running) arc.rotation = 0
                    }
                }
            }

            contentItem: Item {
                Accessible.ignored: true
                // Shield in a connected Secure DNS session, otherwise the power symbol.
                Canvas {
                    anchors.centerIn: parent
                    width: 72
                    height: 72
                    property bool shield: controller.secureDnsIcon
                    property bool lit: controller.connected || controller.busy
                    onShieldChanged: requestPaint()
                    onLitChanged: requestPaint()
                    onPaint: {
                        const ctx = getContext("2d")
                        ctx.reset()
                        ctx.strokeStyle = lit ? "white" : "#4B5563"
                        ctx.lineWidth = 6
                        ctx.lineCap = "round"
                        ctx.beginPath()
                        if (shield) {
                            ctx.moveTo(36, 6); ctx.lineTo(62, 16); ctx.lineTo(60, 40)
                            ctx.quadraticCurveTo(56, 58, 36, 68)
                            ctx.quadraticCurveTo(16, 58, 12, 40)
                            ctx.lineTo(10, 16); ctx.closePath()
                        } else {
                            ctx.arc(36, 40, 24, -Math.PI * 0.3, Math.PI * 1.3, false)
                            ctx.moveTo(36, 6); ctx.lineTo(36, 34)
                        }
                        ctx.stroke()
                    }
                }
            }
        }

        Label {
            objectName: "vpn.status"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: root.title
            color: controller.titleColor
            font.pixelSize: 22
            font.bold: true
            Accessible.role: Accessible.StaticText
            Accessible.name: root.title
            Accessible.description: controller.stateName
        }

        Label {
            objectName: "vpn.subtitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: root.subtitle
            color: "#6B7280"
            font.pixelSize: 14
        }

        Label {
            objectName: "vpn.macProxyFailureCode"
            Layout.fillWidth: true
            visible: controller.failureCode !== ""
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WrapAnywhere
            text: S.fill(root.locale, "mac_proxy_error_code", "code", controller.failureCode)
            color: "#6B7280"
            font.pixelSize: 12
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            visible: controller.cleanupRow
            spacing: 12
            Button {
                objectName: "vpn.macProxyRetryCleanup"
                text: S.of(root.locale, "mac_proxy_retry_cleanup")
                enabled: controller.retryEnabled
                onClicked: controller.retryCleanup()
            }
            Button {
                objectName: "vpn.macProxyQuitAnyway"
                visible: controller.quitAnywayShown
                text: S.of(root.locale, "mac_proxy_quit_anyway")
                onClicked: controller.quitAnyway()
            }
        }

        // Windows: the reason of the failure and how to resolve it.
        Button {
            objectName: "vpn.windowsErrorDetails"
            Layout.alignment: Qt.AlignHCenter
            visible: controller.errorDetailsShown
            enabled: controller.errorDetailsEnabled
            text: S.of(root.locale, "windows_error_details")
            onClicked: controller.showErrorDetails()
        }
    }
}
