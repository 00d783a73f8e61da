import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// ZorvControlCenterGuidePrompt: the dashboard's one-time invitation to the Control Center
// guide. The dashboard tells whether shortcuts are supported for a signed-in account that is
// not blocked (`eligible`); the prompt hides itself once the guide was seen or dismissed.
Rectangle {
    id: prompt
    objectName: "controlCenterPrompt"
    property bool eligible: false
    property var textLocale: Qt.locale()

    visible: promptController.shown
    implicitHeight: visible ? column.implicitHeight + 28 : 0
    radius: AppTheme.light.cardRadius
    color: AppTheme.light.cardBackground
    border.color: "#E5E7EB"

    ControlCenterGuidePromptController {
        id: promptController
        eligible: prompt.eligible
    }
    Component.onCompleted: promptController.start()

    ColumnLayout {
        id: column
        x: 14
        y: 14
        width: parent.width - 28
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            LineIcon {
                name: "apps"
                size: 24
                color: AppTheme.light.accent
            }
            Label {
                Layout.fillWidth: true
                text: S.of(prompt.textLocale, "control_center_prompt_title")
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: "#1A1A1A"
                wrapMode: Text.WordWrap
            }
        }
        Label {
            Layout.fillWidth: true
            text: S.of(prompt.textLocale, "control_center_prompt_body")
            font.pixelSize: 13
            color: "#4B5563"
            wrapMode: Text.WordWrap
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            Button {
                objectName: "controlCenterPrompt.skip"
                flat: true
                text: S.of(prompt.textLocale, "control_center_prompt_skip")
                onClicked: promptController.skip()
            }
            Button {
                objectName: "controlCenterPrompt.view"
                text: S.of(prompt.textLocale, "control_center_prompt_view")
                onClicked: promptController.view()
            }
        }
    }
}
