import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Tavo.Core

// A labelled round control: a coloured disc with a white icon and the label under it.
// The disc alone is the tap target and its press feedback stays inside the circle.
Column {
    id: action
    property string text
    property string iconPath
    property color discColor: Theme.blue
    property int discSize: 72
    // Where Tab and Shift+Tab go from the disc.
    property Item nextTab: null
    property Item previousTab: null
    readonly property alias button: disc
    readonly property alias label: label
    signal activated()

    spacing: 8

    AbstractButton {
        id: disc
        anchors.horizontalCenter: parent.horizontalCenter
        width: action.discSize
        height: action.discSize
        focusPolicy: Qt.StrongFocus
        hoverEnabled: true
        Accessible.role: Accessible.Button
        Accessible.name: action.text
        Accessible.onPressAction: action.activated()
        onClicked: action.activated()
        KeyNavigation.tab: action.nextTab
        KeyNavigation.backtab: action.previousTab
        Keys.onReturnPressed: action.activated()
        Keys.onEnterPressed: action.activated()

        background: Rectangle {
            radius: width / 2
            color: action.discColor
            // Keyboard focus: a white ring inside the edge.
            border.width: disc.visualFocus ? 3 : 0
            border.color: Theme.white

            Ripple {
                width: parent.width
                height: parent.height
                clipRadius: width / 2
                pressed: disc.pressed
                anchor: disc
                active: disc.down || disc.visualFocus || disc.hovered
                color: Qt.rgba(Theme.white.r, Theme.white.g, Theme.white.b, 0.24)
            }
        }
        contentItem: Item {
            PathIcon {
                anchors.centerIn: parent
                size: 32
                color: Theme.white
                path: action.iconPath
            }
        }
    }

    Text {
        id: label
        anchors.horizontalCenter: parent.horizontalCenter
        text: action.text
        color: Theme.white
        font.family: Theme.fontFamily
        font.pixelSize: 14
        Accessible.ignored: true
    }
}
