// The contacts screen in a real window, signed in through the real state and fed by
// real poll ticks against the loopback HTTPS fixture server.

#include "screenhelpers.h"

#include "data/api.h"
#include "data/store.h"
#include "screens/contacts/contactlistmodel.h"
#include "support/fixtureserver.h"
#include "theme/palette.h"
#include "theme/theme.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

const QByteArray kSignedIn =
    R"({"token":"tok-1","user":{"id":1,"name":"Awa Diallo","email":"awa@example.org","is_admin":false,"avatar":null,"initials":"AD"}})";

// One contact as the server writes it; absent members stay out of the JSON.
struct Row {
    // The id becomes the JSON "id", and serve compares it with each model row's Contact id to find
    // out whether a poll has arrived.
    qint64 id = 0;
    QString name;
    // When left as nullopt, the member is not written at all; the rows test expects the avatar to
    // fall back to "?" in that case.
    std::optional<QString> initials;
    // When absent, serve expects the model to report "offline" (through value_or), and the rows
    // test expects the light grey presence colour.
    std::optional<QString> state;
    QString label;
    // The count is sent exactly as given; the rows test uses 1234 to check that every digit fits
    // in the badge, and 0 and -2 to check that no badge shows.
    qint64 unread = 0;
};

Row numbered(qint64 id)
{
    // Derives a whole contact from its number: id 7 gives "Contact 7", initials "C7" and the state
    // available. Id 12 gives "C2", because only the last digit is kept, so initials repeat every
    // ten ids.
    return Row{id, QStringLiteral("Contact %1").arg(id), QStringLiteral("C%1").arg(id % 10), QStringLiteral("available"),
               QStringLiteral("Disponible"), 0};
}

QList<Row> numberedRows(int n)
{
    // The ids run from 1 to n, so list index i holds id i + 1. The scroll test relies on this when
    // it expects index 200 at the top to be contact 201.
    QList<Row> rows;
    for (int i = 1; i <= n; ++i) rows.append(numbered(i));
    return rows;
}

QByteArray contactsJson(const QList<Row> &rows)
{
    // The rows are written under "contacts" with a made-up email and a null avatar. initials and
    // state are inserted only when set, so an unset member is missing from the object rather than
    // null.
    QJsonArray list;
    for (const Row &r : rows) {
        QJsonObject o{{"id", r.id}, {"name", r.name}, {"email", r.name + "@example.org"}, {"is_external", false},
                      {"avatar", QJsonValue::Null}, {"label", r.label}, {"unread", r.unread}};
        if (r.initials) o.insert("initials", *r.initials);
        if (r.state) o.insert("state", *r.state);
        list.append(o);
    }
    return QJsonDocument(QJsonObject{{"contacts", list}}).toJson(QJsonDocument::Compact);
}

class ContactsScreenTest : public ::testing::Test {
protected:
    // Each test gets its own temporary store directory, fixture server and AppState. The routes
    // cover every endpoint these flows reach: login, logout, presence ping, incoming calls and
    // contacts.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start());
        // Points the API at the fixture server before the store is opened and the state is booted.
        Api::setConfig(server.apiConfig());
        server.on("POST", "/api/v1/login", FixtureReply::json(200, kSignedIn));
        server.on("POST", "/api/v1/logout", FixtureReply::json(200, "{}"));
        server.on("POST", "/api/v1/presence/ping", FixtureReply::json(200, "{}"));
        server.on("GET", "/api/v1/calls/incoming", FixtureReply::json(200, "{}"));
        // The route reads contactsBody through the captured this on every request. Assigning to
        // the member therefore changes what the next poll returns, without registering the route
        // again.
        server.on("GET", "/api/v1/contacts", [this](const RecordedRequest &) { return FixtureReply::json(200, contactsBody); });
        blockOn(Store::init(StoreOptions{.directory = dir.path(), .keychainService = QString()}));
        blockOn(state.boot());
        // A 60 ms poll period keeps the waits short, since every wait on a poll count spans a few
        // ticks.
        state.setPollPeriod(60ms);
    }
    void TearDown() override
    {
        // The root view is destroyed first, then pending store writes are awaited before the store
        // closes. The fields are destroyed afterwards in reverse declaration order, which puts the
        // server after the state.
        root.reset();
        blockOn(Store::flushed());
        Store::close();
    }

    // Signs in for real and waits for the first poll to have brought `rows`.
    void signInWith(const QList<Row> &rows)
    {
        // The body is set before login, so the first poll after sign-in already serves these rows.
        contactsBody = contactsJson(rows);
        root = std::make_unique<RootView>(state);
        // A failed ASSERT here returns only from this helper; the calling test carries on unless
        // it checks for the failure itself.
        ASSERT_TRUE(root->active);
        blockOn(state.login(QStringLiteral("awa@example.org"), QStringLiteral("secret")));
        ASSERT_TRUE(state.signedIn());
        // Both conditions are needed. With an empty list the state's size already equals 0, so
        // only the poll count shows that the contacts were actually fetched.
        ASSERT_TRUE(waitUntil([&] { return contactsPolls() > 0 && state.contacts().size() == rows.size(); }));
        ASSERT_TRUE(root->settle());
        screen = root->screen();
        ASSERT_TRUE(screen);
        list = part(screen, "list");
        // The model is reached through the screen's contactModel property. If the cast yields
        // null, the assertion below fails.
        model = qobject_cast<ContactListModel *>(screen->property("contactModel").value<QObject *>());
        ASSERT_TRUE(list && model);
        // The model can lag behind the state, so its count is awaited separately.
        ASSERT_TRUE(waitUntil([&] { return model->count() == rows.size(); }));
    }

    // Serves a new list and waits until a poll has brought it to the screen.
    void serve(const QList<Row> &rows)
    {
        contactsBody = contactsJson(rows);
        // The poll count is taken after the body changes, so later requests can be told apart from
        // earlier ones.
        const int polls = contactsPolls();
        // This waits for two further requests rather than one. A request already under way when
        // the body changed could still carry the old list.
        ASSERT_TRUE(waitUntil([&] { return contactsPolls() > polls + 1; }));
        // The model is then compared row by row on id, unread count and state, with a missing
        // state expected as "offline". For example, contact 4 in the rows test must read
        // "offline".
        ASSERT_TRUE(waitUntil([&] {
            if (model->count() != rows.size()) return false;
            for (int i = 0; i < rows.size(); ++i) {
                const Contact c = model->data(model->index(i), ContactListModel::ContactRole).value<Contact>();
                if (c.id != rows[i].id || c.unread != rows[i].unread || c.state != rows[i].state.value_or("offline")) return false;
            }
            return true;
        }));
    }

    int contactsPolls() const
    {
        int n = 0;
        // Each comparison adds 0 or 1, so n is the number of recorded requests to the contacts
        // path.
        for (const auto &r : server.requests()) n += r.path == "/api/v1/contacts";
        return n;
    }
    int requestsTo(const QByteArray &path) const
    {
        int n = 0;
        // This counts the same way as contactsPolls, but for any path.
        for (const auto &r : server.requests()) n += r.path == path;
        return n;
    }

    // Lays the window out now (grabbing polishes and renders it), so that the list's
    // rows are where the next frame will draw them.
    void layOut() const { root->view.grabWindow(); }

    QQuickItem *rowAt(int index) const
    {
        // The layout is done first so that itemAtIndex returns the delegate where it stands now. A
        // null result, for a row with no instantiated delegate, is left for the caller to assert
        // on.
        layOut();
        QQuickItem *item = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, index));
        return item;
    }
    // The contact drawn at the top of the visible part of the list.
    qint64 topContact() const
    {
        // The probe point is 10 px from the left and 1 px below contentY, so a row whose top edge
        // sits exactly at contentY counts as the top row. The result is -1 when no row is there,
        // and otherwise the contact id read through IdRole.
        layOut();
        int index = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, index), Q_ARG(qreal, 10),
                                  Q_ARG(qreal, list->property("contentY").toReal() + 1));
        return index < 0 ? -1 : model->data(model->index(index), ContactListModel::IdRole).toLongLong();
    }
    void scrollTo(int index)
    {
        // processEvents lets the view apply the new position before contentY is read.
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 0 /* Beginning */));
        QCoreApplication::processEvents();
    }
    QString text(QQuickItem *item) const { return item->property("text").toString(); }
    QRgb colourOf(QQuickItem *item) const { return item->property("color").value<QColor>().rgba(); }
    // The click lands on the item's centre in window coordinates, so it reaches the item only if
    // nothing is drawn over it.
    void click(QQuickItem *item) { QTest::mouseClick(&root->view, Qt::LeftButton, {}, centreOf(item)); }

    QTemporaryDir dir;
    FixtureServer server;
    AppState state;
    // This default empty list is served until signInWith or serve replaces it.
    QByteArray contactsBody = R"({"contacts":[]})";
    std::unique_ptr<RootView> root;
    // The QPointer turns null if the screen item is deleted, for example once another screen
    // replaces it.
    QPointer<QQuickItem> screen;
    // This pointer and the model pointer are set by signInWith and are used only while root and
    // the contacts screen are alive.
    QQuickItem *list = nullptr;
    ContactListModel *model = nullptr;
};

TEST_F(ContactsScreenTest, EmptyDirectoryShowsOnlyTheGreyText)
{
    // With no rows, the wait in signInWith rests only on the first contacts request having been
    // made.
    signInWith({});
    QQuickItem *empty = part(screen, "emptyText");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_FALSE(list->isVisible());
    EXPECT_EQ(text(empty), QStringLiteral("Aucun contact pour le moment."));
    EXPECT_EQ(colourOf(empty), 0xFF9CA3AFu);
    // Centred in the space under the bar.
    const QPointF c = empty->mapToScene(QPointF(empty->width() / 2, empty->height() / 2));
    EXPECT_NEAR(c.x(), root->view.width() / 2.0, 1);
    // The vertical target assumes a 64 px bar at the top. For a 700 px window, the text's centre
    // must fall at (700 + 64) / 2 = 382.
    EXPECT_NEAR(c.y(), (root->view.height() + 64) / 2.0, 1);

    // Converting to RGB32 makes pixel() return opaque 0xFFRRGGBB values, which compare directly
    // with the palette constants.
    const QImage shot = screenshot(root->view, QStringLiteral("contacts-empty")).convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(shot.pixel(5, 5), palette::navy) << "the top bar";
    EXPECT_EQ(shot.pixel(5, 200), palette::white) << "the page";

    // A poll that brings contacts replaces the text by the list, without any action.
    serve({numbered(1)});
    EXPECT_FALSE(empty->isVisible());
    EXPECT_TRUE(list->isVisible());
}

TEST_F(ContactsScreenTest, RowsShowNamePresenceAndTheFullUnreadCount)
{
    // Each row tests one case. Row 3 has no initials and a capitalised "Available", and expects
    // the light grey presence colour. Row 4 has no state, an empty label and a negative count, and
    // shows no badge.
    const QList<Row> rows = {
        {1, QStringLiteral("Léa Martin"), QStringLiteral("LM"), QStringLiteral("available"), QStringLiteral("Disponible"), 0},
        {2, QStringLiteral("Jean Dupont"), QStringLiteral("JD"), QStringLiteral("busy"), QStringLiteral("Occupé"), 1},
        {3, QStringLiteral("Sans Initiales"), std::nullopt, QStringLiteral("Available"), QStringLiteral("Ailleurs"), 1234},
        {4, QStringLiteral("Sans État"), QStringLiteral("SE"), std::nullopt, QString(), -2},
        {5, QStringLiteral("Nadia Amrani"), QStringLiteral("NA"), QStringLiteral("dnd"), QStringLiteral("Ne pas déranger"), 12},
    };
    signInWith(rows);

    // These fields are the expected look of each row, in the same order as rows.
    struct Expect {
        QString initials;
        QRgb presence;
        bool badge;
        QString count;
    };
    const QList<Expect> expected = {
        {QStringLiteral("LM"), palette::signalGreen, false, QString()},
        {QStringLiteral("JD"), palette::red, true, QStringLiteral("1")},
        {QStringLiteral("?"), palette::lightGrey, true, QStringLiteral("1234")},
        {QStringLiteral("SE"), palette::lightGrey, false, QString()},
        {QStringLiteral("NA"), palette::darkRed, true, QStringLiteral("12")},
    };
    for (int i = 0; i < rows.size(); ++i) {
        // SCOPED_TRACE tags every failure inside the loop with the row index.
        SCOPED_TRACE(i);
        QQuickItem *row = rowAt(i);
        ASSERT_TRUE(row);
        QQuickItem *name = part(row, "nameText");
        QQuickItem *label = part(row, "labelText");
        QQuickItem *avatar = part(row, "avatar");
        QQuickItem *dot = part(row, "dot");
        QQuickItem *badge = part(row, "badge");
        ASSERT_TRUE(name && label && avatar && dot && badge);
        EXPECT_EQ(text(name), rows[i].name);
        EXPECT_EQ(colourOf(name), palette::navy);
        // DemiBold is compared exactly, so any other weight for the name fails.
        EXPECT_EQ(name->property("font").value<QFont>().weight(), QFont::DemiBold);
        EXPECT_EQ(text(label), rows[i].label);
        EXPECT_EQ(colourOf(label), expected[i].presence);
        EXPECT_EQ(avatar->property("text").toString(), expected[i].initials);
        EXPECT_EQ(avatar->width(), 46);
        EXPECT_EQ(avatar->height(), 46);
        // The ringed dot: 13 white, touching the disc's bottom-right, 9 of presence inside.
        EXPECT_EQ(dot->width(), 13);
        EXPECT_EQ(colourOf(dot), palette::white);
        // The dot's x and y are in its parent's coordinates; these checks take that parent's
        // origin to be the avatar's, so the dot's bottom-right corner meets the avatar's.
        EXPECT_EQ(dot->x() + dot->width(), avatar->width());
        EXPECT_EQ(dot->y() + dot->height(), avatar->height());
        ASSERT_EQ(dot->childItems().size(), 1);
        EXPECT_EQ(dot->childItems().first()->width(), 9);
        EXPECT_EQ(colourOf(dot->childItems().first()), expected[i].presence);
        EXPECT_EQ(badge->isVisible(), expected[i].badge);
        // The badge's inner parts are checked only when it shows; hidden badges are checked for
        // visibility alone.
        if (expected[i].badge) {
            QQuickItem *count = part(badge, "label");
            EXPECT_EQ(text(count), expected[i].count);
            EXPECT_EQ(colourOf(badge), palette::red);
            EXPECT_EQ(badge->property("radius").toReal(), 11);
            EXPECT_EQ(badge->height(), 22);
            EXPECT_EQ(count->property("font").value<QFont>().pixelSize(), 12);
            // All digits inside the badge: nothing cut.
            EXPECT_LE(count->property("contentWidth").toReal(), badge->width());
        }
        // Screen readers hear the contact.
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(row);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->text(QAccessible::Name), rows[i].name);
    }
    // The sign-out button's accessible name is checked once, outside the loop.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(part(screen, "signOutButton"))->text(QAccessible::Name),
              QStringLiteral("Déconnexion"));

    // Separators: a 1-px light line between rows, none above the first row.
    const QImage shot = screenshot(root->view, QStringLiteral("contacts-rows")).convertToFormat(QImage::Format_RGB32);
    const int x = 300;
    // This is the list's top edge in window pixels, where no separator may be drawn.
    const int listTop = int(list->mapToScene(QPointF(0, 0)).y());
    EXPECT_EQ(shot.pixel(x, listTop), palette::white) << "no line above the first row";
    // The loop starts at 1 because row 0 has no line above it.
    for (int i = 1; i < rows.size(); ++i) {
        const int y = int(rowAt(i)->mapToScene(QPointF(0, 0)).y());
        // Each separator is the first pixel row of rows 1 to 4, which is why those rows are one
        // pixel taller than row 0. For a row 0 of height h, rows 1 to 4 measure h + 1.
        EXPECT_EQ(shot.pixel(x, y), 0xFFF1F5F9u) << "line above row " << i;
        EXPECT_EQ(shot.pixel(x, y + 1), palette::white);
        EXPECT_EQ(rowAt(i)->height(), rowAt(0)->height() + 1);
    }
    // This maps the last row's bottom edge into the window, to check that nothing is drawn under
    // it.
    const int lastBottom = int(rowAt(int(rows.size()) - 1)->mapToScene(QPointF(0, rowAt(int(rows.size()) - 1)->height())).y());
    EXPECT_EQ(shot.pixel(x, lastBottom), palette::white) << "no line under the last row";
    // The badge's red is drawn where the badge is.
    QQuickItem *bigBadge = part(rowAt(2), "badge");
    // The sample point is 3 px inside the left edge of the 1234 badge on row 2, at half its
    // height.
    const QPoint badgeEdge = bigBadge->mapToScene(QPointF(3, bigBadge->height() / 2)).toPoint();
    EXPECT_EQ(shot.pixel(badgeEdge), palette::red);
}

TEST_F(ContactsScreenTest, PollsChangeRowsInPlaceAndTheScrollPositionStays)
{
    // 400 rows make the list long enough for index 200 to sit more than 1000 px down.
    QList<Row> rows = numberedRows(400);
    signInWith(rows);
    // In Warning mode the tester reports model inconsistencies as warnings instead of aborting.
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Warning);
    QSignalSpy resets(model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);

    scrollTo(200);
    const qreal contentY = list->property("contentY").toReal();
    ASSERT_GT(contentY, 1000);
    // Index 200 at the top is contact 201, because ids are index + 1.
    ASSERT_EQ(topContact(), 201);
    // Index 202 is contact 203. The QPointer lets the test tell whether this delegate is destroyed
    // or reused after the poll.
    QPointer<QQuickItem> row = rowAt(202);
    ASSERT_TRUE(row);
    EXPECT_FALSE(part(row, "badge")->isVisible());

    // 1 % of the rows change presence and unread count, one of them on screen.
    for (int i : {3, 77, 150, 202, 390}) {
        // Changes 5 of 400 rows, about 1 %. Index 202, the row on screen, gets an unread count of
        // 5 + 202 = 207, which the badge label check expects.
        rows[i].unread = 5 + i;
        rows[i].state = QStringLiteral("away");
    }
    serve(rows);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(removed.count(), 0);
    // At least one dataChanged must come per changed row; more than five are allowed.
    EXPECT_GE(changed.count(), 5);
    // contentY must stay exactly the same, since only data changed and no rows moved.
    EXPECT_EQ(list->property("contentY").toReal(), contentY);
    EXPECT_EQ(topContact(), 201);
    EXPECT_EQ(rowAt(202), row.data()) << "the row on screen is updated, not rebuilt";
    EXPECT_TRUE(part(row, "badge")->isVisible());
    EXPECT_EQ(text(part(part(row, "badge"), "label")), QStringLiteral("207"));
    EXPECT_EQ(colourOf(part(row, "labelText")), palette::amber);
    screenshot(root->view, QStringLiteral("contacts-scrolled-after-poll"));

    // Contacts that come and go above the visible rows do not move what is shown.
    rows.removeAt(10);
    // Id 11 is dropped and ids 1000 and 1001 are added, all above index 200. The net gain is one
    // row above the view, yet contact 201 must remain at the top.
    rows.insert(0, numbered(1000));
    rows.insert(50, numbered(1001));
    serve(rows);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_GE(inserted.count(), 1);
    EXPECT_GE(removed.count(), 1);
    EXPECT_EQ(topContact(), 201);

    // Polls that change nothing send nothing.
    changed.clear();
    // dataChanged is cleared just before this, so only the idle polls below are counted.
    const int polls = contactsPolls();
    // Three or more further polls with an unchanged body must emit no dataChanged at all.
    ASSERT_TRUE(waitUntil([&] { return contactsPolls() > polls + 2; }));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(topContact(), 201);
}

TEST_F(ContactsScreenTest, ClickingARowOpensItsConversation)
{
    signInWith(numberedRows(5));
    // The messages route is registered only now, before the click opens the conversation of
    // contact 3 (row index 2).
    server.on("GET", "/api/v1/messages/3", FixtureReply::json(200, R"({"messages":[]})"));
    click(rowAt(2));
    ASSERT_TRUE(state.chatContact().has_value());
    EXPECT_EQ(state.chatContact()->id, 3);
    ASSERT_TRUE(root->settle());
    // The screen type is found from its class name cut at the first underscore, which drops any
    // suffix after it.
    EXPECT_EQ(QString::fromLatin1(root->screen()->metaObject()->className()).section(QLatin1Char('_'), 0, 0),
              QStringLiteral("ChatScreen"));
    EXPECT_EQ(root->app.screenKey(), QStringLiteral("chat-3"));
    // The chat screen is expected to ask for this contact's messages.
    EXPECT_TRUE(waitUntil([&] { return requestsTo("/api/v1/messages/3") > 0; }));
}

TEST_F(ContactsScreenTest, KeyboardReachesTheListAfterSignOutAndOpensTheCurrentRow)
{
    signInWith(numberedRows(5));
    QQuickItem *signOut = part(screen, "signOutButton");
    server.on("GET", "/api/v1/messages/2", FixtureReply::json(200, R"({"messages":[]})"));
    // Focus starts on the sign-out button, and one Tab must move it to the list.
    signOut->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&root->view, Qt::Key_Tab);
    ASSERT_TRUE(list->hasActiveFocus());
    // The list takes index 0 as current when it gains focus, and Down moves it to 1. Return then
    // opens index 1, which is contact 2, hence the messages/2 route.
    EXPECT_EQ(list->property("currentIndex").toInt(), 0);
    QTest::keyClick(&root->view, Qt::Key_Down);
    EXPECT_EQ(list->property("currentIndex").toInt(), 1);
    screenshot(root->view, QStringLiteral("contacts-keyboard"));
    QTest::keyClick(&root->view, Qt::Key_Return);
    ASSERT_TRUE(state.chatContact().has_value());
    EXPECT_EQ(state.chatContact()->id, 2);
}

TEST_F(ContactsScreenTest, SignOutGoesBackToTheLoginScreen)
{
    signInWith(numberedRows(3));
    click(part(screen, "signOutButton"));
    // Signing out may finish after the click returns, so the state is awaited.
    ASSERT_TRUE(waitUntil([&] { return !state.signedIn(); }));
    // Exactly one logout request is expected.
    EXPECT_EQ(requestsTo("/api/v1/logout"), 1);
    ASSERT_TRUE(root->settle());
    EXPECT_EQ(root->app.screenKey(), QStringLiteral("login"));
}

} // namespace
} // namespace tavo::test
