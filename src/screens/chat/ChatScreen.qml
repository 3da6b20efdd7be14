import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tavo.Core
import Tavo.Chat

// The conversation with one contact. It keeps only the typed text and the list's scroll
// position; messages come from the state, and every action goes to the state.
Rectangle {
    id: screen
    required property AppState appState
    // The contact as it was when the conversation was opened.
    required property var contact

    readonly property alias backButton: back
    readonly property alias audioButton: audio
    readonly property alias videoButton: video
    readonly property alias topBar: bar
    readonly property alias nameLabel: name
    readonly property alias presenceLabel: presence
    readonly property alias messageArea: area
    readonly property alias emptyText: empty
    readonly property alias messageList: list
    readonly property alias messageModel: messages
    readonly property alias inputFrame: frame
    readonly property alias inputField: input
    readonly property alias sendButton: send

    // This screen's own colours.
    readonly property color areaColor: "#FFF1F5F9"
    readonly property color faintText: "#FF94A3B8"
    readonly property color pillColor: "#FFE2E8F0"
    readonly property color pillText: "#FF64748B"

    // While a ringing call lies over the screen, nothing here takes input, the keyboard
    // included; the typed text stays.
    readonly property bool covered: !!appState.incoming

    color: Theme.pageBackground

    function _submit() {
        const text = input.text.trim()
        if (text.length === 0)
            return
        appState.sendMessage(text)
        // Cleared before the server has stored it; a failed send brings the text back.
        input.clear()
        input.forceActiveFocus()
    }

    function _giveBack(text) {
        input.text = recovery.merged(input.text, text)
        input.cursorPosition = input.length
    }

    // Each drawing ends with the list at its end, at once.
    function _toEnd() {
        if (list.count > 0)
            list.positionViewAtEnd()
    }

    MessageListModel {
        id: messages
        appState: screen.appState
    }

    SendRecovery {
        id: recovery
        appState: screen.appState
        contactId: screen.contact ? screen.contact.id : 0
        onReturned: (text) => screen._giveBack(text)
    }

    Connections {
        target: screen.appState
        function onChanged() { Qt.callLater(screen._toEnd) }
    }

    onCoveredChanged: if (!covered) input.forceActiveFocus()

    Component.onCompleted: {
        for (const text of recovery.takeWaiting())
            _giveBack(text)
        input.forceActiveFocus()
        Qt.callLater(_toEnd)
    }

    FontMetrics {
        id: atMetrics
        font.family: Theme.fontFamily
        font.pixelSize: 10
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        enabled: !screen.covered

        Rectangle {
            id: bar
            Layout.fillWidth: true
            implicitHeight: 64
            color: Theme.navy

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                spacing: 4

                RoundIconButton {
                    id: back
                    iconName: "arrow_back"
                    text: "Retour"
                    onClicked: screen.appState.closeChat()
                    KeyNavigation.tab: audio
                    KeyNavigation.backtab: send
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                    spacing: 2
                    Label {
                        id: name
                        Layout.fillWidth: true
                        text: screen.contact ? screen.contact.name : ""
                        color: Theme.white
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                        Accessible.role: Accessible.Heading
                    }
                    Label {
                        id: presence
                        Layout.fillWidth: true
                        text: screen.contact ? screen.contact.label : ""
                        color: Theme.white80
                        font.pixelSize: 12
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                    }
                }

                RoundIconButton {
                    id: audio
                    iconName: "call"
                    text: "Appel audio"
                    toolTip: "Appel audio"
                    onClicked: screen.appState.callContact(screen.contact, "audio")
                    KeyNavigation.tab: video
                    KeyNavigation.backtab: back
                }

                RoundIconButton {
                    id: video
                    iconName: "videocam"
                    text: "Appel vidéo"
                    toolTip: "Appel vidéo"
                    onClicked: screen.appState.callContact(screen.contact, "video")
                    KeyNavigation.tab: input
                    KeyNavigation.backtab: audio
                }
            }
        }

        Rectangle {
            id: area
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: screen.areaColor

            Label {
                id: empty
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width - 32)
                visible: list.count === 0
                text: "Démarrez la conversation avec " + (screen.contact ? screen.contact.name : "") + "."
                color: screen.faintText
                font.pixelSize: 14
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.PlainText
            }

            ListView {
                id: list
                anchors.fill: parent
                visible: count > 0
                clip: true
                model: messages
                currentIndex: -1
                highlightFollowsCurrentItem: false
                boundsBehavior: Flickable.StopAtBounds
                Accessible.role: Accessible.List
                Accessible.name: "Messages"
                ScrollBar.vertical: ScrollBar {}

                // Still at the end after the input row grew or the window shrank, unless
                // the reader had scrolled away.
                property bool followEnd: true
                onMovementEnded: followEnd = atYEnd
                onHeightChanged: if (followEnd) Qt.callLater(screen._toEnd)
                onVisibleChanged: if (visible) Qt.callLater(screen._toEnd)

                delegate: Item {
                    id: entry
                    required property bool system
                    required property bool mine
                    required property string body
                    required property string at
                    readonly property Item form: shape.item

                    width: ListView.view.width
                    height: shape.height

                    // An ordinary message: a bubble on its sender's side, its time under it.
                    Component {
                        id: _bubble
                        Item {
                            objectName: "bubble"
                            readonly property bool mine: entry.mine
                            readonly property alias bubble: box
                            readonly property alias bodyText: words
                            readonly property alias atLine: time
                            width: entry.width
                            height: 6 + box.height + 2 + time.height + 6

                            Rectangle {
                                id: box
                                y: 6
                                x: entry.mine ? parent.width - 12 - width : 12
                                width: words.width + 24
                                height: words.height + 16
                                radius: 16
                                color: entry.mine ? Theme.blue : Theme.white

                                Text {
                                    id: words
                                    x: 12
                                    y: 8
                                    width: Math.min(implicitWidth, 380 - 24, entry.width - 24 - 24)
                                    text: entry.body
                                    textFormat: Text.PlainText
                                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                    color: entry.mine ? Theme.white : Theme.navy
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 14
                                }
                            }
                            Text {
                                id: time
                                y: box.y + box.height + 2
                                x: entry.mine ? parent.width - 12 - width : 12
                                // One line high even when the server sent no time.
                                height: Math.ceil(atMetrics.height)
                                text: entry.at
                                textFormat: Text.PlainText
                                color: screen.faintText
                                font: atMetrics.font
                            }
                            Accessible.role: Accessible.StaticText
                            Accessible.name: entry.body + (entry.at.length > 0 ? ", " + entry.at : "")
                        }
                    }

                    // Anything but an ordinary message: a centred pill, no time.
                    Component {
                        id: _system
                        Item {
                            objectName: "systemLine"
                            readonly property alias pill: pill
                            readonly property alias bodyText: line
                            width: entry.width
                            height: 6 + pill.height + 6

                            Rectangle {
                                id: pill
                                y: 6
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: line.width + 20
                                height: line.height + 8
                                radius: 12
                                color: screen.pillColor

                                Text {
                                    id: line
                                    x: 10
                                    y: 4
                                    width: Math.min(implicitWidth, entry.width - 24 - 20)
                                    text: entry.body
                                    textFormat: Text.PlainText
                                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                                    horizontalAlignment: Text.AlignHCenter
                                    color: screen.pillText
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 12
                                }
                            }
                            Accessible.role: Accessible.StaticText
                            Accessible.name: entry.body
                        }
                    }

                    Loader {
                        id: shape
                        width: entry.width
                        sourceComponent: entry.system ? _system : _bubble
                    }
                }
            }
        }

        Rectangle {
            id: inputRow
            Layout.fillWidth: true
            implicitHeight: row.implicitHeight + 16
            color: Theme.white

            RowLayout {
                id: row
                anchors.fill: parent
                anchors.margins: 8
                spacing: 6

                // One line high when empty, growing with its text up to four lines, then
                // scrolling.
                Rectangle {
                    id: frame
                    // Measured on the text itself: the document's lines are not quite the font's height.
                    readonly property real lineHeight: input.contentHeight / Math.max(1, input.lineCount)
                    readonly property real fourLines: input.topPadding + input.bottomPadding + 4 * lineHeight
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignBottom
                    Layout.preferredHeight: Math.max(send.height, Math.min(input.implicitHeight, fourLines))
                    radius: 24
                    color: "transparent"
                    border.width: input.activeFocus ? 2 : 1
                    border.color: input.activeFocus ? Theme.primary : Theme.outline

                    Flickable {
                        id: scroller
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.leftMargin: 2
                        anchors.rightMargin: 2
                        height: Math.min(input.implicitHeight, parent.height)
                        clip: true
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar {}

                        TextArea.flickable: TextArea {
                            id: input
                            placeholderText: "Message…"
                            placeholderTextColor: screen.faintText
                            textFormat: TextEdit.PlainText
                            wrapMode: TextEdit.Wrap
                            font.family: Theme.fontFamily
                            font.pixelSize: 15
                            color: Theme.onSurface
                            selectionColor: Theme.primary
                            selectedTextColor: Theme.onPrimary
                            leftPadding: 18
                            rightPadding: 18
                            topPadding: 12
                            bottomPadding: 12
                            background: null
                            Accessible.name: "Message"
                            KeyNavigation.tab: send
                            KeyNavigation.backtab: video

                            // Enter sends and adds no line break; Shift+Enter starts a new line.
                            // Tab moves on rather than typing a tab.
                            Keys.onPressed: (event) => {
                                if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
                                    event.accepted = true
                                    const next = event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier) ? send : video
                                    next.forceActiveFocus(event.key === Qt.Key_Tab ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                                    return
                                }
                                if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                                    return
                                event.accepted = true
                                if (event.modifiers & Qt.ShiftModifier) {
                                    if (input.selectedText.length > 0)
                                        input.remove(input.selectionStart, input.selectionEnd)
                                    input.insert(input.cursorPosition, "\n")
                                } else {
                                    screen._submit()
                                }
                            }
                        }
                    }
                }

                RoundIconButton {
                    id: send
                    Layout.alignment: Qt.AlignBottom
                    implicitWidth: 46
                    implicitHeight: 46
                    fillColor: Theme.blue
                    iconColor: Theme.white
                    iconName: "send"
                    iconSize: 22
                    text: "Envoyer"
                    // A click sends and leaves the keyboard in the field.
                    focusPolicy: Qt.TabFocus
                    onClicked: screen._submit()
                    Keys.onReturnPressed: screen._submit()
                    Keys.onEnterPressed: screen._submit()
                    KeyNavigation.tab: back
                    KeyNavigation.backtab: input
                }
            }
        }
    }
}
