import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tavo.Core

// The root view: shows the screen that `app` routes to, and the incoming-call overlay
// above it. A screen instance lives exactly as long as its identity key.
Pane {
    id: root
    required property TavoApp app

    readonly property Item screen: base.current
    readonly property Item overlayScreen: overlay.current

    padding: 0
    font.family: Theme.fontFamily
    Material.theme: Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.pageBackground
    Material.foreground: Theme.onSurface

    // Each screen's module is loaded the first time the screen is needed, so that
    // start-up pays only for the first screen it shows.
    readonly property var _screenFiles: ({
        "spinner": "qrc:/qt/qml/Tavo/App/StartSpinner.qml",
        "login": "qrc:/qt/qml/Tavo/Login/LoginScreen.qml",
        "contacts": "qrc:/qt/qml/Tavo/Contacts/ContactsScreen.qml",
        "chat": "qrc:/qt/qml/Tavo/Chat/ChatScreen.qml",
        "call": "qrc:/qt/qml/Tavo/Call/CallScreen.qml",
        "incoming": "qrc:/qt/qml/Tavo/Incoming/IncomingScreen.qml"
    })
    property var _components: ({})

    function _component(kind) {
        let component = _components[kind]
        if (!component) {
            component = Qt.createComponent(_screenFiles[kind])
            if (component.status === Component.Error) console.error(component.errorString())
            _components[kind] = component
        }
        return component
    }

    Item {
        id: base
        anchors.fill: parent
        property Item current: null
        // The identity of `current`: its kind and its key.
        property string kind: ""
        property string key: ""
    }

    // Above the screen: while it shows, nothing beneath can be touched.
    Item {
        id: overlay
        anchors.fill: parent
        property Item current: null
        // Swallows pointer input that the overlay's own controls leave, so the kept
        // screen beneath stays out of reach.
        MouseArea {
            anchors.fill: parent
            enabled: overlay.current !== null
            hoverEnabled: enabled
            acceptedButtons: Qt.AllButtons
            onWheel: (wheel) => wheel.accepted = true
        }
    }

    property Item _focusBeforeOverlay: null

    function _show(layer, component, properties) {
        const previous = layer.current
        layer.current = component ? component.createObject(layer, properties) : null
        if (layer.current) layer.current.anchors.fill = layer
        if (previous) previous.destroy()
    }

    function _route() {
        const state = app.appState
        if (base.kind !== app.screen || base.key !== app.screenKey) {
            base.kind = app.screen
            base.key = app.screenKey
            switch (app.screen) {
            case "spinner": _show(base, _component("spinner"), {}); break
            case "login": _show(base, _component("login"), { appState: state }); break
            case "contacts": _show(base, _component("contacts"), { appState: state }); break
            case "chat": _show(base, _component("chat"), { appState: state, contact: app.contact }); break
            case "call": _show(base, _component("call"), { appState: state, call: app.call }); break
            }
        } else if (app.screen === "chat") {
            // Same conversation, fresher record (presence, unread): the screen keeps
            // its typed text.
            base.current.contact = app.contact
        } else if (app.screen === "call") {
            base.current.call = app.call
        }
        if (app.overlay && !overlay.current) {
            _focusBeforeOverlay = root.Window.activeFocusItem
            _show(overlay, _component("incoming"), { appState: state, incoming: app.incoming })
        } else if (app.overlay) {
            overlay.current.incoming = app.incoming
        } else if (overlay.current) {
            _show(overlay, null, {})
            // The keyboard goes back where it was before the call rang (if that is
            // still there: an accepted call replaces the whole screen).
            if (_focusBeforeOverlay) _focusBeforeOverlay.forceActiveFocus()
            _focusBeforeOverlay = null
        }
    }

    Connections {
        target: root.app
        function onRouteChanged() { root._route() }
    }
    Component.onCompleted: _route()
}
