import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tavo.Core

// A round control holding one icon: bare on a bar, or on a filled disc. Its `text` is
// not drawn; it names the control for screen readers. Hover, focus and press feedback
// stay inside the circle.
AbstractButton {
    id: control
    property string iconName
    property color iconColor: Theme.white
    property color fillColor: "transparent"
    property real iconSize: 24
    property string toolTip

    implicitWidth: 48
    implicitHeight: 48
    padding: 0
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: toolTip

    ToolTip.visible: toolTip.length > 0 && (hovered || visualFocus)
    ToolTip.text: toolTip
    ToolTip.delay: 500

    contentItem: Item {
        IconShape {
            anchors.centerIn: parent
            width: control.iconSize
            height: control.iconSize
            name: control.iconName
            color: control.iconColor
        }
    }

    background: Rectangle {
        radius: width / 2
        color: control.fillColor
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: control.iconColor
            opacity: !control.enabled ? 0 : control.down ? 0.16 : control.hovered || control.visualFocus ? 0.10 : 0
        }
    }
}
