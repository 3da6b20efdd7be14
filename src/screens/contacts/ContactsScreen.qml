import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tavo.Core
import Tavo.Contacts

// Signed-in home: the directory with presence and unread counts, and sign-out. The
// rows follow the state through ContactListModel, which changes them in place, so the
// scroll position survives every poll and a ringing call laid over the screen.
Item {
    id: screen
    required property AppState appState

    // Colours of this screen's own.
    readonly property color emptyTextColor: "#9CA3AF"
    readonly property color separatorColor: "#F1F5F9"

    readonly property alias signOutButton: signOut
    readonly property alias list: list
    readonly property alias emptyText: emptyText
    readonly property alias contactModel: contactModel

    function _open(contact) {
        appState.openChat(contact)
    }

    ContactListModel {
        id: contactModel
        appState: screen.appState
    }

    Rectangle {
        id: bar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 64
        color: Theme.navy
        z: 1

        Label {
            anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
            text: "Tavo"
            color: Theme.white
            font.pixelSize: 22
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Button {
            id: signOut
            anchors { right: parent.right; rightMargin: 8; verticalCenter: parent.verticalCenter }
            flat: true
            text: "Déconnexion"
            font.capitalization: Font.MixedCase
            Material.foreground: Theme.white
            Accessible.name: "Déconnexion"
            KeyNavigation.tab: list.visible ? list : null
            onClicked: screen.appState.signOut()
        }
    }

    Item {
        id: body
        anchors { left: parent.left; right: parent.right; top: bar.bottom; bottom: parent.bottom }

        Label {
            id: emptyText
            anchors.centerIn: parent
            visible: contactModel.count === 0
            text: "Aucun contact pour le moment."
            color: screen.emptyTextColor
            font.pixelSize: 14
        }

        ListView {
            id: list
            anchors.fill: parent
            visible: contactModel.count > 0
            clip: true
            model: contactModel
            // Rows scrolled out of view are handed back for rows scrolling in.
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            activeFocusOnTab: true
            keyNavigationEnabled: true
            // No current row until the keyboard comes to the list: a current row would
            // pull the view back to it whenever rows around it change.
            currentIndex: -1
            highlightMoveDuration: 0
            Accessible.role: Accessible.List
            Accessible.name: "Contacts"
            KeyNavigation.tab: signOut
            KeyNavigation.backtab: signOut

            onActiveFocusChanged: {
                if (activeFocus && currentIndex < 0)
                    currentIndex = Math.max(0, indexAt(0, contentY + 1))
            }
            Keys.onReturnPressed: if (currentItem) currentItem.clicked()
            Keys.onEnterPressed: if (currentItem) currentItem.clicked()
            Keys.onSpacePressed: if (currentItem) currentItem.clicked()

            ScrollBar.vertical: ScrollBar { }

            delegate: ItemDelegate {
                id: row
                required property int index
                required property var contact
                required property string name
                required property string initials
                required property string presence
                required property string label
                required property var unread

                readonly property color presenceColor: Theme.stateColor(presence)
                // A 1-px separator sits above every row but the first.
                readonly property int separator: index > 0 ? 1 : 0
                readonly property alias avatar: avatar
                readonly property alias dot: dot
                readonly property alias nameText: nameText
                readonly property alias labelText: labelText
                readonly property alias badge: badge

                width: ListView.view.width
                height: 72 + separator
                topInset: separator
                topPadding: separator
                bottomPadding: 0
                leftPadding: 16
                rightPadding: 16
                focusPolicy: Qt.NoFocus
                highlighted: ListView.isCurrentItem && ListView.view.activeFocus
                Accessible.role: Accessible.ListItem
                Accessible.name: name
                Accessible.description: label + (unread > 0 ? ", " + unread + " non lus" : "")
                onClicked: screen._open(row.contact)

                Rectangle {
                    visible: row.separator > 0
                    width: parent.width
                    height: 1
                    color: screen.separatorColor
                }

                contentItem: Item {
                    // The initials disc with its ringed presence dot.
                    InitialsDisc {
                        id: avatar
                        anchors.verticalCenter: parent.verticalCenter
                        width: 46
                        height: 46
                        text: row.initials

                        Rectangle {
                            id: dot
                            anchors { right: parent.right; bottom: parent.bottom }
                            width: 13
                            height: 13
                            radius: 6.5
                            color: Theme.white
                            Rectangle {
                                anchors.centerIn: parent
                                width: 9
                                height: 9
                                radius: 4.5
                                color: row.presenceColor
                            }
                        }
                    }

                    Column {
                        anchors {
                            left: avatar.right; leftMargin: 16
                            right: badge.visible ? badge.left : parent.right
                            rightMargin: badge.visible ? 16 : 0
                            verticalCenter: parent.verticalCenter
                        }
                        spacing: 2
                        Text {
                            id: nameText
                            width: parent.width
                            elide: Text.ElideRight
                            text: row.name
                            color: Theme.navy
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                        }
                        Text {
                            id: labelText
                            width: parent.width
                            elide: Text.ElideRight
                            text: row.label
                            color: row.presenceColor
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                        }
                    }

                    Badge {
                        id: badge
                        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                        visible: row.unread >= 1
                        text: visible ? String(row.unread) : ""
                    }
                }
            }
        }
    }
}
