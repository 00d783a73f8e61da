import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The diagnostics screen: the recorder's state, the consent to record, marking the moment of a
// problem, extending or stopping the recording, saving the encrypted report and clearing the
// records. Pushed over any screen (AppState.pushPage); the controller does the work.
SubPage {
    id: page
    objectName: "diagnostics.page"
    titleText: S.of(page.locale, "diag_title")

    DiagnosticsPageController {
        id: controller
        locale: page.locale
    }
    Component.onCompleted: controller.start()

    // A full-width button with a line icon: filled when emphasised, outlined otherwise.
    component ActionButton: Button {
        id: button
        property string iconName: ""
        property bool emphasised: false
        readonly property color tint: emphasised ? AppTheme.light.buttonForeground
                                                 : AppTheme.light.accent

        Layout.fillWidth: true
        implicitHeight: Math.max(AppTheme.light.buttonMinHeight, label.implicitHeight + 24)
        opacity: enabled ? 1.0 : 0.4
        Accessible.name: button.text

        contentItem: Item {
            implicitHeight: row.implicitHeight
            RowLayout {
                id: row
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width)
                spacing: 8
                LineIcon {
                    visible: button.iconName !== ""
                    name: button.iconName
                    size: 20
                    color: button.tint
                    fill: button.iconName === "play" ? button.tint : "transparent"
                }
                Label {
                    id: label
                    Layout.fillWidth: true
                    text: button.text
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: button.tint
                }
            }
        }
        background: Rectangle {
            radius: AppTheme.light.buttonRadius
            color: button.emphasised
                   ? (button.down ? Qt.darker(AppTheme.light.buttonBackground, 1.15)
                                  : AppTheme.light.buttonBackground)
                   : (button.down ? "#1414B8A6" : "transparent")
            border.width: button.emphasised ? 0 : 1
            border.color: AppTheme.light.accent
        }
    }

    // A notice under the status: coloured text on a tinted box.
    component Notice: Rectangle {
        id: notice
        property alias text: noticeLabel.text
        property color tint: "#B45309"
        Layout.fillWidth: true
        implicitHeight: noticeLabel.implicitHeight + 20
        radius: 10
        color: Qt.rgba(notice.tint.r, notice.tint.g, notice.tint.b, 0.10)
        Label {
            id: noticeLabel
            anchors.fill: parent
            anchors.margins: 10
            wrapMode: Text.WordWrap
            font.pixelSize: 13
            color: notice.tint
        }
    }

    Flickable {
        id: scroller
        objectName: "diagnostics.list"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 20
            y: 16
            width: scroller.width - 40
            spacing: 14

            Label {
                objectName: "diagnostics.intro"
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: S.of(page.locale, "diag_intro")
                font.pixelSize: 15
                color: "#374151"
            }

            ProgressBar {
                objectName: "diagnostics.progress"
                Layout.fillWidth: true
                visible: controller.showProgress
                indeterminate: true
            }

            // The status row.
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: statusRow.implicitHeight + 28
                radius: AppTheme.light.cardRadius
                color: AppTheme.light.cardBackground
                RowLayout {
                    id: statusRow
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 14
                    LineIcon {
                        objectName: controller.recordingDot ? "diagnostics.recordingIcon"
                                                            : "diagnostics.pausedIcon"
                        Layout.alignment: Qt.AlignTop
                        name: controller.recordingDot ? "dot" : "pause"
                        size: 24
                        color: controller.recordingDot ? "#E53935" : "#6B7280"
                        fill: controller.recordingDot ? "#E53935" : "transparent"
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Label {
                            objectName: "diagnostics.status"
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: controller.statusTitle
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                            color: "#1A1A1A"
                        }
                        Label {
                            objectName: "diagnostics.statusDetail"
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: controller.statusDetail
                            font.pixelSize: 13
                            color: "#6B7280"
                        }
                    }
                }
            }

            Label {
                objectName: "diagnostics.capacity"
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: controller.capacityText
                font.pixelSize: 13
                color: "#4B5563"
            }

            Notice {
                objectName: "diagnostics.dropped"
                visible: controller.showDropped
                text: controller.droppedText
            }
            Notice {
                objectName: "diagnostics.unavailable"
                visible: controller.showUnavailable
                text: S.of(page.locale, "diag_unavailable")
                tint: "#C62828"
            }
            Notice {
                objectName: "diagnostics.cleanupPending"
                visible: controller.showCleanupPending
                text: S.of(page.locale, "diag_cleanup_pending")
            }

            // Recording controls.
            ActionButton {
                objectName: "diagnostics.mark"
                visible: controller.recordingControls
                emphasised: true
                iconName: "flag"
                text: S.of(page.locale, "diag_mark")
                enabled: controller.controlsEnabled
                onClicked: controller.mark()
            }
            ActionButton {
                objectName: "diagnostics.extend"
                visible: controller.recordingControls
                text: S.of(page.locale, "diag_extend")
                enabled: controller.controlsEnabled
                onClicked: controller.extend()
            }
            ActionButton {
                objectName: "diagnostics.stop"
                visible: controller.recordingControls
                text: S.of(page.locale, "diag_stop")
                enabled: controller.controlsEnabled
                onClicked: controller.stop()
            }
            ActionButton {
                objectName: "diagnostics.enable"
                visible: !controller.recordingControls
                emphasised: true
                iconName: "play"
                text: S.of(page.locale, "diag_enable")
                enabled: controller.enableEnabled
                onClicked: controller.enable()
            }

            ActionButton {
                objectName: "diagnostics.report"
                iconName: controller.reportIcon
                text: controller.reportText
                enabled: controller.reportEnabled
                onClicked: controller.report()
            }

            Button {
                id: clearButton
                objectName: "diagnostics.clear"
                Layout.alignment: Qt.AlignHCenter
                flat: true
                text: S.of(page.locale, "diag_clear")
                enabled: controller.controlsEnabled
                opacity: enabled ? 1.0 : 0.4
                onClicked: controller.clear()
                contentItem: Label {
                    text: clearButton.text
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: AppTheme.light.accent
                    horizontalAlignment: Text.AlignHCenter
                }
            }

            Label {
                objectName: "diagnostics.supportHint"
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: S.of(page.locale, "diag_support_hint")
                font.pixelSize: 13
                color: "#6B7280"
            }
        }
    }
}
