import QtQuick
import QtQuick.Controls
import Zorv

// Stands in for the anti-phishing page, whose feature this build does not carry: its title and
// a line that it needs a system this build does not run on.
SubPage {
    id: page
    objectName: "antiPhishing.placeholder"
    titleText: S.of(page.locale, "ap_title")

    Label {
        objectName: "antiPhishing.placeholder.note"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 24
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        text: S.of(page.locale, "ap_requires_ios17")
        font.pixelSize: 15
        color: "#6B7280"
    }
}
