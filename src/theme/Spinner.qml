import QtQuick
import Tavo.Core
import QtQuick.Shapes

// A small circular progress spinner with a given line width and colour.
Item {
    id: spinner
    property color color: "white"
    property real lineWidth: 2
    property bool running: visible
    implicitWidth: 20
    implicitHeight: 20
    Accessible.role: Accessible.Indicator
    Accessible.name: "Chargement"

    Shape {
        id: arc
        anchors.fill: parent
        // Shapes are not antialiased by themselves; a multisampled layer smooths the arc.
        layer.enabled: true
        layer.samples: 4
        layer.smooth: true
        ShapePath {
            strokeColor: spinner.color
            strokeWidth: spinner.lineWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: spinner.width / 2
                centerY: spinner.height / 2
                radiusX: (spinner.width - spinner.lineWidth) / 2
                radiusY: (spinner.height - spinner.lineWidth) / 2
                startAngle: -90
                sweepAngle: 270
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: spinner.running
        }
    }
}
