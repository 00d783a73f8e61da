import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// Network sharing: the switch that shares this device's VPN with the local network, the
// interface to share on, the password choice, and what to type into the other device. The page
// holds no sharing logic; its controller follows the sharing controller and runs its operations.
SubPage {
    id: page
    objectName: "allowLan.page"
    titleText: S.of(page.locale, "allow_lan_title")

    readonly property color noteColour: "#6B7280"
    readonly property color errorColour: "#E53935"

    AllowLanPageController {
        id: controller
        locale: page.locale
    }
    Component.onCompleted: controller.start()

    actions: [
        IconButton {
            id: refreshButton
            objectName: "allowLan.refresh"
            enabled: controller.refreshEnabled
            Accessible.name: S.of(page.locale, "allow_lan_refresh")
            ToolTip.text: S.of(page.locale, "allow_lan_refresh")
            ToolTip.visible: hovered
            ToolTip.delay: 500
            onClicked: controller.refresh()
            contentItem: Item {
                implicitWidth: 22
                implicitHeight: 22
                LineIcon {
                    anchors.centerIn: parent
                    name: "refresh"
                    size: 22
                    color: AppTheme.light.titleBarForeground
                    opacity: refreshButton.enabled ? 1 : 0.4
                }
            }
        }
    ]

    component Note: Label {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        font.pixelSize: 13
        lineHeight: 1.2
        color: "#6B7280"
    }
    component Heading: Label {
        Layout.fillWidth: true
        Layout.topMargin: 8
        wrapMode: Text.WordWrap
        font.pixelSize: 15
        font.weight: Font.DemiBold
        color: "#1A1A1A"
    }
    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        implicitHeight: 1
        color: "#D8DEE4"
    }
    component Selectable: TextEdit {
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        font.pixelSize: 15
        color: "#1A1A1A"
        selectionColor: AppTheme.light.accent
    }
    component CopyButton: IconButton {
        id: copyButton
        property string tip: ""
        implicitWidth: 40
        implicitHeight: 40
        padding: 0
        Accessible.name: tip
        ToolTip.text: tip
        ToolTip.visible: hovered
        ToolTip.delay: 500
        contentItem: Item {
            implicitWidth: 20
            implicitHeight: 20
            LineIcon {
                anchors.centerIn: parent
                name: "copy"
                size: 20
                color: "#6B7280"
            }
        }
    }
    // A title, a subtitle and a switch on the right; the switch shows its controller's value.
    component SwitchRow: RowLayout {
        property alias title: titleLabel.text
        property alias subtitle: subtitleLabel.text
        property alias control: toggle
        property string switchName: ""
        property string subtitleName: ""
        spacing: 12
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                id: titleLabel
                Layout.fillWidth: true
                font.pixelSize: 16
                color: "#1A1A1A"
                wrapMode: Text.WordWrap
            }
            Label {
                id: subtitleLabel
                objectName: subtitleName
                Layout.fillWidth: true
                font.pixelSize: 13
                color: "#6B7280"
                wrapMode: Text.WordWrap
            }
        }
        Switch {
            id: toggle
            objectName: switchName
            Accessible.name: titleLabel.text
        }
    }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 10

            Note {
                objectName: "allowLan.intro"
                text: S.of(page.locale, "allow_lan_intro")
                font.pixelSize: 14
                color: "#374151"
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: sharingRow.implicitHeight + 24
                radius: AppTheme.light.cardRadius
                color: AppTheme.light.cardBackground
                SwitchRow {
                    id: sharingRow
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    title: S.of(page.locale, "allow_lan_title")
                    subtitle: S.of(page.locale, "allow_lan_status_" + controller.statusWord)
                    subtitleName: "allowLan.status"
                    switchName: "vpn.allowlan"
                    control.checked: controller.switchOn
                    control.enabled: controller.switchEnabled
                    control.onToggled: {
                        const wanted = sharingRow.control.checked
                        // The switch shows whether a session exists, never its own guess.
                        sharingRow.control.checked = Qt.binding(function() { return controller.switchOn })
                        controller.setSharing(wanted)
                    }
                }
            }

            ProgressBar {
                objectName: "allowLan.progress"
                Layout.fillWidth: true
                visible: controller.working
                indeterminate: true
            }

            Note {
                objectName: "allowLan.capabilityNote"
                visible: controller.capabilityNoteKey !== ""
                text: controller.capabilityNoteKey !== "" ? S.of(page.locale, controller.capabilityNoteKey) : ""
            }

            Label {
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: S.of(page.locale, "allow_lan_network")
                font.pixelSize: 13
                color: page.noteColour
                elide: Text.ElideRight
            }
            ComboBox {
                id: networkBox
                objectName: "allowLan.network"
                Layout.fillWidth: true
                model: controller.interfaces
                textRole: "label"
                valueRole: "key"
                currentIndex: controller.selectionIndex
                enabled: controller.networkEnabled
                Accessible.name: S.of(page.locale, "allow_lan_network")
                displayText: currentIndex >= 0 ? currentText : ""
                contentItem: Label {
                    leftPadding: 12
                    rightPadding: networkBox.indicator.width + 8
                    text: networkBox.displayText
                    font.pixelSize: 15
                    color: networkBox.enabled ? "#1A1A1A" : "#9CA3AF"
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                delegate: ItemDelegate {
                    required property var modelData
                    required property int index
                    width: networkBox.width
                    highlighted: networkBox.highlightedIndex === index
                    contentItem: Label {
                        text: modelData.label
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 15
                        verticalAlignment: Text.AlignVCenter
                    }
                }
                onActivated: (index) => {
                    controller.select(networkBox.valueAt(index))
                    // The box shows the page's selection, never its own guess.
                    networkBox.currentIndex = Qt.binding(function() { return controller.selectionIndex })
                }
            }

            Note {
                objectName: "allowLan.noNetwork"
                visible: controller.noNetworkNote
                text: S.of(page.locale, "allow_lan_no_network")
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 4
                implicitHeight: authRow.implicitHeight + 24
                radius: AppTheme.light.cardRadius
                color: AppTheme.light.cardBackground
                SwitchRow {
                    id: authRow
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    title: S.of(page.locale, "allow_lan_auth")
                    subtitle: S.of(page.locale, "allow_lan_auth_note")
                    switchName: "allowLan.auth"
                    control.checked: controller.authEnabled
                    control.enabled: controller.authSwitchEnabled
                    control.onToggled: {
                        const wanted = authRow.control.checked
                        authRow.control.checked = Qt.binding(function() { return controller.authEnabled })
                        controller.setAuthentication(wanted)
                    }
                }
            }

            ColumnLayout {
                objectName: "allowLan.session"
                Layout.fillWidth: true
                visible: controller.hasSession
                spacing: 6

                Divider {}
                Heading {
                    objectName: "allowLan.addressHeading"
                    Layout.topMargin: 0
                    text: S.of(page.locale, "allow_lan_address")
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Selectable {
                        objectName: "allowLan.address"
                        Layout.fillWidth: true
                        text: controller.address
                        font.pixelSize: 17
                        font.weight: Font.DemiBold
                    }
                    CopyButton {
                        objectName: "allowLan.copyAddress"
                        tip: S.of(page.locale, "allow_lan_copy")
                        onClicked: controller.copyAddress()
                    }
                }

                Selectable {
                    objectName: "allowLan.username"
                    Layout.fillWidth: true
                    visible: controller.hasCredentials
                    text: S.of(page.locale, "allow_lan_username") + ": " + controller.username
                }
                RowLayout {
                    Layout.fillWidth: true
                    visible: controller.hasCredentials
                    spacing: 4
                    Selectable {
                        objectName: "allowLan.password"
                        Layout.fillWidth: true
                        text: controller.passwordText
                        font.family: "monospace"
                        font.pixelSize: 16
                    }
                    IconButton {
                        objectName: "allowLan.reveal"
                        readonly property string tip: S.of(page.locale, "allow_lan_show_password")
                        implicitWidth: 40
                        implicitHeight: 40
                        padding: 0
                        Accessible.name: tip
                        ToolTip.text: tip
                        ToolTip.visible: hovered
                        ToolTip.delay: 500
                        onClicked: controller.toggleReveal()
                        contentItem: Item {
                            implicitWidth: 20
                            implicitHeight: 20
                            LineIcon {
                                anchors.centerIn: parent
                                size: 20
                                color: "#6B7280"
                                // A crossed-out eye while the password shows, an eye while hidden.
                                path: "M1 12s4-7 11-7 11 7 11 7-4 7-11 7S1 12 1 12z M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z"
                                      + (controller.passwordRevealed ? " M3 3l18 18" : "")
                            }
                        }
                    }
                    CopyButton {
                        objectName: "allowLan.copyPassword"
                        tip: S.of(page.locale, "allow_lan_copy_password")
                        onClicked: controller.copyPassword()
                    }
                }
                Button {
                    objectName: "allowLan.regenerate"
                    visible: controller.hasCredentials
                    enabled: !controller.working
                    text: S.of(page.locale, "allow_lan_regenerate")
                    onClicked: controller.regeneratePassword()
                }
            }

            Divider {}
            Heading {
                objectName: "allowLan.stepsTitle"
                Layout.topMargin: 0
                text: S.of(page.locale, "allow_lan_steps_title")
            }
            Note {
                objectName: "allowLan.steps"
                text: S.of(page.locale, "allow_lan_steps")
                font.pixelSize: 14
                color: "#374151"
            }
            Note {
                objectName: "allowLan.tcpNote"
                text: S.of(page.locale, "allow_lan_tcp_note")
            }
            Note {
                objectName: "allowLan.sessionNote"
                text: S.of(page.locale, "allow_lan_session_note")
            }
            Note {
                objectName: "allowLan.firewallNote"
                text: S.of(page.locale, "allow_lan_firewall_note")
            }

            Note {
                objectName: "allowLan.error"
                visible: controller.errorText !== ""
                text: controller.errorText
                color: page.errorColour
            }
        }
    }
}
