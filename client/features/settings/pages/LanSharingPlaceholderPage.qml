import QtQuick
import QtQuick.Controls
import Zorv

// Network sharing, whose screen this build does not have yet: the title bar and the way back.
SubPage {
    id: page
    objectName: "lanSharing.placeholder"
    titleText: S.of(page.locale, "allow_lan_title")
}
