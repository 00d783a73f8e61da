import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// Advanced settings: network sharing (where the platform offers it), the local proxy card and
// the developer-mode entry, in that order with dividers between them.
SubPage {
    id: page
    objectName: "advancedSettings.page"
    titleText: S.of(page.locale, "advanced_settings")

    AdvancedSettingsController { id: controller }
    Component.onCompleted: controller.start()

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 24
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0

            SettingsRow {
                objectName: "advancedSettings.lan"
                Layout.fillWidth: true
                visible: controller.lanSharingSupported
                iconName: "devices"
                title: S.of(page.locale, "allow_lan_title")
                trailing: "chevron"
                onClicked: AppState.pushPage(AppState.typeComponent("AllowLanPage"))
            }
            Rectangle {
                visible: controller.lanSharingSupported
                Layout.fillWidth: true
                implicitHeight: 1
                color: "#D8DEE4"
            }

            DesktopProxyInfo {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: visible ? 12 : 0
                Layout.bottomMargin: visible ? 12 : 0
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: "#D8DEE4"
            }

            DeveloperModeEntry {
                Layout.fillWidth: true
            }
        }
    }
}
