import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// Anti-phishing alerts: the switches, the state of the downloaded lists, the suspicious domains
// to acknowledge, the user's own allow list and the check records of the last 14 days, in one
// list that reloads when pulled down. Where the feature cannot run the switch stays off and
// disabled with the note why, and the sections stay empty. The page holds no logic; its
// controller loads the store and runs the actions, one at a time.
SubPage {
    id: page
    objectName: "antiPhishing.page"
    titleText: S.of(page.locale, "ap_title")

    // The open-request listener that pushed this page, told when the page goes; null otherwise.
    property QtObject openListener: null
    Component.onDestruction: {
        if (page.openListener)
            page.openListener.pageClosed()
    }

    readonly property color noteColour: "#6B7280"
    readonly property color textColour: "#1A1A1A"

    AntiPhishingPageController {
        id: controller
        objectName: "antiPhishing.controller"
        locale: page.locale
    }
    Component.onCompleted: controller.start()

    component Heading: Label {
        Layout.fillWidth: true
        Layout.topMargin: 16
        Layout.bottomMargin: 4
        leftPadding: 4
        font.pixelSize: 12
        font.weight: Font.DemiBold
        font.letterSpacing: 0.6
        color: page.noteColour
        wrapMode: Text.WordWrap
    }
    component EmptyLine: Label {
        Layout.fillWidth: true
        leftPadding: 4
        font.pixelSize: 14
        color: page.noteColour
        wrapMode: Text.WordWrap
    }
    component Card: Rectangle {
        Layout.fillWidth: true
        radius: AppTheme.light.cardRadius
        color: AppTheme.light.cardBackground
    }
    // A small text button inside a tile.
    component TileButton: Button {
        flat: true
        font.pixelSize: 13
        padding: 6
        Layout.alignment: Qt.AlignRight
    }
    // A title, a subtitle and a switch on the right; the switch shows its controller's value.
    component SwitchRow: RowLayout {
        property alias title: titleLabel.text
        property alias subtitle: subtitleLabel.text
        property alias control: toggle
        property string switchName: ""
        spacing: 12
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                id: titleLabel
                Layout.fillWidth: true
                font.pixelSize: 16
                color: page.textColour
                wrapMode: Text.WordWrap
            }
            Label {
                id: subtitleLabel
                objectName: toggle.objectName + ".subtitle"
                Layout.fillWidth: true
                font.pixelSize: 13
                color: page.noteColour
                wrapMode: Text.WordWrap
            }
        }
        Switch {
            id: toggle
            objectName: switchName
            Accessible.name: titleLabel.text
        }
    }
    // A status tile of one list: its name and its version or that it is missing.
    component ListTile: Card {
        id: listTile
        property string title: ""
        property string subtitle: ""
        implicitHeight: listColumn.implicitHeight + 24
        ColumnLayout {
            id: listColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: listTile.title
                font.pixelSize: 16
                color: page.textColour
                wrapMode: Text.WordWrap
            }
            Label {
                objectName: listTile.objectName + ".subtitle"
                Layout.fillWidth: true
                text: listTile.subtitle
                font.pixelSize: 13
                color: page.noteColour
                wrapMode: Text.WordWrap
            }
        }
    }

    Flickable {
        id: list
        objectName: "antiPhishing.list"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        clip: true
        // Pulling the list down past its top reloads it.
        boundsBehavior: Flickable.DragOverBounds
        onDragEnded: {
            if (list.contentY < -64)
                controller.reload()
        }
        ScrollBar.vertical: ScrollBar {}

        BusyIndicator {
            objectName: "antiPhishing.reloading"
            anchors.horizontalCenter: parent.horizontalCenter
            y: -height - 4
            visible: controller.loading && list.contentY < 0
            running: visible
        }

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 8

            Card {
                implicitHeight: mainRow.implicitHeight + 24
                SwitchRow {
                    id: mainRow
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    title: S.of(page.locale, "ap_switch")
                    subtitle: controller.switchSubtitle
                    switchName: "anti_phishing_switch"
                    control.checked: controller.switchOn
                    control.enabled: controller.switchEnabled
                    control.onToggled: {
                        const wanted = mainRow.control.checked
                        // The switch shows the stored value, never its own guess.
                        mainRow.control.checked = Qt.binding(function() { return controller.switchOn })
                        controller.setSwitch(wanted)
                    }
                }
            }

            Card {
                visible: controller.idnVisible
                implicitHeight: idnRow.implicitHeight + 24
                SwitchRow {
                    id: idnRow
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    title: S.of(page.locale, "ap_idn_switch")
                    subtitle: S.of(page.locale, "ap_idn_desc")
                    switchName: "anti_phishing_idn_switch"
                    control.checked: controller.idnOn
                    control.enabled: controller.actionsEnabled
                    control.onToggled: {
                        const wanted = idnRow.control.checked
                        idnRow.control.checked = Qt.binding(function() { return controller.idnOn })
                        controller.setIdnAlerts(wanted)
                    }
                }
            }

            Card {
                objectName: "anti_phishing_notifications_off"
                visible: controller.notificationsOffVisible
                implicitHeight: offRow.implicitHeight + 24
                RowLayout {
                    id: offRow
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.leftMargin: 16
                    anchors.rightMargin: 8
                    spacing: 12
                    // A bell with a stroke through it.
                    LineIcon {
                        path: "M18 8a6 6 0 0 0-9.3-5 M6 8c0 7-3 9-3 9h14 M13.7 21a2 2 0 0 1-3.4 0 M3 3l18 18"
                        size: 22
                        color: "#F59E0B"
                    }
                    Label {
                        Layout.fillWidth: true
                        text: S.of(page.locale, "ap_notifications_off")
                        font.pixelSize: 14
                        color: page.textColour
                        wrapMode: Text.WordWrap
                    }
                    TileButton {
                        objectName: "anti_phishing_notifications_off.open"
                        text: S.of(page.locale, "ap_notify_open_settings")
                        onClicked: controller.openNotificationSettings()
                    }
                }
            }

            Heading {
                objectName: "antiPhishing.heading.lists"
                text: S.of(page.locale, "ap_lists").toUpperCase()
            }
            ListTile {
                objectName: "anti_phishing_blocklist_status"
                title: S.of(page.locale, "ap_blocklist")
                subtitle: controller.blocklistSubtitle
            }
            ListTile {
                objectName: "anti_phishing_whitelist_status"
                title: S.of(page.locale, "ap_whitelist")
                subtitle: controller.whitelistSubtitle
            }
            ThemedButton {
                objectName: "antiPhishing.update"
                Layout.fillWidth: true
                text: S.of(page.locale, "ap_lists_update")
                enabled: controller.updateEnabled
                onClicked: controller.checkLists()
            }

            Heading {
                objectName: "antiPhishing.heading.suspicious"
                text: S.of(page.locale, "ap_suspicious").toUpperCase()
            }
            EmptyLine {
                objectName: "antiPhishing.suspiciousEmpty"
                visible: controller.alerts.length === 0
                text: S.of(page.locale, "ap_suspicious_empty")
            }
            Repeater {
                model: controller.alerts
                delegate: Card {
                    id: alertTile
                    required property var modelData
                    objectName: modelData.key
                    implicitHeight: alertRow.implicitHeight + 20
                    RowLayout {
                        id: alertRow
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.leftMargin: 16
                        anchors.rightMargin: 8
                        spacing: 12
                        LineIcon {
                            objectName: alertTile.modelData.key + ".icon"
                            readonly property bool read: alertTile.modelData.read
                            Layout.alignment: Qt.AlignTop
                            Layout.topMargin: 2
                            // A warning sign while unread, an opened envelope once read.
                            path: read ? "M3 10l9-6 9 6v10H3z M3 10l9 6 9-6"
                                       : "M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z M12 9v4 M12 17h.01"
                            size: 22
                            color: read ? "#9CA3AF" : "#F59E0B"
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                objectName: alertTile.modelData.key + ".title"
                                Layout.fillWidth: true
                                text: alertTile.modelData.title
                                font.pixelSize: 15
                                color: page.textColour
                                wrapMode: Text.Wrap
                            }
                            Label {
                                objectName: alertTile.modelData.key + ".subtitle"
                                Layout.fillWidth: true
                                text: alertTile.modelData.subtitle
                                font.pixelSize: 12
                                color: page.noteColour
                                wrapMode: Text.WordWrap
                            }
                        }
                        ColumnLayout {
                            spacing: 0
                            TileButton {
                                objectName: alertTile.modelData.key + ".add"
                                visible: alertTile.modelData.showAdd
                                enabled: controller.actionsEnabled
                                text: S.of(page.locale, "ap_add_whitelist")
                                onClicked: controller.addToWhitelist(alertTile.modelData.domain)
                            }
                            TileButton {
                                objectName: alertTile.modelData.key + ".acknowledge"
                                visible: alertTile.modelData.showAcknowledge
                                enabled: controller.actionsEnabled
                                text: S.of(page.locale, "ap_acknowledge")
                                onClicked: controller.acknowledge(alertTile.modelData.domain)
                            }
                        }
                    }
                }
            }

            Heading {
                objectName: "antiPhishing.heading.userWhitelist"
                text: S.of(page.locale, "ap_user_whitelist").toUpperCase()
            }
            EmptyLine {
                objectName: "antiPhishing.userWhitelistEmpty"
                visible: controller.userWhitelist.length === 0
                text: S.of(page.locale, "ap_user_whitelist_empty")
            }
            Repeater {
                model: controller.userWhitelist
                delegate: Card {
                    id: domainTile
                    required property var modelData
                    objectName: "antiPhishing.userWhitelist." + modelData.domain
                    implicitHeight: domainRow.implicitHeight + 16
                    RowLayout {
                        id: domainRow
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.leftMargin: 16
                        anchors.rightMargin: 8
                        spacing: 12
                        Label {
                            objectName: domainTile.objectName + ".title"
                            Layout.fillWidth: true
                            text: domainTile.modelData.title
                            font.pixelSize: 15
                            color: page.textColour
                            wrapMode: Text.Wrap
                        }
                        TileButton {
                            objectName: domainTile.objectName + ".remove"
                            enabled: controller.actionsEnabled
                            text: S.of(page.locale, "ap_remove")
                            onClicked: controller.removeFromWhitelist(domainTile.modelData.domain)
                        }
                    }
                }
            }

            Heading {
                objectName: "antiPhishing.heading.records"
                text: S.of(page.locale, "ap_records").toUpperCase()
            }
            Label {
                objectName: "antiPhishing.passes"
                Layout.fillWidth: true
                leftPadding: 4
                visible: controller.passesText !== ""
                text: controller.passesText
                font.pixelSize: 12
                color: page.noteColour
                wrapMode: Text.WordWrap
            }
            EmptyLine {
                objectName: "antiPhishing.recordsEmpty"
                visible: controller.records.length === 0
                text: S.of(page.locale, "ap_records_empty")
            }
            Repeater {
                model: controller.records
                delegate: Card {
                    id: recordTile
                    required property var modelData
                    required property int index
                    objectName: "antiPhishing.record." + index
                    implicitHeight: recordColumn.implicitHeight + 16
                    ColumnLayout {
                        id: recordColumn
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.leftMargin: 16
                        anchors.rightMargin: 16
                        spacing: 2
                        Label {
                            objectName: recordTile.objectName + ".title"
                            Layout.fillWidth: true
                            text: recordTile.modelData.title
                            font.pixelSize: 14
                            color: page.textColour
                            wrapMode: Text.Wrap
                        }
                        Label {
                            objectName: recordTile.objectName + ".subtitle"
                            Layout.fillWidth: true
                            text: recordTile.modelData.subtitle
                            font.pixelSize: 12
                            color: page.noteColour
                            wrapMode: Text.WordWrap
                        }
                    }
                }
            }
        }
    }
}
