import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// A modal confirmation with two buttons, shown as a dialog route of the root navigator
// (AppState.showDialog / core::AppNavigator::showDialog). "Cancel" answers false, the confirm
// button true; Escape dismisses it without an answer. Its object name and its buttons' object
// names are given by the caller, so automation finds them. A destructive confirmation (one
// that signs out or deletes) has a red confirm button.
Dialog {
    id: dialog
    property string body: ""
    property string cancelText: ""
    property string confirmText: ""
    property string cancelObjectName: ""
    property string confirmObjectName: ""
    // Which button has the focus when the dialog opens: "cancel" or "confirm".
    property string initialFocus: "cancel"
    // Whether the buttons close the dialog with their answer. When false they only emit
    // cancelClicked() / confirmClicked(), and whoever showed the dialog takes it down.
    property bool closesOnAnswer: true
    // Whether confirming destroys something: the confirm button is red.
    property bool destructive: false
    // The answer: undefined until a button gives one.
    property var answerValue: undefined

    signal cancelClicked()
    signal confirmClicked()

    // Closes the dialog with `value` (true or false).
    function answer(value) {
        if (!dialog.opened && !dialog.visible)
            return
        dialog.answerValue = value
        dialog.close()
    }

    modal: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 48 : 360, 400)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    padding: 22

    onOpened: (dialog.initialFocus === "confirm" ? confirmButton : cancelButton).forceActiveFocus()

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
        implicitHeight: bodyLabel.implicitHeight
        contentHeight: bodyLabel.implicitHeight
        contentWidth: width
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Label {
            id: bodyLabel
            objectName: dialog.objectName + ".body"
            width: parent.width
            text: dialog.body
            wrapMode: Text.WordWrap
            font.pixelSize: 14
            lineHeight: 1.25
            color: "#374151"
        }
    }

    footer: RowLayout {
        spacing: 12
        Item { Layout.preferredWidth: 10 }
        Button {
            id: cancelButton
            objectName: dialog.cancelObjectName
            Layout.fillWidth: true
            Layout.bottomMargin: 22
            text: dialog.cancelText
            focusPolicy: Qt.StrongFocus
            onClicked: {
                dialog.cancelClicked()
                if (dialog.closesOnAnswer)
                    dialog.answer(false)
            }
        }
        ThemedButton {
            id: confirmButton
            objectName: dialog.confirmObjectName
            Layout.fillWidth: true
            Layout.bottomMargin: 22
            text: dialog.confirmText
            fill: dialog.destructive ? "#E53935" : AppTheme.light.buttonBackground
            focusPolicy: Qt.StrongFocus
            onClicked: {
                dialog.confirmClicked()
                if (dialog.closesOnAnswer)
                    dialog.answer(true)
            }
        }
        Item { Layout.preferredWidth: 10 }
    }
}
