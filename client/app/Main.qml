import QtQuick
import QtQuick.Controls
import Zorv

// The app's one window. Its locale is always one of the five interface languages, so every
// control below it (and every S.of lookup that passes a control's locale) follows a language
// change at once.
ApplicationWindow {
    id: window
    objectName: "app.window"
    title: "Zorv VPN"
    width: 420
    height: 760
    visible: true
    locale: AppState.locale

    // The route on top of the navigator ("/", "/disclosure", "/welcome", "/login", "/home").
    readonly property alias currentRoute: appWidget.currentRoute

    palette.highlight: AppTheme.light.accent
    palette.window: AppTheme.light.pageBackground
    palette.base: AppTheme.light.fieldFill
    palette.windowText: AppTheme.light.titleBarForeground
    palette.text: AppTheme.light.titleBarForeground

    background: Rectangle { color: AppTheme.light.pageBackground }

    AppWidget {
        id: appWidget
        anchors.fill: parent
    }
}
