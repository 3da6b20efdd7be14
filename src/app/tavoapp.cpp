/*
 * Turns the shared AppState into a Route, the screen and data the QML root view should show, and
 * hands it to QML through read-only properties. The constructor computes the first route directly.
 * After that, every change notification from the state goes through _scheduleRoute, which queues a
 * single _applyRoute. _applyRoute recomputes the route and emits routeChanged only when the new
 * one differs. The property getters only read the cached _route, never the state.
 */
#include "app/tavoapp.h"

#include "state/appstate.h"

namespace tavo {

TavoApp::TavoApp(AppState *state, QObject *parent) : QObject(parent), _state(state)
{
    // Computed directly so QML finds a valid screen on first read; no routeChanged is emitted for
    // this initial route.
    _route = _router();
    connect(state, &AppState::changed, this, &TavoApp::_scheduleRoute);
}

TavoApp::Route TavoApp::_router() const
{
    const AppState &s = *_state;
    Route route;
    // The order of checks sets priority: booting beats everything, then signed-out, then an active
    // call. The overlay is set only in the last branch, so a ringing call shows nothing on the
    // login or call screens.
    if (s.booting()) {
        route.screen = Screen::Spinner;
    } else if (!s.me()) {
        route.screen = Screen::Login;
        route.key = QStringLiteral("login");
    } else if (s.activeCall()) {
        route.screen = Screen::Call;
        route.key = QStringLiteral("call-%1").arg(s.activeCall()->callId);
        route.call = s.activeCall();
    } else {
        if (!s.chatContact()) {
            route.screen = Screen::Contacts;
        } else {
            route.screen = Screen::Chat;
            route.key = QStringLiteral("chat-%1").arg(s.chatContact()->id);
            route.contact = s.chatContact();
        }
        route.overlay = s.incoming().has_value();
        route.incoming = s.incoming();
    }
    return route;
}

QString TavoApp::screen() const
{
    switch (_route.screen) {
    case Screen::Spinner: return QStringLiteral("spinner");
    case Screen::Login: return QStringLiteral("login");
    case Screen::Call: return QStringLiteral("call");
    case Screen::Contacts: return QStringLiteral("contacts");
    case Screen::Chat: return QStringLiteral("chat");
    }
    Q_UNREACHABLE();
}

QVariant TavoApp::contact() const { return _route.contact ? QVariant::fromValue(*_route.contact) : QVariant(); }
QVariant TavoApp::incoming() const { return _route.incoming ? QVariant::fromValue(*_route.incoming) : QVariant(); }
QVariant TavoApp::call() const { return _route.call ? QVariant::fromValue(*_route.call) : QVariant(); }

// Several notifications in one pass of the event loop, that is before the next frame,
// give one routing.
void TavoApp::_scheduleRoute()
{
    // Example: three changed signals in one pass queue one _applyRoute; routeCount rises by one.
    if (_routePending) return;
    _routePending = true;
    QMetaObject::invokeMethod(this, &TavoApp::_applyRoute, Qt::QueuedConnection);
}

void TavoApp::_applyRoute()
{
    _routePending = false;
    // _state is a QPointer: if AppState was destroyed before the queued call ran, the last route
    // stays as it is.
    if (!_state) return;
    ++_routeCount;
    Route next = _router();
    // The defaulted comparison covers every field, so a notification that leaves the route equal
    // emits nothing and QML keeps its loaded screen.
    if (next == _route) return;
    _route = std::move(next);
    emit routeChanged();
}

} // namespace tavo
