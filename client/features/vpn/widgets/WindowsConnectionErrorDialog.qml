import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// Why a Windows connect failed and how to resolve it, shown as a dialog route of the root
// navigator. Its one button closes it; it gives no answer.
Dialog {
    id: dialog
    property string reasonTitle: ""
    property string reason: ""
    property string solutionTitle: ""
    property string solution: ""
    // Shown under the solution when not empty.
    property string scopeNote: ""
    property string closeText: ""
    property string closeObjectName: ""
    property var answerValue: undefined

    modal: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 48 : 360, 420)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    padding: 22

    background: Rectangle {
        radius: AppTheme.light.cardRadius
        color: AppTheme.light.cardBackground
    }

    header: Label {
        objectName: dialog.objectName + ".title"
        text: dialog.title
        wrapMode: Text.WordWrap
        padding: 22
        bottomPadding: 0
        font.pixelSize: 18
        font.bold: true
        color: "#1A1A1A"
    }

    contentItem: Flickable {
        implicitHeight: content.implicitHeight
        contentHeight: content.implicitHeight
        contentWidth: width
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            width: parent.width
            spacing: 6
            Label {
                Layout.fillWidth: true
                text: dialog.reasonTitle
                wrapMode: Text.WordWrap
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: "#1A1A1A"
            }
            Label {
                objectName: dialog.objectName + ".reason"
                Layout.fillWidth: true
                text: dialog.reason
                wrapMode: Text.WordWrap
                font.pixelSize: 14
                lineHeight: 1.25
                color: "#374151"
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 10
                text: dialog.solutionTitle
                wrapMode: Text.WordWrap
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: "#1A1A1A"
            }
            Label {
                objectName: dialog.objectName + ".solution"
                Layout.fillWidth: true
                text: dialog.solution
                wrapMode: Text.WordWrap
                font.pixelSize: 14
                lineHeight: 1.25
                color: "#374151"
            }
            Label {
                objectName: dialog.objectName + ".scope"
                Layout.fillWidth: true
                Layout.topMargin: 10
                visible: dialog.scopeNote !== ""
                text: dialog.scopeNote
                wrapMode: Text.WordWrap
                font.pixelSize: 13
                lineHeight: 1.2
                color: "#6B7280"
            }
        }
    }

    footer: Item {
        implicitHeight: closeButton.implicitHeight + 22
        ThemedButton {
            id: closeButton
            objectName: dialog.closeObjectName
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 22
            anchors.topMargin: 0
            text: dialog.closeText
            onClicked: dialog.close()
        }
    }
}
