import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// Route "/disclosure": what data the app uses, to accept before signing in.
Page {
    id: page
    objectName: "disclosure.page"
    property string route: "/disclosure"
    property bool agreed: false

    DisclosureController { id: controller }

    background: Rectangle { color: AppTheme.light.pageBackground }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(column.implicitHeight + 48, height)
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: flick.width - 48
            spacing: 18

            Rectangle {
                objectName: "disclosure.emblem"
                Layout.alignment: Qt.AlignHCenter
                width: 76
                height: 76
                radius: 38
                gradient: Gradient {
                    GradientStop { position: 0.0; color: "#2DD4BF" }
                    GradientStop { position: 1.0; color: "#0F766E" }
                }
                Image {
                    anchors.centerIn: parent
                    width: 44
                    height: 44
                    sourceSize: Qt.size(88, 88)
                    source: AppState.assetUrl("assets/ui/shield.svg")
                }
            }

            Label {
                objectName: "disclosure.title"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: S.of(page.locale, "disclosure_title")
                font.pixelSize: 22
                font.bold: true
                color: "#1A1A1A"
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: body.implicitHeight + 36
                radius: AppTheme.light.cardRadius
                color: AppTheme.light.cardBackground
                Label {
                    id: body
                    objectName: "disclosure.body"
                    x: 18
                    y: 18
                    width: parent.width - 36
                    wrapMode: Text.WordWrap
                    text: S.of(page.locale, "disclosure_body")
                    font.pixelSize: 14
                    lineHeight: 1.3
                    color: "#374151"
                }
            }

            Label {
                objectName: "disclosure.privacy"
                Layout.alignment: Qt.AlignRight
                text: S.of(page.locale, "disclosure_privacy_link")
                font.pixelSize: 14
                font.underline: true
                color: AppTheme.light.accent
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: controller.openPrivacyPolicy()
                }
            }

            // A tap anywhere on the row flips the box.
            Rectangle {
                objectName: "disclosure.agreeRow"
                Layout.fillWidth: true
                implicitHeight: agreeRow.implicitHeight + 16
                color: "transparent"
                MouseArea {
                    anchors.fill: parent
                    onClicked: page.agreed = !page.agreed
                }
                RowLayout {
                    id: agreeRow
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 8
                    CheckBox {
                        id: agreeBox
                        objectName: "disclosure.agree"
                        checked: page.agreed
                        // An undetermined state counts as not ticked.
                        onToggled: page.agreed = checkState === Qt.Checked
                    }
                    Label {
                        objectName: "disclosure.agreeText"
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        text: S.of(page.locale, "disclosure_agree")
                        font.pixelSize: 14
                        color: "#1A1A1A"
                    }
                }
            }

            ThemedButton {
                objectName: "disclosure.continue"
                Layout.fillWidth: true
                text: S.of(page.locale, "disclosure_continue")
                enabled: page.agreed
                onClicked: controller.accept()
            }
        }
    }
}
