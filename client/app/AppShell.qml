import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// Route "/home": the signed-in home. The three tab pages in an indexed stack (all built, each
// keeping its state; only the selected one shows), the floating bottom bar over them, and the
// application-wide reactions of the controller: the overage notice and the return to "/" when
// the account goes away (the Windows shutdown reaction does nothing under this identity).
Page {
    id: shell
    objectName: "shell.page"
    property string route: "/home"

    AppShellController {
        id: controller
        onOverageNoticeRequested: overageDialog.open()
    }
    Component.onCompleted: controller.start()

    // While the shell exists the native side may bring the anti-phishing page to the front.
    AntiPhishingOpenListener {}

    background: Rectangle { color: AppTheme.light.pageBackground }

    StackLayout {
        id: pages
        objectName: "shell.pages"
        anchors.fill: parent
        currentIndex: controller.currentTab

        DashboardPage {}
        ServerListPage {}
        SettingsPage {}
    }

    // _FloatingBottomNavBar
    Rectangle {
        id: bar
        objectName: "shell.bottomBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        // No bottom safe-area inset on the desktop: 16 points.
        anchors.bottomMargin: 16
        height: 72
        radius: height / 2
        color: Qt.rgba(1, 1, 1, 0.9)
        border.width: 1
        border.color: Qt.rgba(0.08, 0.72, 0.65, 0.15)

        // A soft shadow under the bar.
        Rectangle {
            z: -1
            anchors.fill: parent
            anchors.topMargin: 4
            anchors.bottomMargin: -4
            radius: parent.radius
            color: Qt.rgba(0, 0, 0, 0.06)
        }

        RowLayout {
            anchors.fill: parent
            anchors.margins: 8
            spacing: 4

            Repeater {
                model: [
                    { key: "tab_dashboard", id: "nav.home", icon: "home" },
                    { key: "tab_servers", id: "nav.servers", icon: "globe" },
                    { key: "tab_settings", id: "nav.settings", icon: "gear" }
                ]

                // _NavItem
                delegate: AbstractButton {
                    id: navItem
                    required property var modelData
                    required property int index
                    readonly property bool selected: controller.currentTab === navItem.index
                    readonly property color tone: selected ? AppTheme.light.accent : "#9CA3AF"

                    objectName: navItem.modelData.id
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1
                    text: S.of(shell.locale, navItem.modelData.key)
                    onClicked: controller.selectTab(navItem.index)

                    Accessible.role: Accessible.Button
                    Accessible.name: navItem.text
                    Accessible.selectable: true
                    Accessible.selected: navItem.selected

                    background: Rectangle {
                        radius: height / 2
                        color: navItem.selected ? Qt.rgba(0.08, 0.72, 0.65, 0.12)
                                                : Qt.rgba(0.08, 0.72, 0.65, 0)
                        Behavior on color { ColorAnimation { duration: 220; easing.type: Easing.OutCubic } }
                    }
                    contentItem: ColumnLayout {
                        spacing: 2
                        LineIcon {
                            Layout.alignment: Qt.AlignHCenter
                            name: navItem.modelData.icon
                            size: 24
                            color: navItem.tone
                            Accessible.ignored: true
                        }
                        Text {
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignHCenter
                            text: navItem.text
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 12
                            font.weight: navItem.selected ? Font.DemiBold : Font.Medium
                            color: navItem.tone
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }

    NoticeDialog {
        id: overageDialog
        objectName: "shell.overageDialog"
        buttonObjectName: "shell.overageDialog.ok"
        title: S.of(shell.locale, "overage_notice_title")
        body: S.of(shell.locale, "overage_notice_body")
        buttonText: S.of(shell.locale, "overage_notice_ok")
    }
}
