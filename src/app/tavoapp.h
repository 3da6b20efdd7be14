#pragma once

#include "data/models.h"
#include "state/appstate.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tavo {


// The root view's brain: picks the screen the state calls for. QML only loads what
// the route names; a screen is recreated exactly when its kind or its identity key
// changes (the spinner and the contacts screen carry no key).
class TavoApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("TavoApp is created once by the program")
    Q_PROPERTY(tavo::AppState *appState READ appState CONSTANT)
    Q_PROPERTY(QString screen READ screen NOTIFY routeChanged)
    Q_PROPERTY(QString screenKey READ screenKey NOTIFY routeChanged)
    Q_PROPERTY(bool overlay READ overlay NOTIFY routeChanged)
    Q_PROPERTY(QVariant contact READ contact NOTIFY routeChanged)
    Q_PROPERTY(QVariant incoming READ incoming NOTIFY routeChanged)
    Q_PROPERTY(QVariant call READ call NOTIFY routeChanged)

public:
    enum class Screen { Spinner, Login, Call, Contacts, Chat };

    struct Route {
        Screen screen = Screen::Spinner;
        QString key;                       // "login", "chat-<id>", "call-<id>", else empty
        bool overlay = false;              // the incoming-call layer above the screen
        std::optional<Contact> contact;    // the chat screen's conversation
        std::optional<Incoming> incoming;  // the overlay's ringing call
        std::optional<CallJoin> call;      // the call screen's call
        bool operator==(const Route &) const = default;
    };

    explicit TavoApp(AppState *state, QObject *parent = nullptr);

    // The routing table, read from the current fields of the state.
    Route _router() const;

    AppState *appState() const { return _state; }
    const Route &route() const { return _route; }
    QString screen() const;
    QString screenKey() const { return _route.key; }
    bool overlay() const { return _route.overlay; }
    QVariant contact() const;
    QVariant incoming() const;
    QVariant call() const;
    // How many times the route was recomputed (tests check the coalescing).
    int routeCount() const { return _routeCount; }

signals:
    void routeChanged();

private:
    void _scheduleRoute();
    void _applyRoute();

    QPointer<AppState> _state;
    Route _route;
    bool _routePending = false;
    int _routeCount = 0;
};

} // namespace tavo
