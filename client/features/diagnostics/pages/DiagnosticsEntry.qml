import QtQuick
import QtQuick.Controls
import Zorv

// The small bug button that opens the diagnostics screen from wherever the user is stuck.
IconButton {
    id: entry
    objectName: "diagnostics.entry"
    icon.source: AppState.assetUrl("assets/ui/bug.svg")
    icon.color: "#6B7280"
    icon.width: 22
    icon.height: 22
    onClicked: {
        const view = entry.StackView.view ? entry.StackView.view : findView(entry)
        if (view)
            view.push(diagnosticsPage)
    }

    function findView(item) {
        for (let it = item; it; it = it.parent) {
            if (it.StackView && it.StackView.view)
                return it.StackView.view
        }
        return null
    }

    Component { id: diagnosticsPage; DiagnosticsPage {} }
}
