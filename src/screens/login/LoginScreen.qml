import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Shapes
import Tavo.Core

// The sign-in form. It keeps only the two typed texts; progress and failure come from
// the state's `busy` and `error`.
Item {
    id: screen
    required property AppState appState

    readonly property alias emailField: email
    readonly property alias passwordField: password
    readonly property alias submitButton: submit
    readonly property alias errorLine: errorText
    readonly property alias card: card
    readonly property alias header: header
    readonly property alias subtitle: subtitle

    function _submit() {
        appState.submitLogin(email.text, password.text)
    }

    // Navy at the top-left corner to blue at the bottom-right one.
    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: LinearGradient {
                x1: 0; y1: 0
                x2: screen.width; y2: screen.height
                GradientStop { position: 0; color: Theme.navy }
                GradientStop { position: 1; color: Theme.blue }
            }
            startX: 0; startY: 0
            PathLine { x: screen.width; y: 0 }
            PathLine { x: screen.width; y: screen.height }
            PathLine { x: 0; y: screen.height }
            PathLine { x: 0; y: 0 }
        }
    }

    // The card's elevation as soft stacked outlines beneath it, a key light above: the
    // look of Material's shadow without an offscreen layer and its shader, which alone
    // cost the first frame some 40 ms.
    Repeater {
        model: card.elevation
        Rectangle {
            required property int index
            readonly property int spread: index + 1
            x: card.x - spread
            y: card.y - spread + card.elevation / 2
            width: card.width + 2 * spread
            height: card.height + 2 * spread
            radius: card.radius + spread
            color: Qt.rgba(0, 0, 0, 0.035)
        }
    }

    Rectangle {
        id: card
        anchors.centerIn: parent
        width: 380
        height: column.implicitHeight + 2 * column.anchors.margins
        radius: 16
        color: Theme.white
        readonly property int elevation: 8

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 28
            spacing: 12

            Label {
                id: header
                Layout.alignment: Qt.AlignHCenter
                text: "Tavo"
                color: Theme.navy
                font.pixelSize: 34
                font.bold: true
                Accessible.role: Accessible.Heading
            }
            Label {
                id: subtitle
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 12
                text: "Quendra"
                color: Theme.grey500
                font.pixelSize: 16
            }

            OutlinedField {
                id: email
                Layout.fillWidth: true
                label: "E-mail"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                // Enter here does not submit; Tab moves on to the password.
                KeyNavigation.tab: password
            }

            OutlinedField {
                id: password
                Layout.fillWidth: true
                label: "Mot de passe"
                echoMode: TextInput.Password
                passwordCharacter: "•"
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                KeyNavigation.tab: submit
                // Enter submits, also while an attempt is under way.
                onAccepted: screen._submit()
            }

            Label {
                id: errorText
                Layout.fillWidth: true
                visible: screen.appState.error !== undefined && screen.appState.error !== null
                text: visible ? screen.appState.error : ""
                color: Theme.red500
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            FilledButton {
                id: submit
                Layout.fillWidth: true
                Layout.topMargin: 4
                implicitHeight: 46
                text: "Se connecter"
                busy: screen.appState.busy
                enabled: !screen.appState.busy
                Accessible.name: "Se connecter"
                onClicked: screen._submit()
            }
        }
    }
}
