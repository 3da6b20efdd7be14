import QtQuick
import QtQuick.Shapes

// A Material icon drawn from its 24 × 24 outline, filled in one colour at any size;
// no icon font or image files to ship.
Item {
    id: icon
    property string name
    property color color: "white"
    implicitWidth: 24
    implicitHeight: 24

    readonly property var _outlines: ({
        "arrow_back": "M20 11H7.83l5.59-5.59L12 4l-8 8 8 8 1.41-1.41L7.83 13H20v-2z",
        "call": "M20.01 15.38c-1.23 0-2.42-.2-3.53-.56-.35-.12-.74-.03-1.01.24l-1.57 1.97c-2.83-1.35-5.48-3.9-6.89-6.83l1.95-1.66c.27-.28.35-.67.24-1.02-.37-1.11-.56-2.3-.56-3.53 0-.54-.45-.99-.99-.99H4.19C3.65 3 3 3.24 3 3.99 3 13.28 10.73 21 20.01 21c.71 0 .99-.63.99-1.18v-3.45c0-.54-.45-.99-.99-.99z",
        "videocam": "M17 10.5V7c0-.55-.45-1-1-1H4c-.55 0-1 .45-1 1v10c0 .55.45 1 1 1h12c.55 0 1-.45 1-1v-3.5l4 4v-11l-4 4z",
        "send": "M2.01 21L23 12 2.01 3 2 10l15 2-15 2z"
    })

    Shape {
        anchors.fill: parent
        // Shapes are not antialiased by themselves; a multisampled layer smooths them.
        layer.enabled: true
        layer.samples: 4
        layer.smooth: true
        ShapePath {
            strokeWidth: -1
            strokeColor: "transparent"
            fillColor: icon.color
            scale: Qt.size(icon.width / 24, icon.height / 24)
            PathSvg { path: icon._outlines[icon.name] || "" }
        }
    }
}
