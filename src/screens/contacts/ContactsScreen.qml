import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavo.Core

// Signed-in home. For now: the top bar with the sign-out control.
Item {
    id: screen
    required property AppState appState

    readonly property alias signOutButton: signOut

    Rectangle {
        id: bar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 64
        color: Theme.navy
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            Label {
                text: "Tavo"
                color: Theme.white
                font.pixelSize: 22
                font.weight: Font.DemiBold
                Layout.fillWidth: true
            }
            Button {
                id: signOut
                flat: true
                text: "Déconnexion"
                font.capitalization: Font.MixedCase
                Material.foreground: Theme.white
                Accessible.name: "Déconnexion"
                onClicked: screen.appState.signOut()
            }
        }
    }

    Label {
        anchors.centerIn: parent
        anchors.verticalCenterOffset: bar.height / 2
        text: "Aucun contact pour le moment."
        color: Theme.onSurfaceVariant
    }
}
