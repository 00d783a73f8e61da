import QtQuick
import Zorv

// Lets the native side bring the anti-phishing page to the front while the home shell exists,
// and keeps the anti-phishing synchronisation alive meanwhile. It draws nothing.
Item {
    id: listener
    objectName: "antiPhishing.openListener"

    AntiPhishingOpenListenerController {
        id: controller
        objectName: "antiPhishing.openListener.controller"
        onOpenRequested: AppState.pushPage(AppState.typeComponent("AntiPhishingPage"), { openListener: controller })
    }
    Component.onCompleted: controller.start()
}
