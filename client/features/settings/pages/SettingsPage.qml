import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The settings screen (tab 2 of the tab shell): the signed-in account with the traffic reset,
// the VPN mode and IPv6 switches, and the rows that lead to the other settings pages, the
// website, the update check and the sign-out.
Page {
    id: page
    objectName: "settings.page"

    SettingsPageController {
        id: controller
        locale: page.locale
    }
    Component.onCompleted: controller.start()

    background: Rectangle { color: AppTheme.light.pageBackground }

    // ---- rows private to this page ------------------------------------------------------------

    component SectionHeader: Label {
        property string key: ""
        Layout.fillWidth: true
        topPadding: 20
        bottomPadding: 6
        leftPadding: 16
        rightPadding: 16
        text: S.of(page.locale, key).toUpperCase()
        font.pixelSize: 12
        font.weight: Font.DemiBold
        font.letterSpacing: 0.6
        color: "#6B7280"
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        implicitHeight: 1
        color: "#E5E7EB"
    }

    // A label over a right-aligned one-line value.
    component InfoTile: ColumnLayout {
        id: info
        property string label: ""
        property string value: ""
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        spacing: 2
        Accessible.role: Accessible.StaticText
        Accessible.name: info.label
        Accessible.description: info.value
        Label {
            Layout.fillWidth: true
            text: info.label
            font.pixelSize: 14
            color: "#6B7280"
            elide: Text.ElideRight
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: info.value
            maximumLineCount: 1
            elide: Text.ElideRight
            font.pixelSize: 16
            color: "#1A1A1A"
        }
    }

    // A switch row: title and subtitle on the left, the switch on the right. The switch does
    // not move by itself; it shows what its holder says once the holder has changed.
    component SwitchTile: ItemDelegate {
        id: tile
        property string title: ""
        property string subtitle: ""
        property bool value: false
        property alias switchName: toggle.objectName
        property alias accessibleValue: toggle.accessibleValue
        signal toggledTo(bool on)
        Layout.fillWidth: true
        implicitHeight: Math.max(64, tileContent.implicitHeight + 24)
        Accessible.ignored: true
        onClicked: if (toggle.enabled) tile.toggledTo(!tile.value)

        contentItem: RowLayout {
            id: tileContent
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: tile.title
                    font.pixelSize: 16
                    color: "#1A1A1A"
                    wrapMode: Text.WordWrap
                }
                Label {
                    Layout.fillWidth: true
                    text: tile.subtitle
                    font.pixelSize: 13
                    color: "#6B7280"
                    wrapMode: Text.WordWrap
                }
            }
            Switch {
                id: toggle
                property string accessibleValue: ""
                checkable: false
                checked: tile.value
                onClicked: tile.toggledTo(!tile.value)
                Accessible.name: tile.title
                Accessible.description: toggle.accessibleValue
                Accessible.checkable: true
                Accessible.checked: toggle.checked
            }
        }
    }

    // ---- title bar ----------------------------------------------------------------------------

    header: ToolBar {
        objectName: "settings.titleBar"
        implicitHeight: 52
        background: Rectangle { color: AppTheme.light.titleBarBackground }

        Label {
            objectName: "settings.title"
            anchors.centerIn: parent
            text: S.of(page.locale, "tab_settings")
            font.pixelSize: AppTheme.light.titleFontSize
            font.weight: AppTheme.light.titleFontWeight
            color: AppTheme.light.titleBarForeground
        }
        IconButton {
            id: refreshButton
            objectName: "settings.refresh"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            enabled: !controller.refreshing
            Accessible.name: "refresh"
            onClicked: controller.refresh()
            contentItem: Item {
                implicitWidth: 24
                implicitHeight: 24
                LineIcon {
                    anchors.centerIn: parent
                    visible: !controller.refreshing
                    name: "refresh"
                    size: 22
                    color: AppTheme.light.titleBarForeground
                }
                BusyIndicator {
                    objectName: "settings.refreshing"
                    anchors.centerIn: parent
                    visible: controller.refreshing
                    running: visible
                    width: 20
                    height: 20
                    padding: 0
                }
            }
        }
    }

    // ---- the list -----------------------------------------------------------------------------

    Flickable {
        id: flick
        objectName: "settings.list"
        anchors.fill: parent
        contentWidth: width
        contentHeight: rows.implicitHeight + 112  // clear of the floating tab bar
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: rows
            width: flick.width
            spacing: 0

            // Account: only while signed in.
            SectionHeader {
                objectName: "settings.section.account"
                visible: controller.signedIn
                key: "account"
            }
            ColumnLayout {
                objectName: "settings.email"
                visible: controller.signedIn
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                spacing: 2
                Accessible.role: Accessible.StaticText
                Accessible.name: "Email"
                Accessible.description: controller.email
                // A fixed label in every language.
                Label {
                    text: "Email"
                    font.pixelSize: 14
                    color: "#6B7280"
                }
                Label {
                    objectName: "settings.email.value"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignRight
                    text: controller.email
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    font.pixelSize: 16
                    color: "#1A1A1A"
                }
            }
            InfoTile {
                objectName: "settings.plan"
                visible: controller.signedIn
                label: S.of(page.locale, "plan")
                value: controller.planText
            }
            InfoTile {
                objectName: "settings.expires"
                visible: controller.signedIn && controller.hasPlan
                label: S.of(page.locale, "expires")
                value: controller.expiresText
            }
            // Data used: the bar and "used / limit GB".
            ColumnLayout {
                objectName: "settings.traffic"
                visible: controller.signedIn && controller.hasPlan
                property real fraction: controller.trafficFraction
                property string barColour: controller.trafficColour
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                spacing: 6
                Accessible.role: Accessible.ProgressBar
                Accessible.name: S.of(page.locale, "traffic_used")
                Accessible.description: controller.trafficText
                Label {
                    Layout.fillWidth: true
                    text: S.of(page.locale, "traffic_used")
                    font.pixelSize: 14
                    color: "#6B7280"
                }
                Rectangle {
                    id: track
                    Layout.fillWidth: true
                    implicitHeight: 6
                    radius: 3
                    color: "#E0E0E0"
                    Rectangle {
                        width: track.width * Math.max(0, Math.min(1, controller.trafficFraction))
                        height: parent.height
                        radius: 3
                        color: controller.trafficColour
                    }
                }
                Label {
                    objectName: "settings.traffic.value"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignRight
                    text: controller.trafficText
                    font.pixelSize: 14
                    color: "#1A1A1A"
                }
            }
            InfoTile {
                objectName: "settings.trafficReset"
                visible: controller.signedIn && controller.hasPlan && controller.hasTrafficReset
                label: S.of(page.locale, "traffic_reset")
                value: controller.trafficResetText
            }
            Item {
                visible: controller.signedIn && controller.hasPlan && controller.canResetTraffic
                Layout.fillWidth: true
                implicitHeight: resetButton.implicitHeight + 8
                Button {
                    id: resetButton
                    objectName: "settings.resetTraffic"
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    flat: true
                    text: S.of(page.locale, "reset_traffic_button")
                    onClicked: controller.resetTraffic()
                    contentItem: Label {
                        text: resetButton.text
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: controller.resetHighlighted ? AppTheme.light.accent : "#9CA3AF"
                    }
                }
            }
            Divider { visible: controller.signedIn }

            // VPN mode.
            SectionHeader {
                objectName: "settings.section.vpnMode"
                key: "vpn_mode"
            }
            SwitchTile {
                objectName: "settings.vpnModeTile"
                switchName: "vpn.mode.tun"
                title: S.of(page.locale, "vpn_mode_tun_title")
                subtitle: S.of(page.locale, "vpn_mode_tun_subtitle")
                value: controller.tunMode
                accessibleValue: controller.tunMode ? "tun" : "proxy"
                enabled: controller.vpnModeEnabled
                onToggledTo: function(on) { controller.setTunMode(on) }
            }
            Divider {}
            SwitchTile {
                objectName: "settings.ipv6Tile"
                switchName: "settings.ipv6"
                title: S.of(page.locale, "ipv6_toggle_title")
                subtitle: S.of(page.locale, "ipv6_toggle_subtitle")
                value: controller.ipv6Enabled
                enabled: controller.ipv6SwitchEnabled
                onToggledTo: function(on) { controller.setIpv6(on) }
            }
            Divider {}
            SettingsRow {
                objectName: "settings.advanced"
                Layout.fillWidth: true
                iconName: "gear"
                title: S.of(page.locale, "advanced_settings")
                onClicked: AppState.pushPage(AppState.typeComponent("AdvancedSettingsPage"))
            }
            Divider {}

            // Support.
            SectionHeader {
                objectName: "settings.section.support"
                key: "support"
            }
            SettingsRow {
                objectName: "settings.language"
                Layout.fillWidth: true
                iconName: "language"
                title: S.of(page.locale, "language")
                onClicked: AppState.pushPage(AppState.typeComponent("LanguagePage"))
            }
            // The Control Center guide exists only where shortcuts are supported (never on
            // this build).
            SettingsRow {
                objectName: "settings.controlCenterGuide"
                visible: controller.shortcutsSupported
                Layout.fillWidth: true
                iconName: "apps"
                title: S.of(page.locale, "control_center_guide_entry")
                // The guide sheet, with its way on to the shortcut settings page.
                onClicked: controlCenterGuide.view()
                ControlCenterGuidePromptController { id: controlCenterGuide }
            }
            SettingsRow {
                objectName: "settings.website"
                Layout.fillWidth: true
                iconName: "globe"
                title: S.of(page.locale, "website")
                trailing: "external"
                onClicked: controller.openWebsite()
            }
            SettingsRow {
                objectName: "settings.dataPrivacy"
                Layout.fillWidth: true
                iconName: "lock"
                title: S.of(page.locale, "data_privacy")
                onClicked: AppState.pushPage(AppState.typeComponent("DataPrivacyPage"))
            }
            SettingsRow {
                objectName: "settings.licenses"
                Layout.fillWidth: true
                iconName: "doc"
                // A fixed title in every language.
                title: "Open Source Licenses"
                onClicked: AppState.pushPage(AppState.typeComponent("LicensesPage"))
            }
            CheckUpdateTile { Layout.fillWidth: true }
            Divider {}
            SettingsRow {
                objectName: "settings.logout"
                Layout.fillWidth: true
                iconName: "logout"
                title: S.of(page.locale, "logout")
                trailing: "none"
                destructive: true
                onClicked: controller.confirmLogout()
            }
            Divider {}
            UpdateTile { Layout.fillWidth: true }
        }
    }
}
