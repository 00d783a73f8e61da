import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The diagnostics screen as far as it exists yet: what it is for, and the way back.
Page {
    id: page
    objectName: "diagnostics.page"
    // Keeps the route of the screen below: this page is not a route of its own.
    property string route: StackView.view && StackView.index > 0
                           ? StackView.view.get(StackView.index - 1).route : ""

    background: Rectangle { color: AppTheme.light.pageBackground }

    header: ToolBar {
        background: Rectangle { color: AppTheme.light.titleBarBackground }
        RowLayout {
            anchors.fill: parent
            IconButton {
                objectName: "diagnostics.back"
                text: "‹"
                font.pixelSize: 30
                onClicked: page.StackView.view.pop()
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: S.of(page.locale, "diag_title")
                font.pixelSize: AppTheme.light.titleFontSize
                font.weight: AppTheme.light.titleFontWeight
                color: AppTheme.light.titleBarForeground
            }
            Item { implicitWidth: 48 }
        }
    }

    Label {
        objectName: "diagnostics.intro"
        anchors.fill: parent
        anchors.margins: 24
        wrapMode: Text.WordWrap
        text: S.of(page.locale, "diag_intro")
        font.pixelSize: 15
        color: "#374151"
    }
}
