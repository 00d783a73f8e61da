import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zorv

// The developer-mode switch and the features still in testing. The feature rows act the same
// whatever the switch says, so a feature's page can be looked at before it is turned on.
SubPage {
    id: page
    objectName: "developerMode.page"
    titleText: S.of(page.locale, "dev_mode_title")

    // The page types of the features that have one, by feature identifier; a page is compiled
    // when it is first opened.
    readonly property var featurePages: ({ "anti_phishing_alerts": "AntiPhishingPage" })

    DeveloperModePageController {
        id: controller
        locale: page.locale
    }
    Component.onCompleted: controller.start()

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 0

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: switchRow.implicitHeight + 24
                radius: AppTheme.light.cardRadius
                color: AppTheme.light.cardBackground

                RowLayout {
                    id: switchRow
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 12
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: S.of(page.locale, "dev_mode_switch")
                            font.pixelSize: 16
                            color: "#1A1A1A"
                            wrapMode: Text.WordWrap
                        }
                        Label {
                            Layout.fillWidth: true
                            text: S.of(page.locale, "dev_mode_intro")
                            font.pixelSize: 13
                            color: "#6B7280"
                            wrapMode: Text.WordWrap
                        }
                    }
                    Switch {
                        id: developerSwitch
                        objectName: "developerMode.switch"
                        checked: controller.value
                        enabled: controller.switchEnabled
                        Accessible.name: S.of(page.locale, "dev_mode_switch")
                        onToggled: {
                            const wanted = developerSwitch.checked
                            // The switch shows the stored value, never its own guess.
                            developerSwitch.checked = Qt.binding(function() { return controller.value })
                            controller.change(wanted)
                        }
                    }
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 20
                implicitHeight: 1
                color: "#D1D5DB"
            }

            Label {
                objectName: "developerMode.features"
                Layout.fillWidth: true
                Layout.topMargin: 16
                Layout.bottomMargin: 8
                leftPadding: 4
                text: S.of(page.locale, "dev_mode_features").toUpperCase()
                font.pixelSize: 12
                font.weight: Font.DemiBold
                font.letterSpacing: 0.6
                color: "#6B7280"
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: featureList.implicitHeight
                radius: AppTheme.light.cardRadius
                color: AppTheme.light.cardBackground
                clip: true

                Column {
                    id: featureList
                    width: parent.width
                    Repeater {
                        model: controller.features
                        delegate: Column {
                            required property var modelData
                            required property int index
                            width: featureList.width
                            Rectangle {
                                visible: index > 0
                                x: 16
                                width: parent.width - 16
                                height: 1
                                color: "#E5E7EB"
                            }
                            SettingsRow {
                                objectName: "experimental_feature_" + modelData.id
                                width: parent.width
                                title: modelData.title
                                subtitle: modelData.subtitle
                                trailing: modelData.hasPage ? "chevron" : "none"
                                // A feature without a page has no tap action.
                                enabled: modelData.hasPage
                                onClicked: {
                                    const target = page.featurePages[modelData.id]
                                    if (target)
                                        AppState.pushPage(AppState.typeComponent(target))
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
