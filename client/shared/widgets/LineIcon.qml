import QtQuick
import QtQuick.Shapes

// A line icon drawn from an SVG path on a 24 by 24 grid, in any colour and size: one of the
// named icons below, or any `path`.
Shape {
    id: root
    // "home", "globe", "gear", "arrowUp", "arrowDown", "warning", "shield", and the settings
    // icons: "chevronRight", "external", "logout", "flask", "devices", "update", "language",
    // "trash", "info", "copy", "check", "apps", "flag", "play", "pause", "save", "share",
    // "refresh", "lock", "doc", "bug", "dot".
    property string name: ""
    property string path: root.paths[root.name] || ""
    property color color: "#1A1A1A"
    property real size: 24
    property real strokeWidth: 2
    property color fill: "transparent"

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    antialiasing: true

    readonly property var paths: ({
        home: "M3 10.5L12 3l9 7.5V20a1 1 0 0 1-1 1h-5v-6h-6v6H4a1 1 0 0 1-1-1z",
        globe: "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z M3 12h18 M12 3c2.5 2.5 3.8 5.5 3.8 9s-1.3 6.5-3.8 9 M12 3c-2.5 2.5-3.8 5.5-3.8 9s1.3 6.5 3.8 9",
        gear: "M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z M19.4 15a1.65 1.65 0 0 0 .33 1.82l.06.06a2 2 0 1 1-2.83 2.83l-.06-.06a1.65 1.65 0 0 0-1.82-.33 1.65 1.65 0 0 0-1 1.51V21a2 2 0 1 1-4 0v-.09A1.65 1.65 0 0 0 9 19.4a1.65 1.65 0 0 0-1.82.33l-.06.06a2 2 0 1 1-2.83-2.83l.06-.06A1.65 1.65 0 0 0 4.68 15a1.65 1.65 0 0 0-1.51-1H3a2 2 0 1 1 0-4h.09A1.65 1.65 0 0 0 4.6 9a1.65 1.65 0 0 0-.33-1.82l-.06-.06a2 2 0 1 1 2.83-2.83l.06.06A1.65 1.65 0 0 0 9 4.68a1.65 1.65 0 0 0 1-1.51V3a2 2 0 1 1 4 0v.09a1.65 1.65 0 0 0 1 1.51 1.65 1.65 0 0 0 1.82-.33l.06-.06a2 2 0 1 1 2.83 2.83l-.06.06A1.65 1.65 0 0 0 19.4 9a1.65 1.65 0 0 0 1.51 1H21a2 2 0 1 1 0 4h-.09a1.65 1.65 0 0 0-1.51 1z",
        arrowUp: "M12 19V5 M5 12l7-7 7 7",
        arrowDown: "M12 5v14 M19 12l-7 7-7-7",
        warning: "M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z M12 9v4 M12 17h.01",
        shield: "M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z",
        chevronRight: "M9 6l6 6-6 6",
        external: "M14 4h6v6 M20 4l-9 9 M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5",
        logout: "M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4 M16 17l5-5-5-5 M21 12H9",
        flask: "M9 3h6 M10 3v6L4.5 18.5A1.7 1.7 0 0 0 6 21h12a1.7 1.7 0 0 0 1.5-2.5L14 9V3 M7 15h10",
        devices: "M4 5h12a1 1 0 0 1 1 1v8H3V6a1 1 0 0 1 1-1z M1 17h15 M19 9h3v10h-3z",
        update: "M21 12a9 9 0 1 1-2.6-6.4 M21 3v6h-6 M12 8v5l3 2",
        language: "M4 5h9 M8.5 3v2 M11 5c-1 4-4 7-7 8 M6 9c1 2 3 3.5 5 4 M13 21l4-10 4 10 M14.5 17h5",
        trash: "M3 6h18 M8 6V4a1 1 0 0 1 1-1h6a1 1 0 0 1 1 1v2 M19 6l-1 14a1 1 0 0 1-1 1H7a1 1 0 0 1-1-1L5 6 M10 11v6 M14 11v6",
        info: "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z M12 11v6 M12 7.5h.01",
        copy: "M9 9h11v11H9z M5 15H4V4h11v1",
        check: "M4 12.5l5 5L20 6.5",
        apps: "M4 4h6v6H4z M14 4h6v6h-6z M4 14h6v6H4z M14 14h6v6h-6z",
        flag: "M5 21V4 M5 4h11l-2 4 2 4H5",
        play: "M7 4l13 8-13 8z",
        pause: "M7 4h3v16H7z M14 4h3v16h-3z",
        save: "M5 3h11l5 5v11a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z M7 3v5h8 M7 21v-7h10v7",
        share: "M4 12v7a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-7 M16 6l-4-4-4 4 M12 2v13",
        refresh: "M20 11a8 8 0 1 0-2.3 5.7 M20 4v7h-7",
        lock: "M5 11h14v10H5z M8 11V7a4 4 0 0 1 8 0v4",
        doc: "M6 2h9l5 5v15H6z M14 2v6h6 M9 13h8 M9 17h8",
        bug: "M8 8h8v9a4 4 0 0 1-8 0z M9 8a3 3 0 0 1 6 0 M4 12h4 M16 12h4 M5 18l3-2 M19 18l-3-2 M5 6l3 2 M19 6l-3 2",
        dot: "M12 7a5 5 0 1 0 0 10a5 5 0 1 0 0-10z"
    })

    ShapePath {
        strokeColor: root.color
        strokeWidth: root.strokeWidth
        fillColor: root.fill
        capStyle: ShapePath.RoundCap
        joinStyle: ShapePath.RoundJoin
        scale: Qt.size(root.size / 24, root.size / 24)
        PathSvg { path: root.path }
    }
}
