import QtQuick
import QtQuick.Controls
import Zorv

// The small beetle button that opens the diagnostics screen from wherever the user is stuck. It
// pushes the screen over the page it sits on, which keeps its route.
IconButton {
    id: entry
    objectName: "diagnostics.entry"
    icon.source: AppState.assetUrl("assets/ui/bug.svg")
    icon.color: "#9CA3AF"
    icon.width: 22
    icon.height: 22
    readonly property string tooltipText: S.of(entry.locale, "diag_title")
    Accessible.name: entry.tooltipText
    ToolTip.text: entry.tooltipText
    ToolTip.visible: entry.hovered
    ToolTip.delay: 500
    onClicked: AppState.pushPage(AppState.typeComponent("DiagnosticsPage"))
}
