import QtQuick
import Zorv

// The app icon (its picture is a rounded square on a transparent ground).
Image {
    id: root
    property real size: 120
    width: size
    height: size
    source: AppState.assetUrl("assets/icon/app_icon.png")
    sourceSize.width: size * 2
    sourceSize.height: size * 2
    fillMode: Image.PreserveAspectFit
    smooth: true
    // Each size is decoded for the page that shows it and goes with the page (the splash's
    // large one is not kept in the shared image cache for the rest of the run).
    cache: false
}
