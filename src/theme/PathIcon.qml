import QtQuick
import QtQuick.Shapes

// A one-colour icon drawn from an SVG path on a 24 × 24 grid, scaled to `size`.
Item {
    id: icon
    property string path
    property color color: "white"
    property real size: 24

    implicitWidth: size
    implicitHeight: size
    // The shape renderer has no anti-aliasing of its own: multisample its layer.
    layer.enabled: true
    layer.samples: 4
    layer.smooth: true

    Shape {
        width: 24
        height: 24
        scale: icon.size / 24
        transformOrigin: Item.TopLeft
        ShapePath {
            strokeWidth: -1
            fillColor: icon.color
            PathSvg { path: icon.path }
        }
    }
}
