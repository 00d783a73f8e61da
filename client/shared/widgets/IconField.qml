import QtQuick
import QtQuick.Controls
import Zorv

// A filled, outlined text field with a leading icon and an optional trailing control.
TextField {
    id: field
    property string icon: ""
    property Item trailing: null

    leftPadding: AppTheme.light.fieldPaddingHorizontal + 30
    rightPadding: AppTheme.light.fieldPaddingHorizontal + (trailing ? trailing.width : 0)
    topPadding: AppTheme.light.fieldPaddingVertical
    bottomPadding: AppTheme.light.fieldPaddingVertical
    font.pixelSize: 16
    color: "#1A1A1A"
    placeholderTextColor: "#8A949E"
    selectByMouse: true

    onTrailingChanged: if (trailing) {
        trailing.parent = field
        trailing.anchors.right = field.right
        trailing.anchors.rightMargin = 6
        trailing.anchors.verticalCenter = field.verticalCenter
    }

    background: Rectangle {
        implicitHeight: 52
        radius: AppTheme.light.fieldRadius
        color: AppTheme.light.fieldFill
        border.color: field.activeFocus ? AppTheme.light.fieldFocusBorder : AppTheme.light.fieldBorder
        border.width: field.activeFocus ? AppTheme.light.fieldFocusBorderWidth
                                        : AppTheme.light.fieldBorderWidth
        Image {
            visible: field.icon.length > 0
            x: AppTheme.light.fieldPaddingHorizontal - 2
            anchors.verticalCenter: parent.verticalCenter
            width: 20
            height: 20
            sourceSize: Qt.size(40, 40)
            source: field.icon.length > 0 ? AppState.assetUrl(field.icon) : ""
        }
    }
}
