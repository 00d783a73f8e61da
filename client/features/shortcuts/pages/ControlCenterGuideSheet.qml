import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The Control Center guide (showZorvControlCenterGuideSheet), shown as a dialog route: the
// steps, the control pictures and the error-notification card. "Open Shortcut Settings"
// (only when the opener gave that action) closes it with the answer true; "Done" closes it
// without an answer.
Drawer {
    id: sheet
    objectName: "controlCenterGuide.sheet"

    property bool showsOpenShortcuts: false
    property var answerValue: undefined
    readonly property var textLocale: AppState.locale

    function answer(value) {
        sheet.answerValue = value
        sheet.close()
    }

    edge: Qt.BottomEdge
    modal: true
    width: parent ? parent.width : 400
    height: parent ? Math.max(parent.height * 0.55, Math.min(parent.height * 0.82, parent.height * 0.94)) : 600

    background: Rectangle {
        color: "#FFFFFF"
        radius: 20
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 20; color: "#FFFFFF" }
    }

    component StepBadge: Rectangle {
        property int number: 1
        width: 26
        height: 26
        radius: 13
        color: AppTheme.light.accent
        Label {
            anchors.centerIn: parent
            text: parent.number
            color: "#FFFFFF"
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
    }
    component Step: RowLayout {
        id: step
        property int number: 1
        property string titleKey: ""
        property string bodyKey: ""
        default property alias extra: extraColumn.data
        Layout.fillWidth: true
        spacing: 12
        StepBadge {
            Layout.alignment: Qt.AlignTop
            number: step.number
        }
        ColumnLayout {
            id: extraColumn
            Layout.fillWidth: true
            spacing: 6
            Label {
                objectName: "controlCenterGuide.step" + step.number + ".title"
                Layout.fillWidth: true
                text: S.of(sheet.textLocale, step.titleKey)
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: "#1A1A1A"
                wrapMode: Text.WordWrap
            }
            Label {
                visible: step.bodyKey !== ""
                Layout.fillWidth: true
                text: step.bodyKey === "" ? "" : S.of(sheet.textLocale, step.bodyKey)
                font.pixelSize: 13
                lineHeight: 1.2
                color: "#4B5563"
                wrapMode: Text.WordWrap
            }
        }
    }
    component ControlRow: RowLayout {
        id: controlRow
        property string picture: ""
        property string text: ""
        Layout.fillWidth: true
        spacing: 10
        Image {
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            source: AppState.assetUrl(controlRow.picture)
            sourceSize: Qt.size(44, 44)
        }
        Label {
            Layout.fillWidth: true
            text: controlRow.text
            font.pixelSize: 13
            color: "#374151"
            wrapMode: Text.WordWrap
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: content.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            x: 24
            y: 12
            width: sheet.width - 48
            spacing: 14

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 40
                height: 4
                radius: 2
                color: "#D1D5DB"
            }
            Image {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 56
                Layout.preferredHeight: 56
                source: AppState.assetUrl("assets/icon/app_icon.png")
                sourceSize: Qt.size(56, 56)
            }
            Label {
                objectName: "controlCenterGuide.title"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: S.of(sheet.textLocale, "control_center_guide_title")
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: "#1A1A1A"
                wrapMode: Text.WordWrap
            }
            Label {
                Layout.fillWidth: true
                text: S.of(sheet.textLocale, "control_center_guide_intro")
                font.pixelSize: 14
                color: "#374151"
                wrapMode: Text.WordWrap
            }

            // The error-notification card.
            Rectangle {
                objectName: "controlCenterGuide.notification"
                Layout.fillWidth: true
                implicitHeight: card.implicitHeight + 28
                radius: AppTheme.light.cardRadius
                color: "#F3F4F6"
                ControlCenterGuideCardController { id: cardController }
                Component.onCompleted: cardController.start()
                ColumnLayout {
                    id: card
                    x: 14
                    y: 14
                    width: parent.width - 28
                    spacing: 8
                    Label {
                        Layout.fillWidth: true
                        text: S.of(sheet.textLocale, "control_center_guide_notification_title")
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: "#1A1A1A"
                        wrapMode: Text.WordWrap
                    }
                    Label {
                        Layout.fillWidth: true
                        text: S.of(sheet.textLocale, "control_center_guide_notification_body")
                        font.pixelSize: 13
                        color: "#4B5563"
                        wrapMode: Text.WordWrap
                    }
                    BusyIndicator {
                        objectName: "controlCenterGuide.notification.progress"
                        visible: cardController.action === "none" || cardController.requestInFlight
                        running: visible
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                    }
                    Label {
                        objectName: "controlCenterGuide.notification.unavailable"
                        visible: cardController.action === "unavailable" && !cardController.requestInFlight
                        Layout.fillWidth: true
                        text: S.of(sheet.textLocale, "control_center_guide_notification_unavailable")
                        font.pixelSize: 13
                        color: "#6B7280"
                        wrapMode: Text.WordWrap
                    }
                    Button {
                        objectName: "controlCenterGuide.notification.button"
                        visible: !cardController.requestInFlight
                                 && (cardController.action === "enable"
                                     || cardController.action === "enabled"
                                     || cardController.action === "openSettings")
                        enabled: cardController.action !== "enabled"
                        icon.source: AppState.assetUrl(cardController.action === "enabled"
                                                       ? "assets/ui/check.svg" : "assets/ui/info.svg")
                        text: cardController.action === "enable"
                              ? S.of(sheet.textLocale, "control_center_guide_notification_enable")
                              : cardController.action === "enabled"
                                ? S.of(sheet.textLocale, "control_center_guide_notification_enabled")
                                : S.of(sheet.textLocale, "control_center_guide_notification_open_settings")
                        onClicked: cardController.press()
                    }
                }
            }

            Step {
                number: 1
                titleKey: "control_center_guide_step1_title"
                bodyKey: "control_center_guide_step1_body"
            }
            Step {
                number: 2
                titleKey: "control_center_guide_step2_title"
                bodyKey: "control_center_guide_step2_body"
            }
            Step {
                number: 3
                titleKey: "control_center_guide_step3_title"
                ControlRow {
                    picture: "assets/icon/zorv_control_main.svg"
                    text: S.of(sheet.textLocale, "control_center_guide_step3_main_body")
                }
                Repeater {
                    model: [1, 2, 3]
                    ControlRow {
                        required property int modelData
                        picture: "assets/icon/zorv_control_shortcut_" + modelData + ".svg"
                        text: S.of(sheet.textLocale, "control_center_guide_step3_shortcut_body")
                              .replace(/\{number\}/g, String(modelData))
                    }
                }
            }

            ThemedButton {
                objectName: "controlCenterGuide.openShortcuts"
                visible: sheet.showsOpenShortcuts
                Layout.fillWidth: true
                Layout.topMargin: 6
                text: S.of(sheet.textLocale, "control_center_guide_open_shortcuts")
                onClicked: sheet.answer(true)
            }
            Button {
                objectName: "controlCenterGuide.close"
                Layout.fillWidth: true
                flat: true
                text: S.of(sheet.textLocale, "control_center_guide_close")
                onClicked: sheet.close()
            }
        }
    }
}
