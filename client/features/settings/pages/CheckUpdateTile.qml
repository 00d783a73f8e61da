import QtQuick
import QtQuick.Controls
import Zorv

// The "Check for Updates" row of the settings list: a fresh update check behind a progress
// dialog, then the update dialog or the up-to-date dialog.
SettingsRow {
    id: row
    objectName: "settings.checkUpdate"
    iconName: "update"
    title: S.of(row.locale, "check_for_updates")
    trailing: "none"

    UpdateTileController {
        id: controller
        locale: row.locale
    }

    onClicked: controller.checkForUpdate()
}
