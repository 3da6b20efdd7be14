#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QQuickItem>

namespace tavo {

// What the incoming-call overlay works out from the ringing call, and its announcement
// to screen readers.
class IncomingCall : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit IncomingCall(QObject *parent = nullptr);

    // The caller's initials: the first letters of the first two words, upper-cased;
    // "?" when the name has no word at all.
    Q_INVOKABLE static QString _initials(const QString &from);
    // "Appel entrant · vidéo" for a video call, "Appel entrant · audio" for any other mode.
    Q_INVOKABLE static QString callLine(const QString &mode);
    // Tells assistive technology that `item` (the overlay) has just come up.
    Q_INVOKABLE static void announce(QQuickItem *item);
};

} // namespace tavo
