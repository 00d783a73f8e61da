import QtQuick
import Zorv

// Wraps the root navigator: whatever it holds is shown unchanged, and while the
// native host waits for an answer to a quit with a pending system-proxy restore, one quit dialog
// per request is shown over it (MacProxyPendingQuitDialogHostState).
Item {
    id: host
    default property alias content: holder.data
    readonly property alias hostState: hostState

    MacProxyPendingQuitDialogHostState { id: hostState }

    Item {
        id: holder
        anchors.fill: parent
    }

    Component.onCompleted: hostState.start()
}
