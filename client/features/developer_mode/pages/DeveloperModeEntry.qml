import QtQuick
import QtQuick.Controls
import Zorv

// The settings row that opens the developer-mode page.
SettingsRow {
    id: entry
    objectName: "developerMode.entry"
    iconName: "flask"
    title: S.of(entry.locale, "dev_mode_title")
    trailing: "chevron"
    onClicked: AppState.pushPage(AppState.typeComponent("DeveloperModePage"))
}
