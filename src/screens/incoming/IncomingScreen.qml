import QtQuick
import QtQuick.Controls
import Tavo.Core

// Placeholder until this screen is built; it carries what the router hands it.
Rectangle {
    id: screen
    required property AppState appState
    required property var incoming
    color: Theme.navy
    Label {
        anchors.centerIn: parent
        color: Theme.white
        text: "IncomingScreen"
    }
}
