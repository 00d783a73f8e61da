import QtQuick
import QtQuick.Controls
import Zorv

// The root navigator: named routes on one stack. Screens ask AppState for route changes.
Item {
    id: root
    objectName: "app.navigator"

    readonly property string currentRoute: stack.currentItem && stack.currentItem.route !== undefined
                                           ? stack.currentItem.route : ""
    readonly property alias depth: stack.depth

    // Only the splash is part of the first frame. Every other route's page, and every type it
    // uses, is compiled the first time the app goes there (AppState.typeComponent).
    Component { id: splashRoute; SplashPage {} }
    readonly property var routePageTypes: ({
        "/disclosure": "DisclosurePage",
        "/welcome": "WelcomePage",
        "/login": "LoginPage",
        "/home": "AppShell"
    })

    // The pages pushed over a route (AppState.pushPage). They belong to the route below them:
    // replacing the route takes them down with it.
    property var subPages: []

    function routePageOnTop() {
        root.subPages = root.subPages.filter(page => page !== null)
        for (let index = stack.depth - 1; index > 0; --index) {
            const page = stack.get(index, StackView.DontLoad)
            if (root.subPages.indexOf(page) < 0)
                return page
        }
        return stack.get(0, StackView.DontLoad)
    }

    function componentFor(route) {
        if (route === "/")
            return splashRoute
        const type = root.routePageTypes[route]
        return type === undefined ? null : AppState.typeComponent(type)
    }

    // Every route is shown inside the pending-quit dialog host. The stack's pages
    // are the page routes; dialog routes (AppState.showDialog) open over its window.
    MacProxyPendingQuitDialogHost {
        objectName: "app.pendingQuitHost"
        anchors.fill: parent

        StackView {
            id: stack
            objectName: "app.stack"
            anchors.fill: parent
            onBusyChanged: if (!busy) AppState.navigationSettled()
            Component.onCompleted: {
                AppState.attachNavigator(stack)
                stack.push(splashRoute, { route: "/" }, StackView.Immediate)
            }
        }
    }

    Connections {
        target: AppState
        function onNavigationRequested(action, route) {
            const component = root.componentFor(route)
            if (component === null)
                return
            if (action === "replace")
                stack.replace(root.routePageOnTop(), component, { route: route })
            else if (action === "push")
                stack.push(component, { route: route })
            else if (action === "reset")
                stack.replace(null, component, { route: route })
        }
        function onPagePushRequested(component, properties) {
            const props = Object.assign({}, properties)
            props.route = root.currentRoute
            const page = stack.push(component, props)
            if (page)
                root.subPages.push(page)
        }
        function onPagePopRequested() {
            if (stack.depth > 1)
                stack.pop()
        }
        function onSnackBarRequested(text) { snackBar.show(text) }
    }

    SnackBar {
        id: snackBar
        objectName: "app.snackBar"
    }
}
