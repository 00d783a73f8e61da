import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// Data and privacy: the privacy policy (in the browser), the diagnostics screen and the
// deletion of the account (a dialog that asks for the password).
SubPage {
    id: page
    objectName: "dataPrivacy.page"
    titleText: S.of(page.locale, "data_privacy")

    DataPrivacyController { id: controller }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0

            SettingsRow {
                objectName: "dataPrivacy.privacy"
                Layout.fillWidth: true
                title: S.of(page.locale, "privacy")
                trailing: "external"
                onClicked: controller.openPrivacyPolicy()
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#D8DEE4" }
            SettingsRow {
                objectName: "dataPrivacy.diagnostics"
                Layout.fillWidth: true
                title: S.of(page.locale, "diag_title")
                trailing: "chevron"
                onClicked: AppState.pushPage(AppState.typeComponent("DiagnosticsPage"))
            }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: "#D8DEE4" }
            SettingsRow {
                objectName: "dataPrivacy.delete"
                Layout.fillWidth: true
                iconName: "trash"
                title: S.of(page.locale, "delete_account")
                trailing: "none"
                destructive: true
                onClicked: controller.openDeleteDialog()
            }
        }
    }
}
