import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavo.Core
import Tavo.Incoming

// The ringing call, over the whole window: who calls, how, and the two answers. It
// holds nothing of its own; both answers go straight to the state.
Rectangle {
    id: screen
    required property AppState appState
    required property var incoming

    readonly property string callerName: incoming ? incoming.from : ""
    readonly property string initials: IncomingCall._initials(callerName)
    readonly property string callLineText: IncomingCall.callLine(incoming ? incoming.mode : "")

    readonly property alias disc: disc
    readonly property alias nameLine: nameLine
    readonly property alias callLine: callLine
    readonly property alias declineButton: decline
    readonly property alias acceptButton: accept

    // Handset outlines on a 24 × 24 grid.
    readonly property string handsetPath: "M20.01 15.38c-1.23 0-2.42-.2-3.53-.56-.35-.12-.74-.03-1.01.24l-1.57 1.97c-2.83-1.35-5.48-3.9-6.89-6.83l1.95-1.66c.27-.28.35-.67.24-1.02-.37-1.11-.56-2.3-.56-3.53 0-.54-.45-.99-.99-.99H4.19C3.65 3 3 3.24 3 3.99 3 13.28 10.73 21 20.01 21c.71 0 .99-.63.99-1.18v-3.45c0-.54-.45-.99-.99-.99z"
    readonly property string hangUpPath: "M12 9c-1.6 0-3.15.25-4.6.72v3.1c0 .39-.23.74-.56.9-.98.49-1.87 1.12-2.66 1.85-.18.18-.43.28-.7.28-.28 0-.53-.11-.71-.29L.29 13.08c-.18-.17-.29-.42-.29-.7 0-.28.11-.53.29-.71C3.34 8.78 7.46 7 12 7s8.66 1.78 11.71 4.67c.18.18.29.43.29.71 0 .28-.11.53-.29.71l-2.48 2.48c-.18.18-.43.29-.71.29-.27 0-.52-.11-.7-.28-.79-.74-1.69-1.36-2.67-1.85-.33-.16-.56-.5-.56-.9v-3.1C15.15 9.25 13.6 9 12 9z"

    color: Theme.navy
    // Screen readers hear the ringing call as an alert.
    Accessible.role: Accessible.AlertMessage
    Accessible.name: callLineText + ", " + callerName
    // The keyboard stays on the overlay too: Tab goes round its two answers only.
    focus: true
    KeyNavigation.tab: decline.button
    KeyNavigation.backtab: accept.button

    Column {
        anchors.centerIn: parent
        width: parent.width - 32

        InitialsDisc {
            id: disc
            anchors.horizontalCenter: parent.horizontalCenter
            width: 104
            height: 104
            fontSize: 38
            text: screen.initials
            Accessible.ignored: true
        }
        Item { width: 1; height: 18 }
        Text {
            id: nameLine
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            text: screen.callerName
            color: Theme.white
            font.family: Theme.fontFamily
            font.pixelSize: 24
            font.weight: Font.DemiBold
        }
        Item { width: 1; height: 6 }
        Text {
            id: callLine
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: screen.callLineText
            color: Theme.white80
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
    }

    // Equal space before, between and after the two answers.
    RowLayout {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; bottomMargin: 44 }
        spacing: 0
        Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }
        RoundAction {
            id: decline
            text: "Refuser"
            discColor: Theme.red
            iconPath: screen.hangUpPath
            nextTab: accept.button
            previousTab: accept.button
            onActivated: screen.appState.declineCall()
        }
        Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }
        RoundAction {
            id: accept
            text: "Accepter"
            discColor: Theme.signalGreen
            iconPath: screen.handsetPath
            nextTab: decline.button
            previousTab: decline.button
            onActivated: screen.appState.acceptCall()
        }
        Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }
    }

    Component.onCompleted: {
        // Whatever had the keyboard beneath loses it while the call rings.
        forceActiveFocus()
        IncomingCall.announce(screen)
    }
}
