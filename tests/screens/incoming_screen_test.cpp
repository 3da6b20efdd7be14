// The incoming-call overlay: its texts, its layout, what its two answers send, and
// that the contacts screen beneath keeps its scroll position throughout. In real
// windows, signed in for real, the ringing call found by real poll ticks against the
// loopback HTTPS fixture server.

#include "screenhelpers.h"

#include "data/api.h"
#include "data/store.h"
#include "screens/incoming/incomingcall.h"
#include "support/fixtureserver.h"
#include "theme/palette.h"

#include <QAccessible>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QQuickItem>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

TEST(IncomingInitials, FirstLettersOfTheFirstTwoWordsUpperCased)
{
    const struct {
        const char *from;
        const char *initials;
    } cases[] = {
        {"Jean Dupont", "JD"},
        {"jean dupont", "JD"},
        {"  Jean   Dupont  ", "JD"},
        {"Jean\tDupont\n", "JD"},
        {"jean-pierre de la fontaine", "JD"},
        {"Awa Diallo Traoré", "AD"},
        {"Madonna", "M"},
        {"  élodie  ", "É"},
        {"", "?"},
        {"   ", "?"},
        {"\t\n", "?"},
        {"\u00a0Zoé\u00a0Roux", "ZR"},          // no-break spaces are white space too
        {"\U0001D4D0lpha Beta", "\U0001D4D0B"}, // a letter outside the basic plane stays whole
    };
    // Both sides are built from UTF-8, so accented and multi-unit characters compare as QStrings;
    // the input is printed on failure.
    for (const auto &c : cases)
        EXPECT_EQ(IncomingCall::_initials(QString::fromUtf8(c.from)), QString::fromUtf8(c.initials)) << c.from;
}

TEST(IncomingCallLine, VideoOnlyForExactlyVideo)
{
    const struct {
        const char *mode;
        const char *line;
    } cases[] = {
        {"video", "Appel entrant · vidéo"},
        {"audio", "Appel entrant · audio"},
        {"", "Appel entrant · audio"},
        {"Video", "Appel entrant · audio"},
        {" video", "Appel entrant · audio"},
        {"screen", "Appel entrant · audio"},
    };
    for (const auto &c : cases) EXPECT_EQ(IncomingCall::callLine(QString::fromUtf8(c.mode)), QString::fromUtf8(c.line)) << c.mode;
    // "Appel entrant " is 14 characters long, so index 14 is the separator. The check makes sure
    // it is U+00B7 itself.
    EXPECT_EQ(IncomingCall::callLine(QStringLiteral("video")).at(14), QChar(0x00B7));
}

// This is the login reply served for every sign-in in this fixture.
const QByteArray kSignedIn =
    R"({"token":"tok-1","user":{"id":1,"name":"Awa Diallo","email":"awa@example.org","is_admin":false,"avatar":null,"initials":"AD"}})";

// Builds contacts with ids 1 to n and unread count i % 3, so every third contact has none. For
// example, id 3 gives 0 and id 4 gives 1.
QByteArray contactsJson(int n)
{
    QJsonArray list;
    for (int i = 1; i <= n; ++i)
        list.append(QJsonObject{{"id", i}, {"name", QStringLiteral("Contact %1").arg(i)}, {"initials", "C"}, {"state", "available"},
                                {"label", "Disponible"}, {"unread", i % 3}});
    return QJsonDocument(QJsonObject{{"contacts", list}}).toJson(QJsonDocument::Compact);
}

// The tests always pass id 5, matching the decline and accept routes in SetUp; the caller id is
// fixed at 9.
QByteArray ringingJson(qint64 id, const QString &mode, const QString &from)
{
    return QJsonDocument(QJsonObject{{"id", id}, {"mode", mode}, {"from", from}, {"from_id", 9}}).toJson(QJsonDocument::Compact);
}

// The reply to accepting call 5. The accept test expects the screen key "call-5", matching call_id
// here.
const QByteArray kJoin =
    R"({"call_id":5,"room":"call-5","mode":"video","is_caller":false,"url":"wss://127.0.0.1:7880","token":"lk","e2ee_key":null,"other":{"name":"Jean Dupont","initials":"JD"}})";

QString kindOf(QQuickItem *item)
{
    // Returns an empty string for a null item, so a type check on a deleted QPointer fails instead
    // of crashing.
    return item ? QString::fromLatin1(item->metaObject()->className()).section(QLatin1Char('_'), 0, 0) : QString();
}

// Accessibility events as a screen reader would get them.
class AccessibleEvents {
public:
    AccessibleEvents()
    {
        // The alert list is static and shared between instances, so each new instance starts it
        // empty.
        s_alerts.clear();
        // As when a screen reader is running: events are only sent then.
        QAccessible::setActive(true);
        // The handler receives every accessibility update; handle keeps only alerts.
        QAccessible::installUpdateHandler(&AccessibleEvents::handle);
    }
    ~AccessibleEvents()
    {
        // The handler is removed and accessibility switched off again, so later tests run without
        // them.
        QAccessible::installUpdateHandler(nullptr);
        QAccessible::setActive(false);
    }
    static QList<QObject *> alerts() { return s_alerts; }

private:
    static void handle(QAccessibleEvent *event)
    {
        // Only the sender object's pointer is kept, for comparison with contains().
        if (event->type() == QAccessible::Alert) s_alerts.append(event->object());
    }
    // The inline static is one list shared by every instance and test.
    static inline QList<QObject *> s_alerts;
};

class IncomingScreenTest : public ::testing::Test {
protected:
    // Unlike the contacts fixture, SetUp signs in itself and waits for the 300-row contacts
    // screen, so every test starts on that screen.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start());
        Api::setConfig(server.apiConfig());
        server.on("POST", "/api/v1/login", FixtureReply::json(200, kSignedIn));
        server.on("POST", "/api/v1/logout", FixtureReply::json(200, "{}"));
        server.on("POST", "/api/v1/presence/ping", FixtureReply::json(200, "{}"));
        server.on("GET", "/api/v1/contacts", FixtureReply::json(200, contactsJson(300)));
        // The route reads ringing on every request, and "{}" means no call is ringing.
        server.on("GET", "/api/v1/calls/incoming", [this](const RecordedRequest &) { return FixtureReply::json(200, ringing); });
        server.on("POST", "/api/v1/calls/5/decline", FixtureReply::json(200, "{}"));
        server.on("POST", "/api/v1/calls/5/accept", FixtureReply::json(200, kJoin));
        blockOn(Store::init(StoreOptions{.directory = dir.path(), .keychainService = QString()}));
        blockOn(state.boot());
        state.setPollPeriod(60ms);
        root = std::make_unique<RootView>(state);
        ASSERT_TRUE(root->active);
        blockOn(state.login(QStringLiteral("awa@example.org"), QStringLiteral("secret")));
        // The state must hold all 300 contacts before the screen is checked.
        ASSERT_TRUE(waitUntil([&] { return state.contacts().size() == 300; }));
        ASSERT_TRUE(root->settle());
        contacts = root->screen();
        // Stops at once if the app is on a screen other than the contacts list.
        ASSERT_EQ(kindOf(contacts), QStringLiteral("ContactsScreen"));
        list = part(contacts, "list");
        ASSERT_TRUE(list);
        // The view's count can lag behind the state's, so it is awaited on its own.
        ASSERT_TRUE(waitUntil([&] { return list->property("count").toInt() == 300; }));
    }
    void TearDown() override
    {
        root.reset();
        blockOn(Store::flushed());
        Store::close();
    }

    // The server starts ringing; the next poll brings the overlay.
    QQuickItem *ring(const QString &mode, const QString &from)
    {
        // Returns null if no call reaches the state within the wait, or if settling fails; callers
        // assert on the result.
        ringing = ringingJson(5, mode, from);
        if (!waitUntil([&] { return state.incoming().has_value(); })) return nullptr;
        // The server would no longer offer the call once answered.
        ringing = "{}";
        if (!root->settle()) return nullptr;
        // Lay the overlay out now (grabbing polishes it), so its geometry can be read.
        root->view.grabWindow();
        return root->overlayScreen();
    }
    int requestsTo(const QByteArray &path) const
    {
        int n = 0;
        for (const auto &r : server.requests()) n += r.path == path;
        return n;
    }
    QString text(QQuickItem *item) const { return item->property("text").toString(); }
    // Reads the list's contentY afresh on every call, so it can be compared before and after the
    // overlay.
    qreal contentY() const { return list->property("contentY").toReal(); }

    QTemporaryDir dir;
    FixtureServer server;
    AppState state;
    QByteArray ringing = "{}";
    std::unique_ptr<RootView> root;
    QPointer<QQuickItem> contacts;
    QQuickItem *list = nullptr;
};

TEST_F(IncomingScreenTest, RingingCallIsDrawnOverTheScrolledListAndAnnounced)
{
    // Scrolls so that row 150 sits at the top. The assertion below requires that to be more than
    // 1000 px down.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 150), Q_ARG(int, 0));
    const qreal scrolled = contentY();
    ASSERT_GT(scrolled, 1000);

    AccessibleEvents events;
    // The extra spaces in the name are shown verbatim in nameLine and in the accessible name,
    // while the disc still takes "JD" from the first two words.
    QPointer<QQuickItem> overlay = ring(QStringLiteral("video"), QStringLiteral("  jean   dupont marc "));
    ASSERT_EQ(kindOf(overlay), QStringLiteral("IncomingScreen"));
    // The contacts screen stays the main screen; the overlay is a separate item over it.
    EXPECT_EQ(root->screen(), contacts.data());
    EXPECT_EQ(overlay->size(), root->root()->size());
    EXPECT_EQ(overlay->property("color").value<QColor>().rgba(), palette::navy);

    QQuickItem *disc = part(overlay, "disc");
    QQuickItem *name = part(overlay, "nameLine");
    QQuickItem *line = part(overlay, "callLine");
    ASSERT_TRUE(disc && name && line);
    EXPECT_EQ(disc->property("text").toString(), QStringLiteral("JD"));
    EXPECT_EQ(disc->width(), 104);
    EXPECT_EQ(disc->height(), 104);
    QQuickItem *initials = part(disc, "label");
    EXPECT_EQ(initials->property("font").value<QFont>().pixelSize(), 38);
    EXPECT_TRUE(initials->property("font").value<QFont>().bold());
    EXPECT_EQ(text(name), QStringLiteral("  jean   dupont marc "));
    EXPECT_EQ(name->property("font").value<QFont>().pixelSize(), 24);
    EXPECT_EQ(name->property("font").value<QFont>().weight(), QFont::DemiBold);
    EXPECT_EQ(name->property("color").value<QColor>().rgba(), palette::white);
    EXPECT_EQ(text(line), QStringLiteral("Appel entrant · vidéo"));
    EXPECT_EQ(line->property("color").value<QColor>().rgba(), palette::white80);
    // The column stands in the middle of the window, with its gaps of 18 and 6.
    const QRectF discAt = disc->mapRectToScene(QRectF(0, 0, disc->width(), disc->height()));
    const QRectF nameAt = name->mapRectToScene(QRectF(0, 0, name->width(), name->height()));
    const QRectF lineAt = line->mapRectToScene(QRectF(0, 0, line->width(), line->height()));
    EXPECT_NEAR(discAt.center().x(), root->view.width() / 2.0, 1);
    // The disc-to-name gap of 18 and the name-to-line gap of 6 are each allowed 0.5 px of error.
    EXPECT_NEAR(nameAt.top() - discAt.bottom(), 18, 0.5);
    EXPECT_NEAR(lineAt.top() - nameAt.bottom(), 6, 0.5);
    // The midpoint between the disc's top and the call line's bottom must fall at the window's
    // centre, for example at 350 in a 700 px window.
    EXPECT_NEAR((discAt.top() + lineAt.bottom()) / 2, root->view.height() / 2.0, 1);

    // The two answers: 72 discs, labels under them, 44 above the bottom, spread evenly.
    QQuickItem *decline = part(overlay, "declineButton");
    QQuickItem *accept = part(overlay, "acceptButton");
    ASSERT_TRUE(decline && accept);
    QQuickItem *declineDisc = part(decline, "button");
    QQuickItem *acceptDisc = part(accept, "button");
    EXPECT_EQ(text(part(decline, "label")), QStringLiteral("Refuser"));
    EXPECT_EQ(text(part(accept, "label")), QStringLiteral("Accepter"));
    EXPECT_EQ(declineDisc->width(), 72);
    EXPECT_EQ(decline->property("discColor").value<QColor>().rgba(), palette::red);
    EXPECT_EQ(accept->property("discColor").value<QColor>().rgba(), palette::signalGreen);
    const QRectF d = decline->mapRectToScene(QRectF(0, 0, decline->width(), decline->height()));
    const QRectF a = accept->mapRectToScene(QRectF(0, 0, accept->width(), accept->height()));
    EXPECT_NEAR(d.bottom(), root->view.height() - 44, 0.5);
    EXPECT_NEAR(a.bottom(), root->view.height() - 44, 0.5);
    EXPECT_LT(d.right(), a.left()) << "Refuser on the left";
    // The left margin, the gap between the answers and the right margin must be equal. For a 400
    // px window and answers w wide, each is (400 - 2w) / 3.
    EXPECT_NEAR(d.left(), a.left() - d.right(), 1);
    EXPECT_NEAR(root->view.width() - a.right(), d.left(), 1);

    // Screen readers: the overlay is an alert naming the call; each answer has its name.
    // The alert event travels only where an accessibility bridge is up (not without a
    // session bus, as in CI); where it is, the overlay must have sent it.
    if (QAccessible::isActive()) EXPECT_TRUE(AccessibleEvents::alerts().contains(overlay.data()));
    else std::printf("no accessibility bridge here: the alert event itself is not observed\n");
    // The name joins the call line, a comma and a space, and then the caller name unchanged.
    QAccessibleInterface *alert = QAccessible::queryAccessibleInterface(overlay);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
    EXPECT_EQ(alert->text(QAccessible::Name), QStringLiteral("Appel entrant · vidéo,   jean   dupont marc "));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(declineDisc)->text(QAccessible::Name), QStringLiteral("Refuser"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(acceptDisc)->text(QAccessible::Name), QStringLiteral("Accepter"));

    const QImage shot = screenshot(root->view, QStringLiteral("incoming-video")).convertToFormat(QImage::Format_RGB32);
    // The point is 8 px from the disc's left at half of its 72 px height, so it lies inside the
    // circle on both answers.
    EXPECT_EQ(shot.pixel(declineDisc->mapToScene(QPointF(8, 36)).toPoint()), palette::red);
    EXPECT_EQ(shot.pixel(acceptDisc->mapToScene(QPointF(8, 36)).toPoint()), palette::signalGreen);
    // The list beneath has not moved.
    EXPECT_EQ(contentY(), scrolled);
}

TEST_F(IncomingScreenTest, KeyboardStaysOnTheTwoAnswers)
{
    // The list beneath had the keyboard; the overlay takes it.
    list->forceActiveFocus(Qt::TabFocusReason);
    // This makes sure the list really had focus before the call rang.
    ASSERT_TRUE(list->hasActiveFocus());
    QPointer<QQuickItem> overlay = ring(QStringLiteral("audio"), QStringLiteral("Jean Dupont"));
    ASSERT_TRUE(overlay);
    EXPECT_FALSE(list->hasActiveFocus());
    // Return no longer reaches the list: no conversation opens beneath.
    QTest::keyClick(&root->view, Qt::Key_Return);
    EXPECT_FALSE(state.chatContact().has_value());

    QQuickItem *declineDisc = part(part(overlay, "declineButton"), "button");
    QQuickItem *acceptDisc = part(part(overlay, "acceptButton"), "button");
    // The first Tab lands on Refuser.
    QTest::keyClick(&root->view, Qt::Key_Tab);
    EXPECT_TRUE(declineDisc->hasActiveFocus());
    QTest::keyClick(&root->view, Qt::Key_Tab);
    EXPECT_TRUE(acceptDisc->hasActiveFocus());
    screenshot(root->view, QStringLiteral("incoming-keyboard-focus"));
    // Tab from Accepter wraps round to Refuser, and Backtab from Refuser wraps back to Accepter.
    QTest::keyClick(&root->view, Qt::Key_Tab);
    EXPECT_TRUE(declineDisc->hasActiveFocus());
    QTest::keyClick(&root->view, Qt::Key_Backtab);
    EXPECT_TRUE(acceptDisc->hasActiveFocus());
    EXPECT_FALSE(list->hasActiveFocus());
}

TEST_F(IncomingScreenTest, KeyboardComesBackToTheListOnceDeclined)
{
    list->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(list->hasActiveFocus());
    QPointer<QQuickItem> overlay = ring(QStringLiteral("video"), QStringLiteral("Jean Dupont"));
    ASSERT_TRUE(overlay);
    ASSERT_FALSE(list->hasActiveFocus());
    QTest::keyClick(&root->view, Qt::Key_Tab);
    QTest::keyClick(&root->view, Qt::Key_Space); // "Refuser" has the keyboard first
    // Exactly one decline request must arrive.
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/api/v1/calls/5/decline") == 1; }));
    ASSERT_TRUE(root->settle());
    // The QPointer turns null once the overlay item is deleted.
    EXPECT_TRUE(waitUntil([&] { return overlay.isNull(); }));
    // Without this the window would have no keyboard target at all.
    EXPECT_TRUE(list->hasActiveFocus());
}

TEST_F(IncomingScreenTest, NamelessAudioCallShowsAQuestionMark)
{
    // An empty caller name gives "?" on the disc and an empty name line.
    QQuickItem *overlay = ring(QStringLiteral("audio"), QStringLiteral(""));
    ASSERT_TRUE(overlay);
    EXPECT_EQ(part(overlay, "disc")->property("text").toString(), QStringLiteral("?"));
    EXPECT_EQ(text(part(overlay, "nameLine")), QString());
    EXPECT_EQ(text(part(overlay, "callLine")), QStringLiteral("Appel entrant · audio"));
    screenshot(root->view, QStringLiteral("incoming-audio-no-name"));
}

TEST_F(IncomingScreenTest, PressFeedbackStaysInsideTheCircle)
{
    QQuickItem *overlay = ring(QStringLiteral("audio"), QStringLiteral("Jean Dupont"));
    ASSERT_TRUE(overlay);
    QQuickItem *disc = part(part(overlay, "acceptButton"), "button");
    // The press is held at the disc's centre; the other two points are 10 px in at half height,
    // and 3 px in from the disc's top-left corner.
    const QPoint centre = centreOf(disc);
    const QPoint inside = disc->mapToScene(QPointF(10, 36)).toPoint();
    const QPoint corner = disc->mapToScene(QPointF(3, 3)).toPoint();
    QTest::mousePress(&root->view, Qt::LeftButton, {}, centre);
    // Wait for the ripple to reach the disc's edge, then look just outside the circle.
    QImage shot;
    // Grabs frames until the point 10 px inside the edge is no longer plain green. The corner
    // point lies outside the circle but within the disc's square bounds, so it must still show the
    // navy page.
    EXPECT_TRUE(waitUntil([&] {
        shot = root->view.grabWindow().convertToFormat(QImage::Format_RGB32);
        return shot.pixel(inside) != palette::signalGreen;
    }));
    EXPECT_EQ(shot.pixel(corner), palette::navy);
    screenshot(root->view, QStringLiteral("incoming-accept-pressed"));
    // The button is released away from the disc, at the window's corner; the test checks no answer
    // afterwards.
    QTest::mouseRelease(&root->view, Qt::LeftButton, {}, QPoint(5, 5));
}

TEST_F(IncomingScreenTest, DecliningTellsTheServerAndLeavesTheListAsItWas)
{
    // Scrolls so that row 120 is at the top, then records the position to check after declining.
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 120), Q_ARG(int, 0));
    const qreal scrolled = contentY();
    QPointer<QQuickItem> overlay = ring(QStringLiteral("audio"), QStringLiteral("Jean Dupont"));
    ASSERT_TRUE(overlay);
    QTest::mouseClick(&root->view, Qt::LeftButton, {}, centreOf(part(part(overlay, "declineButton"), "button")));
    // The incoming call is cleared as soon as the click is handled, before the decline request is
    // awaited.
    EXPECT_FALSE(state.incoming().has_value());
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/api/v1/calls/5/decline") == 1; }));
    ASSERT_TRUE(root->settle());
    EXPECT_EQ(root->overlayScreen(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return overlay.isNull(); }));
    EXPECT_EQ(root->screen(), contacts.data());
    EXPECT_EQ(contentY(), scrolled);
    // Declining must never send an accept request.
    EXPECT_EQ(requestsTo("/api/v1/calls/5/accept"), 0);
    screenshot(root->view, QStringLiteral("incoming-declined"));
}

TEST_F(IncomingScreenTest, AcceptingLeadsToTheCallScreen)
{
    QPointer<QQuickItem> overlay = ring(QStringLiteral("video"), QStringLiteral("Jean Dupont"));
    ASSERT_TRUE(overlay);
    QTest::mouseClick(&root->view, Qt::LeftButton, {}, centreOf(part(part(overlay, "acceptButton"), "button")));
    // The state gets its active call once the accept reply arrives.
    ASSERT_TRUE(waitUntil([&] { return state.activeCall().has_value(); }));
    EXPECT_EQ(requestsTo("/api/v1/calls/5/accept"), 1);
    EXPECT_EQ(requestsTo("/api/v1/calls/5/decline"), 0);
    ASSERT_TRUE(root->settle());
    EXPECT_EQ(kindOf(root->screen()), QStringLiteral("CallScreen"));
    EXPECT_EQ(root->overlayScreen(), nullptr);
    // The key "call-5" matches call_id 5 in kJoin.
    EXPECT_EQ(root->app.screenKey(), QStringLiteral("call-5"));
    screenshot(root->view, QStringLiteral("incoming-accepted"));
}

} // namespace
} // namespace tavo::test
