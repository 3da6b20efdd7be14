import QtQuick
import Tavo.Core
import QtQuick.Controls
import QtQuick.Controls.Material

// Material 3 filled button: stadium shape, sentence-case label, an optional spinner
// in place of the label while busy.
Button {
    id: control
    property color fillColor: Theme.blue
    property color labelColor: Theme.white
    property bool busy: false
    readonly property alias label: label
    readonly property alias spinner: spinner

    implicitHeight: 40
    topInset: 0
    bottomInset: 0
    leftInset: 0
    rightInset: 0
    padding: 0
    leftPadding: 24
    rightPadding: 24
    font.pixelSize: 15
    font.weight: Font.DemiBold
    font.capitalization: Font.MixedCase
    focusPolicy: Qt.StrongFocus

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Text {
            id: label
            anchors.centerIn: parent
            visible: !control.busy
            text: control.text
            font: control.font
            color: control.labelColor
        }
        Spinner {
            id: spinner
            anchors.centerIn: parent
            visible: control.busy
            width: 20
            height: 20
            lineWidth: 2
            color: control.labelColor
        }
    }

    background: Rectangle {
        implicitWidth: 64
        radius: height / 2
        color: control.fillColor
        opacity: control.enabled || control.busy ? 1 : 0.38
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.labelColor
            // State layer: hover and press feedback; a disabled button has none.
            opacity: !control.enabled ? 0 : control.down ? 0.12 : control.hovered || control.visualFocus ? 0.08 : 0
        }
    }
}
