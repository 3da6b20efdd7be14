import QtQuick
import Tavo.Core

// Shown while the previous sign-in is being restored.
Rectangle {
    color: Theme.navy
    Accessible.role: Accessible.Pane
    Accessible.name: "Démarrage"
    Spinner {
        anchors.centerIn: parent
        width: 36
        height: 36
        lineWidth: 4
        color: Theme.white
    }
}
