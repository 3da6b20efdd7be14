#pragma once

// What the screen tests share: setting AppState fields directly, the real root view in
// a real window, and screenshots.

#include "app/startup.h"
#include "app/tavoapp.h"
#include "data/models.h"
#include "state/appstate.h"
#include "support/testsupport.h"

#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <optional>

namespace tavo {

// AppState's fields are private; the router tests put it in any state by hand.
class AppStateTestAccess {
public:
    struct Fields {
        bool booting = false;
        std::optional<Me> me;
        std::optional<CallJoin> activeCall;
        std::optional<Contact> chatContact;
        std::optional<Incoming> incoming;
    };

    static void set(AppState &s, const Fields &f, bool notify = true)
    {
        s._booting = f.booting;
        s._me = f.me;
        s._activeCall = f.activeCall;
        s._chatContact = f.chatContact;
        s._incoming = f.incoming;
        if (notify) s.notify();
    }
    static void setError(AppState &s, std::optional<QString> error)
    {
        s._error = std::move(error);
        s.notify();
    }
    static void notify(AppState &s) { s.notify(); }
};

} // namespace tavo

namespace tavo::test {

inline Me someone()
{
    Me me;
    me.id = 1;
    me.name = QStringLiteral("Awa Diallo");
    me.initials = QStringLiteral("AD");
    return me;
}

inline Contact contact(qint64 id, const QString &name = QStringLiteral("Léa Martin"))
{
    Contact c;
    c.id = id;
    c.name = name;
    c.state = QStringLiteral("available");
    c.label = QStringLiteral("Disponible");
    return c;
}

inline CallJoin call(qint64 id, const QString &otherName = QStringLiteral("Léa Martin"))
{
    CallJoin j;
    j.callId = id;
    j.room = QStringLiteral("room-%1").arg(id);
    j.url = QStringLiteral("wss://127.0.0.1:7880");
    j.otherName = otherName;
    return j;
}

inline Incoming ringing(qint64 id)
{
    Incoming i;
    i.id = id;
    i.mode = QStringLiteral("audio");
    i.from = QStringLiteral("Jean Dupont");
    i.fromId = 9;
    return i;
}

// Saves a grab of the window under $TAVO_TEST_OUTPUT/screens/<name>.png.
inline QImage screenshot(QQuickWindow &window, const QString &name)
{
    const QImage image = window.grabWindow();
    const QString out = qEnvironmentVariable("TAVO_TEST_OUTPUT");
    if (!out.isEmpty()) {
        QDir().mkpath(out + QStringLiteral("/screens"));
        image.save(out + QStringLiteral("/screens/") + name + QStringLiteral(".png"));
    }
    return image;
}

// The program's root view (Main.qml) over a given state, in a real window of the
// program's size, shown and active.
class RootView {
public:
    explicit RootView(AppState &state) : app(&state)
    {
        setUpQml(*view.engine());
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&app)}});
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Tavo/App/Main.qml")));
        if (view.status() != QQuickView::Ready) {
            for (const auto &e : view.errors()) ADD_FAILURE() << e.toString().toStdString();
        }
        view.resize(1100, 720);
        view.show();
        view.requestActivate();
        active = QTest::qWaitForWindowActive(&view);
    }

    QQuickItem *root() const { return view.rootObject(); }
    QQuickItem *screen() const { return root() ? root()->property("screen").value<QQuickItem *>() : nullptr; }
    QQuickItem *overlayScreen() const
    {
        return root() ? root()->property("overlayScreen").value<QQuickItem *>() : nullptr;
    }
    // Routing happens on the next pass of the event loop after a notification.
    bool settle() { return waitUntil([&] { return app.route() == app._router(); }); }

    TavoApp app;
    QQuickView view;
    bool active = false;
};

// A named child item of a screen (the screens expose theirs as properties).
inline QQuickItem *part(QQuickItem *screen, const char *name)
{
    return screen ? screen->property(name).value<QQuickItem *>() : nullptr;
}

// Types text into the window's focused item, one key press per character.
inline void typeText(QWindow *window, const QString &text)
{
    for (const QChar c : text) {
        const Qt::Key code = c.unicode() < 0x80 ? QTest::asciiToKey(char(c.unicode())) : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Click, window, code, QString(c), Qt::NoModifier);
    }
}

inline QPoint centreOf(QQuickItem *item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

} // namespace tavo::test
