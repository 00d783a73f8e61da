import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// Shortcut settings: the three favourite-server slots of the Control Center controls. Each card
// shows what its slot holds; a tap chooses a server from the fresh list, the clear button
// empties the slot. Without the native catalog the page only says that shortcuts are
// unavailable.
SubPage {
    id: page
    objectName: "shortcutSettings.page"
    titleText: S.of(page.locale, "shortcut_settings")

    // Given by the opener; the page's end completes the opener's wait.
    property int openToken: 0

    ShortcutSettingsController {
        id: controller
        locale: page.locale
        openToken: page.openToken
        onSheetRequested: nodeSheet.open()
    }
    Component.onCompleted: controller.start()

    actions: [
        ToolButton {
            id: doneButton
            objectName: "shortcutSettings.done"
            text: S.of(page.locale, "shortcut_done")
            font.pixelSize: 15
            font.weight: Font.DemiBold
            onClicked: AppState.popPage()
            background: Item { implicitWidth: 48; implicitHeight: 40 }
            contentItem: Label {
                text: doneButton.text
                font: doneButton.font
                color: AppTheme.light.titleBarForeground
                opacity: doneButton.down ? 0.6 : 1
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                leftPadding: 8
                rightPadding: 8
            }
        },
        IconButton {
            id: helpButton
            objectName: "shortcutSettings.help"
            visible: controller.helpVisible
            Accessible.name: S.of(page.locale, "control_center_guide_entry")
            ToolTip.text: S.of(page.locale, "control_center_guide_entry")
            ToolTip.visible: hovered
            ToolTip.delay: 500
            onClicked: controller.openHelp()
            contentItem: Item {
                implicitWidth: 22
                implicitHeight: 22
                LineIcon {
                    anchors.centerIn: parent
                    name: "info"
                    size: 22
                    color: AppTheme.light.titleBarForeground
                }
            }
        }
    ]

    BusyIndicator {
        objectName: "shortcutSettings.loading"
        anchors.centerIn: parent
        visible: controller.bodyState === "loading"
        running: visible
    }

    Label {
        objectName: "shortcutSettings.unavailable"
        anchors.centerIn: parent
        width: parent.width - 48
        visible: controller.bodyState === "unavailable"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: S.of(page.locale, "shortcut_unavailable")
        font.pixelSize: 15
        color: "#6B7280"
    }

    ListView {
        id: slotList
        objectName: "shortcutSettings.slots"
        anchors.fill: parent
        anchors.margins: 16
        visible: controller.bodyState === "slots"
        spacing: 12
        interactive: false
        model: controller.slotCards
        delegate: ItemDelegate {
            id: card
            required property var modelData
            objectName: "shortcutSettings.slot" + modelData.number
            width: slotList.width
            enabled: !controller.busy
            padding: 14
            background: Rectangle {
                radius: AppTheme.light.cardRadius
                color: card.down ? "#F3F4F6" : AppTheme.light.cardBackground
                border.color: "#E5E7EB"
            }
            onClicked: controller.tapSlot(card.modelData.number)
            contentItem: RowLayout {
                spacing: 14
                Image {
                    Layout.preferredWidth: 44
                    Layout.preferredHeight: 44
                    source: AppState.assetUrl(card.modelData.icon)
                    sourceSize: Qt.size(44, 44)
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: card.objectName + ".title"
                        Layout.fillWidth: true
                        text: card.modelData.title
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: "#1A1A1A"
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: card.objectName + ".subtitle"
                        Layout.fillWidth: true
                        text: card.modelData.subtitle
                        font.pixelSize: 13
                        color: "#6B7280"
                        wrapMode: Text.WordWrap
                    }
                }
                IconButton {
                    objectName: card.objectName + ".clear"
                    visible: card.modelData.live
                    enabled: !controller.busy
                    Accessible.name: S.of(page.locale, "shortcut_clear")
                    ToolTip.text: S.of(page.locale, "shortcut_clear")
                    ToolTip.visible: hovered
                    ToolTip.delay: 500
                    onClicked: controller.clearSlot(card.modelData.number)
                    contentItem: Item {
                        implicitWidth: 22
                        implicitHeight: 22
                        LineIcon {
                            anchors.centerIn: parent
                            name: "trash"
                            size: 20
                            color: "#6B7280"
                        }
                    }
                }
                LineIcon {
                    visible: !card.modelData.live
                    name: "chevronRight"
                    size: 18
                    color: "#9CA3AF"
                }
            }
        }
    }

    // While a reconcile, an assignment or a clear runs, the cards are covered.
    Rectangle {
        objectName: "shortcutSettings.busy"
        anchors.fill: parent
        visible: controller.bodyState === "slots" && controller.busy
        color: "#80FFFFFF"
        MouseArea { anchors.fill: parent }
        BusyIndicator {
            anchors.centerIn: parent
            running: parent.visible
        }
    }

    // Choosing a server for a slot: one row per node of the fresh list.
    Drawer {
        id: nodeSheet
        objectName: "shortcutSettings.sheet"
        edge: Qt.BottomEdge
        modal: true
        parent: Overlay.overlay
        width: parent ? parent.width : 400
        height: parent ? Math.min(parent.height * 0.72, parent.height * 0.92) : 480
        property int chosen: -1
        onAboutToShow: chosen = -1
        onClosed: controller.chooseCandidate(chosen)

        background: Rectangle {
            color: "#FFFFFF"
            radius: 20
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 20; color: "#FFFFFF" }
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.topMargin: 12
            spacing: 10
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 40
                height: 4
                radius: 2
                color: "#D1D5DB"
            }
            Label {
                objectName: "shortcutSettings.sheet.title"
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                text: S.of(page.locale, "shortcut_select_node")
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: "#1A1A1A"
                wrapMode: Text.WordWrap
            }
            ListView {
                id: nodeList
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: controller.candidates
                delegate: ItemDelegate {
                    id: nodeRow
                    required property var modelData
                    required property int index
                    objectName: "shortcutSettings.sheet.node" + index
                    width: nodeList.width
                    leftPadding: 24
                    rightPadding: 24
                    onClicked: {
                        nodeSheet.chosen = nodeRow.index
                        nodeSheet.close()
                    }
                    contentItem: RowLayout {
                        spacing: 12
                        FlagIcon {
                            serverName: nodeRow.modelData.label
                            size: 24
                        }
                        Label {
                            Layout.fillWidth: true
                            text: nodeRow.modelData.label
                            font.pixelSize: 15
                            color: "#1A1A1A"
                            elide: Text.ElideRight
                        }
                    }
                }
            }
        }
    }
}
