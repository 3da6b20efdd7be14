// The root view in a real window: screen instances follow their identity keys, the
// incoming-call overlay lies over the kept screen, and the start spinner.

#include "screenhelpers.h"

#include "data/api.h"
#include "data/store.h"
#include "support/fixtureserver.h"
#include "theme/palette.h"

#include <QPointer>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavo::test {
namespace {

using Fields = AppStateTestAccess::Fields;

class RootViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start());
        Api::setConfig(server.apiConfig());
        server.on("POST", "/api/v1/logout", FixtureReply::json(200, "{}"));
        blockOn(Store::init(StoreOptions{.directory = dir.path(), .keychainService = QString()}));
    }
    void TearDown() override
    {
        // A sign-out leaves its token removal in flight: let it reach the disk first.
        blockOn(Store::flushed());
        Store::close();
    }

    // Sets the state and waits until the root view has followed it.
    void go(RootView &root, AppState &state, const Fields &f)
    {
        AppStateTestAccess::set(state, f);
        ASSERT_TRUE(root.settle());
    }

    QTemporaryDir dir;
    FixtureServer server;
};

QString kindOf(QQuickItem *item)
{
    // Types from QML files are named after their file, with a suffix for instances.
    return item ? QString::fromLatin1(item->metaObject()->className()).section(QLatin1Char('_'), 0, 0) : QString();
}

TEST_F(RootViewTest, SameKeyKeepsTheScreenAndItsTypedTextNewKeyMakesAFreshOne)
{
    AppState state;
    AppStateTestAccess::set(state, {false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false);
    RootView root(state);
    ASSERT_TRUE(root.active);

    QPointer<QQuickItem> login = root.screen();
    ASSERT_EQ(kindOf(login), QStringLiteral("LoginScreen"));
    QQuickItem *email = part(login, "emailField");
    ASSERT_TRUE(email);
    QTest::mouseClick(&root.view, Qt::LeftButton, {}, centreOf(email));
    typeText(&root.view, QStringLiteral("awa@example.org"));
    ASSERT_EQ(email->property("text").toString(), QStringLiteral("awa@example.org"));

    // Notifications that keep the key "login" (an error, a ringing call nobody may
    // see) keep the instance and its text.
    AppStateTestAccess::setError(state, QStringLiteral("Identifiants invalides."));
    go(root, state, {false, std::nullopt, std::nullopt, std::nullopt, ringing(4)});
    EXPECT_EQ(root.screen(), login.data());
    EXPECT_EQ(email->property("text").toString(), QStringLiteral("awa@example.org"));
    EXPECT_EQ(root.overlayScreen(), nullptr);

    // Signing in replaces it; signing out brings a fresh, empty one.
    go(root, state, {false, someone(), std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(kindOf(root.screen()), QStringLiteral("ContactsScreen"));
    ASSERT_TRUE(waitUntil([&] { return login.isNull(); })) << "the old login screen must be disposed";
    go(root, state, {false, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_EQ(kindOf(root.screen()), QStringLiteral("LoginScreen"));
    EXPECT_EQ(part(root.screen(), "emailField")->property("text").toString(), QString());
}

TEST_F(RootViewTest, ChatAndCallScreensLiveExactlyAsLongAsTheirKeys)
{
    AppState state;
    AppStateTestAccess::set(state, {false, someone(), std::nullopt, contact(42), std::nullopt}, false);
    RootView root(state);
    ASSERT_TRUE(root.active);

    QPointer<QQuickItem> chat = root.screen();
    ASSERT_EQ(kindOf(chat), QStringLiteral("ChatScreen"));
    // Same contact with a fresher record: same instance, fresh record.
    go(root, state, {false, someone(), std::nullopt, contact(42, QStringLiteral("Léa M.")), std::nullopt});
    EXPECT_EQ(root.screen(), chat.data());
    EXPECT_EQ(chat->property("contact").value<Contact>().name, QStringLiteral("Léa M."));
    // Another contact: a fresh screen.
    go(root, state, {false, someone(), std::nullopt, contact(43), std::nullopt});
    EXPECT_NE(root.screen(), chat.data());
    EXPECT_EQ(root.screen()->property("contact").value<Contact>().id, 43);
    ASSERT_TRUE(waitUntil([&] { return chat.isNull(); }));

    // A call replaces the chat; the same call keeps its screen; a new call does not.
    QPointer<QQuickItem> chat43 = root.screen();
    go(root, state, {false, someone(), call(7), contact(43), ringing(9)});
    QPointer<QQuickItem> callScreen = root.screen();
    ASSERT_EQ(kindOf(callScreen), QStringLiteral("CallScreen"));
    EXPECT_EQ(root.overlayScreen(), nullptr) << "no ringing call shows during a call";
    go(root, state, {false, someone(), call(7, QStringLiteral("Léa")), contact(43), std::nullopt});
    EXPECT_EQ(root.screen(), callScreen.data());
    EXPECT_EQ(callScreen->property("call").value<CallJoin>().otherName, QStringLiteral("Léa"));
    go(root, state, {false, someone(), call(8), contact(43), std::nullopt});
    EXPECT_NE(root.screen(), callScreen.data());
    EXPECT_EQ(root.screen()->property("call").value<CallJoin>().callId, 8);

    // The call ends with the conversation still open: a fresh chat screen.
    go(root, state, {false, someone(), std::nullopt, contact(43), std::nullopt});
    EXPECT_EQ(kindOf(root.screen()), QStringLiteral("ChatScreen"));
    EXPECT_TRUE(chat43.isNull());
}

TEST_F(RootViewTest, OverlayLiesOverTheKeptScreenAndShieldsIt)
{
    AppState state;
    AppStateTestAccess::set(state, {false, someone(), std::nullopt, std::nullopt, std::nullopt}, false);
    RootView root(state);
    ASSERT_TRUE(root.active);
    QPointer<QQuickItem> contacts = root.screen();
    ASSERT_EQ(kindOf(contacts), QStringLiteral("ContactsScreen"));
    QQuickItem *signOut = part(contacts, "signOutButton");
    ASSERT_TRUE(signOut);
    const QPoint signOutAt = centreOf(signOut);
    // Away from the placeholders' labels.
    const QPoint middle(root.view.width() / 2, root.view.height() / 4);
    EXPECT_NE(root.view.grabWindow().pixel(middle), palette::navy);

    go(root, state, {false, someone(), std::nullopt, std::nullopt, ringing(3)});
    QPointer<QQuickItem> overlay = root.overlayScreen();
    ASSERT_EQ(kindOf(overlay), QStringLiteral("IncomingScreen"));
    EXPECT_EQ(root.screen(), contacts.data());
    EXPECT_EQ(overlay->property("incoming").value<Incoming>().id, 3);
    EXPECT_EQ(overlay->size(), root.root()->size()) << "the overlay fills the window";
    // Drawn above the screen: the window shows the overlay's navy there.
    const QImage shot = screenshot(root.view, QStringLiteral("overlay-over-contacts"));
    EXPECT_EQ(shot.pixel(middle), palette::navy);
    // A click where the sign-out button lies underneath does not reach it.
    QSignalSpy clicks(signOut, SIGNAL(clicked()));
    QTest::mouseClick(&root.view, Qt::LeftButton, {}, signOutAt);
    QCoreApplication::processEvents();
    EXPECT_EQ(clicks.count(), 0);
    EXPECT_TRUE(state.signedIn());

    // Another ringing call replaces the overlay's record; the screen stays.
    go(root, state, {false, someone(), std::nullopt, std::nullopt, ringing(4)});
    EXPECT_EQ(root.overlayScreen(), overlay.data());
    EXPECT_EQ(overlay->property("incoming").value<Incoming>().id, 4);

    // The ringing ends: the overlay goes, the same contacts screen is there and usable.
    go(root, state, {false, someone(), std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(root.overlayScreen(), nullptr);
    EXPECT_EQ(root.screen(), contacts.data());
    ASSERT_TRUE(waitUntil([&] { return overlay.isNull(); }));
    QTest::mouseClick(&root.view, Qt::LeftButton, {}, signOutAt);
    EXPECT_EQ(clicks.count(), 1);
    ASSERT_TRUE(waitUntil([&] { return !state.signedIn(); }));
    ASSERT_TRUE(root.settle());
    EXPECT_EQ(kindOf(root.screen()), QStringLiteral("LoginScreen"));
}

TEST_F(RootViewTest, StartSpinnerIsANavyPageWithAWhiteSpinnerInItsCentre)
{
    AppState state; // booting until told otherwise
    RootView root(state);
    ASSERT_TRUE(root.active);
    QQuickItem *page = root.screen();
    ASSERT_EQ(kindOf(page), QStringLiteral("StartSpinner"));
    const QImage shot = screenshot(root.view, QStringLiteral("start-spinner")).convertToFormat(QImage::Format_RGB32);
    const int w = shot.width(), h = shot.height();
    // Navy everywhere away from the middle...
    for (const QPoint p : {QPoint(2, 2), QPoint(w - 3, 2), QPoint(2, h - 3), QPoint(w - 3, h - 3), QPoint(w / 2, h / 4)})
        EXPECT_EQ(shot.pixel(p), palette::navy) << p.x() << "," << p.y();
    // ...and white strokes only within a small square around the centre.
    int whiteNearCentre = 0, whiteElsewhere = 0;
    for (int y = 0; y < h; y += 1) {
        for (int x = 0; x < w; x += 1) {
            if (qGray(shot.pixel(x, y)) < 200) continue;
            if (std::abs(x - w / 2) <= 20 && std::abs(y - h / 2) <= 20) ++whiteNearCentre;
            else ++whiteElsewhere;
        }
    }
    EXPECT_GT(whiteNearCentre, 20);
    EXPECT_EQ(whiteElsewhere, 0);
}

} // namespace
} // namespace tavo::test
