import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The server list (tab 1 of the tab shell): the catalog's nodes with their latency, a refresh,
// and one tap to select a node and connect to it.
Page {
    id: page
    objectName: "serverList.page"

    // How far the list must be pulled past its top to refresh.
    readonly property real pullThreshold: 64

    ServerListController {
        id: controller
        locale: page.locale
        onMessageRequested: function(key) { page.showMessage(S.of(page.locale, key)) }
        onIntroRequested: introSheet.open()
    }
    Component.onCompleted: controller.start()

    // Hides the message shown and shows `text` for a while.
    function showMessage(text) {
        messageTimer.stop()
        message.visible = false
        message.text = text
        message.visible = true
        messageTimer.restart()
    }

    background: Rectangle { color: AppTheme.light.pageBackground }

    header: ToolBar {
        objectName: "serverList.titleBar"
        implicitHeight: 52
        background: Rectangle { color: AppTheme.light.titleBarBackground }

        Label {
            objectName: "serverList.title"
            anchors.centerIn: parent
            text: S.of(page.locale, "tab_servers")
            font.pixelSize: AppTheme.light.titleFontSize
            font.weight: AppTheme.light.titleFontWeight
            color: AppTheme.light.titleBarForeground
        }
        RowLayout {
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0
            Button {
                id: shortcutButton
                objectName: "serverList.shortcuts"
                visible: controller.shortcutsSupported
                flat: true
                text: S.of(page.locale, "shortcut_settings")
                onClicked: controller.openShortcutSettings()
                contentItem: Label {
                    text: shortcutButton.text
                    font.pixelSize: 15
                    color: AppTheme.light.accent
                }
            }
            IconButton {
                objectName: "serverList.refresh"
                icon.source: AppState.assetUrl("assets/ui/refresh.svg")
                icon.color: AppTheme.light.titleBarForeground
                Accessible.name: "refresh"
                onClicked: controller.triggerRefresh()
            }
        }
    }

    // Loading.
    BusyIndicator {
        objectName: "serverList.loading"
        anchors.centerIn: parent
        visible: controller.bodyState === "loading"
        running: visible
    }

    // Failed, or no nodes: a picture, the text and "Retry" (a fixed English label).
    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        visible: controller.bodyState === "failed" || controller.bodyState === "empty"
        spacing: 12

        Image {
            Layout.alignment: Qt.AlignHCenter
            source: AppState.assetUrl(controller.bodyState === "failed" ? "assets/ui/cloud_off.svg"
                                                                        : "assets/ui/server.svg")
            sourceSize: Qt.size(56, 56)
        }
        Label {
            objectName: controller.bodyState === "failed" ? "serverList.error" : "serverList.empty"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: S.of(page.locale, controller.bodyState === "failed" ? "err_generic" : "no_servers")
            font.pixelSize: 15
            color: "#4B5563"
        }
        Button {
            id: retryButton
            objectName: "serverList.retry"
            Layout.alignment: Qt.AlignHCenter
            flat: true
            text: "Retry"
            onClicked: controller.refresh(false)
            contentItem: Label {
                text: retryButton.text
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: AppTheme.light.accent
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    // The nodes, with pull-to-refresh.
    ListView {
        id: list
        objectName: "serverList.list"
        anchors.fill: parent
        visible: controller.bodyState === "list"
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        // Bound for the page's whole life: on another tab the tiles and the scroll position
        // stay as they are, and latencies keep updating them in place.
        model: controller.rowModel
        ScrollBar.vertical: ScrollBar {}

        // Pulled past the top beyond the threshold and let go: refresh.
        onDragEnded: {
            if (verticalOvershoot < -page.pullThreshold)
                controller.refresh(true)
        }

        header: Loader {
            width: list.width
            active: controller.secureDnsAvailable
            visible: active
            height: active ? implicitHeight : 0
            sourceComponent: SecureDnsListHeader {
                width: list.width
                active: controller.secureDnsActive
                tapEnabled: !controller.busy
                locale: page.locale
                onTapped: controller.selectSecureDns()
                onWhatTapped: controller.showSecureDnsIntro()
            }
        }

        delegate: ServerTile {
            required property var entry
            width: list.width
            row: entry
            onClicked: controller.selectRow(rowIndex)
        }

        // Room below the last row (the floating tab bar runs over the page).
        footer: Item { width: list.width; height: 100 }
    }

    BusyIndicator {
        objectName: "serverList.refreshing"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 8
        width: 36
        height: 36
        visible: controller.refreshing
        running: visible
    }

    // The transient message of an error key.
    Label {
        id: message
        objectName: "serverList.message"
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 110
        width: Math.min(implicitWidth, parent.width - 32)
        padding: 12
        leftPadding: 16
        rightPadding: 16
        wrapMode: Text.WordWrap
        color: "#FFFFFF"
        font.pixelSize: 14
        background: Rectangle { radius: 8; color: "#323232" }
        Timer {
            id: messageTimer
            interval: 4000
            onTriggered: message.visible = false
        }
    }

    SecureDnsIntroSheet {
        id: introSheet
        parent: Overlay.overlay
        china: controller.introChina
        textLocale: page.locale
        onClosed: controller.introClosed()
    }
}
