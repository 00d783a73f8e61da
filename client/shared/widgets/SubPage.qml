import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// A page pushed over a screen (AppState.pushPage): a title bar with the way back and the
// screen's title, over the page colour. It keeps the route of the page below it. The back
// button is named "<objectName>.back".
Page {
    id: page
    property string route: ""
    property string titleText: ""
    // Items placed at the right end of the title bar (for instance a refresh button).
    default property alias content: body.data
    property alias actions: actionRow.data

    background: Rectangle { color: AppTheme.light.pageBackground }

    header: ToolBar {
        background: Rectangle { color: AppTheme.light.titleBarBackground }
        RowLayout {
            anchors.fill: parent
            IconButton {
                objectName: page.objectName + ".back"
                text: "‹"
                font.pixelSize: 30
                Accessible.name: "Back"
                onClicked: AppState.popPage()
            }
            Label {
                objectName: page.objectName + ".title"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: page.titleText
                elide: Text.ElideRight
                font.pixelSize: AppTheme.light.titleFontSize
                font.weight: AppTheme.light.titleFontWeight
                color: AppTheme.light.titleBarForeground
            }
            Row {
                id: actionRow
                Layout.minimumWidth: 48
                layoutDirection: Qt.RightToLeft
            }
        }
    }

    Item {
        id: body
        anchors.fill: parent
    }
}
