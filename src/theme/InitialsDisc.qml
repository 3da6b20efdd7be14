import QtQuick
import Tavo.Core

// A round disc in the green-to-blue gradient with initials centred in white, bold.
Rectangle {
    id: disc
    property string text
    property int fontSize: 16
    readonly property alias label: label

    implicitWidth: 46
    implicitHeight: 46
    radius: width / 2
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop { position: 0; color: Theme.green }
        GradientStop { position: 1; color: Theme.blue }
    }

    Text {
        id: label
        anchors.centerIn: parent
        text: disc.text
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: disc.fontSize
        font.bold: true
    }
}
