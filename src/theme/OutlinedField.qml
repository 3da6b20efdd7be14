import QtQuick
import Tavo.Core
import QtQuick.Controls
import QtQuick.Controls.Material

// Material 3 outlined text field with a label that floats into the outline once the
// field has focus or text.
TextField {
    id: field
    property string label
    readonly property bool floating: activeFocus || text.length > 0

    implicitHeight: 56
    leftPadding: 16
    rightPadding: 16
    topPadding: 16
    bottomPadding: 16
    verticalAlignment: TextInput.AlignVCenter
    font.pixelSize: 16
    color: Theme.onSurface
    selectionColor: Theme.primary
    selectedTextColor: Theme.onPrimary
    placeholderText: ""
    Accessible.name: label
    Material.accent: Theme.primary

    background: Rectangle {
        radius: 4
        color: "transparent"
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Theme.primary : field.hovered ? Theme.onSurface : Theme.outline

        // Gap in the outline behind the floating label.
        Rectangle {
            visible: field.floating
            x: floatingLabel.x - 4
            y: -1
            width: floatingLabel.width + 8
            height: 3
            color: Theme.white
        }
    }

    Label {
        id: floatingLabel
        objectName: "floatingLabel"
        x: field.leftPadding - (field.floating ? 4 : 0)
        y: field.floating ? -height / 2 : (field.height - height) / 2
        text: field.label
        font.pixelSize: field.floating ? 12 : 16
        color: field.activeFocus ? Theme.primary : Theme.onSurfaceVariant
        Behavior on y { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
        Behavior on font.pixelSize { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
    }
}
