import QtQuick
import Tavo.Core

// A red count badge of radius 11. The full count is always shown: a count too wide for
// the disc stretches it into a pill with the same round ends.
Rectangle {
    id: badge
    property string text
    readonly property alias label: label

    implicitHeight: 22
    implicitWidth: Math.max(22, label.implicitWidth + 12)
    radius: 11
    color: Theme.red

    Text {
        id: label
        anchors.centerIn: parent
        text: badge.text
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
}
