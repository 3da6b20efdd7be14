/*
 * Helpers for the incoming-call overlay: caller initials built word by word, the call line chosen
 * from the mode, and an accessibility alert for the overlay. They are static and hold no state, so
 * QML may call them in any order.
 */
#include "incomingcall.h"

#include <QAccessible>
#include <QQuickItem>
#include <QStringList>

namespace tavo {

IncomingCall::IncomingCall(QObject *parent) : QObject(parent) {}

QString IncomingCall::_initials(const QString &from)
{
    QString initials;
    int words = 0;
    qsizetype i = 0;
    const qsizetype n = from.size();
    // Two words at most, with any run of spaces skipped between them: " jean  paul dupont" gives
    // "JP".
    while (i < n && words < 2) {
        while (i < n && from.at(i).isSpace()) ++i;
        if (i == n) break;
        // The first character of the word, whole even when it takes two UTF-16 units.
        const qsizetype width = (from.at(i).isHighSurrogate() && i + 1 < n && from.at(i + 1).isLowSurrogate()) ? 2 : 1;
        initials += from.mid(i, width).toUpper();
        ++words;
        while (i < n && !from.at(i).isSpace()) ++i;
    }
    return words == 0 ? QStringLiteral("?") : initials;
}

QString IncomingCall::callLine(const QString &mode)
{
    return QStringLiteral("Appel entrant · ") + (mode == QLatin1String("video") ? QStringLiteral("vidéo") : QStringLiteral("audio"));
}

void IncomingCall::announce(QQuickItem *item)
{
    // A null item raises no alert.
    if (!item) return;
    QAccessibleEvent event(item, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

} // namespace tavo
