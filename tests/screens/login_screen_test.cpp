// The login screen in a real window, signing in through the real state and request
// layer against the loopback HTTPS fixture server.

#include "screenhelpers.h"

#include "data/api.h"
#include "data/store.h"
#include "support/fixtureserver.h"
#include "theme/palette.h"

#include <QAccessible>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QQuickItem>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavo::test {
namespace {

using namespace std::chrono_literals;

const QByteArray kSignedIn =
    R"({"token":"tok-1","user":{"id":1,"name":"Awa Diallo","email":"awa@example.org","is_admin":false,"avatar":null,"initials":"AD"}})";
const QString kNetworkError = QStringLiteral("Connexion impossible. Vérifiez votre réseau.");

// The connection drops without a reply: a transport failure.
FixtureReply hangUp()
{
    FixtureReply r;
    r.hangUp = true;
    return r;
}

class LoginScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.start());
        Api::setConfig(server.apiConfig());
        server.on("POST", "/api/v1/logout", FixtureReply::json(200, "{}"));
        blockOn(Store::init(StoreOptions{.directory = dir.path(), .keychainService = QString()}));
        // No token stored: boot ends at once and the login screen is the first screen.
        blockOn(state.boot());
        root = std::make_unique<RootView>(state);
        ASSERT_TRUE(root->active);
        ASSERT_TRUE(bind());
    }
    void TearDown() override
    {
        root.reset();
        // Let attempts still in flight end before the store goes.
        waitUntil([&] { return !state.busy(); });
        blockOn(Store::flushed());
        Store::close();
    }

    // Finds the parts of the login screen now shown.
    bool bind()
    {
        screen = root->screen();
        email = part(screen, "emailField");
        password = part(screen, "passwordField");
        button = part(screen, "submitButton");
        errorLine = part(screen, "errorLine");
        card = part(screen, "card");
        return screen && email && password && button && errorLine && card;
    }

    void click(QQuickItem *item) { QTest::mouseClick(&root->view, Qt::LeftButton, {}, centreOf(item)); }
    void type(const QString &text) { typeText(&root->view, text); }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = {}) { QTest::keyClick(&root->view, k, mods); }
    QString text(QQuickItem *item) const { return item->property("text").toString(); }
    bool busyShown() const
    {
        return !button->isEnabled() && part(button, "spinner")->isVisible() && !part(button, "label")->isVisible();
    }
    // The fields' labels float up or sink back with a short animation: screenshots wait
    // for them to arrive.
    void shoot(const QString &name)
    {
        for (QQuickItem *field : {email, password}) {
            auto *label = field->findChild<QQuickItem *>(QStringLiteral("floatingLabel"));
            ASSERT_TRUE(label);
            const bool up = field->hasActiveFocus() || !text(field).isEmpty();
            const auto want = [&] { return up ? -label->height() / 2 : (field->height() - label->height()) / 2; };
            EXPECT_TRUE(waitUntil([&] { return std::abs(label->y() - want()) < 0.5; }))
                << name.toStdString() << ": label at " << label->y() << ", not " << want();
        }
        screenshot(root->view, name);
    }
    QJsonObject body(int i) const { return QJsonDocument::fromJson(server.requests().at(i).body).object(); }
    int logins() const
    {
        int n = 0;
        for (const auto &r : server.requests()) n += r.path == "/api/v1/login";
        return n;
    }
    bool errorShown(const QString &message) const { return errorLine->isVisible() && text(errorLine) == message; }

    QTemporaryDir dir;
    FixtureServer server;
    AppState state;
    std::unique_ptr<RootView> root;
    QPointer<QQuickItem> screen;
    QQuickItem *email = nullptr, *password = nullptr, *button = nullptr, *errorLine = nullptr, *card = nullptr;
};

TEST_F(LoginScreenTest, EmptyFormIsDrawnAsDesignedWithNothingFocused)
{
    EXPECT_EQ(root->app.screenKey(), QStringLiteral("login"));
    // Nothing takes the focus by itself.
    EXPECT_FALSE(email->hasActiveFocus());
    EXPECT_FALSE(password->hasActiveFocus());
    EXPECT_FALSE(button->hasActiveFocus());
    EXPECT_EQ(text(email), QString());
    EXPECT_EQ(text(password), QString());
    EXPECT_FALSE(errorLine->isVisible());

    // The card: 380 wide, centred, radius 16, raised.
    EXPECT_EQ(card->width(), 380);
    EXPECT_EQ(card->property("radius").toReal(), 16);
    EXPECT_EQ(card->property("elevation").toInt(), 8);
    const QPointF cardCentre = card->mapToScene(QPointF(card->width() / 2, card->height() / 2));
    EXPECT_NEAR(cardCentre.x(), root->view.width() / 2.0, 1);
    EXPECT_NEAR(cardCentre.y(), root->view.height() / 2.0, 1);
    // Fields and button take the full inner width of the card.
    EXPECT_EQ(email->width(), password->width());
    EXPECT_EQ(button->width(), email->width());
    EXPECT_GT(email->width(), 300);
    EXPECT_EQ(button->height(), 46);

    // Texts, colours and sizes.
    QQuickItem *header = part(screen, "header");
    QQuickItem *subtitle = part(screen, "subtitle");
    ASSERT_TRUE(header && subtitle);
    EXPECT_EQ(text(header), QStringLiteral("Tavo"));
    EXPECT_EQ(header->property("color").value<QColor>().rgba(), palette::navy);
    EXPECT_EQ(header->property("font").value<QFont>().pixelSize(), 34);
    EXPECT_TRUE(header->property("font").value<QFont>().bold());
    EXPECT_EQ(text(subtitle), QStringLiteral("Quendra"));
    EXPECT_EQ(subtitle->property("color").value<QColor>().rgba(), 0xFF9E9E9Eu);
    EXPECT_EQ(email->property("label").toString(), QStringLiteral("E-mail"));
    EXPECT_EQ(password->property("label").toString(), QStringLiteral("Mot de passe"));
    EXPECT_TRUE(email->property("inputMethodHints").toInt() & Qt::ImhEmailCharactersOnly);
    EXPECT_EQ(text(button), QStringLiteral("Se connecter"));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->property("fillColor").value<QColor>().rgba(), palette::blue);
    EXPECT_EQ(errorLine->property("color").value<QColor>().rgba(), 0xFFF44336u);

    // Every control has an accessible name.
    for (QQuickItem *item : {email, password, button}) {
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(item);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << item->metaObject()->className();
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(email)->text(QAccessible::Name), QStringLiteral("E-mail"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(password)->text(QAccessible::Name), QStringLiteral("Mot de passe"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), QStringLiteral("Se connecter"));

    // The gradient: navy at the top-left corner, blue at the bottom-right one.
    const QImage shot = screenshot(root->view, QStringLiteral("login-empty")).convertToFormat(QImage::Format_RGB32);
    const auto near = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) <= 6 && std::abs(qGreen(a) - qGreen(b)) <= 6 && std::abs(qBlue(a) - qBlue(b)) <= 6;
    };
    EXPECT_TRUE(near(shot.pixel(0, 0), palette::navy));
    EXPECT_TRUE(near(shot.pixel(shot.width() - 1, shot.height() - 1), palette::blue));
    EXPECT_EQ(shot.pixel(cardCentre.toPoint().x(), card->mapToScene(QPointF(0, 4)).toPoint().y()), 0xFFFFFFFFu);
}

TEST_F(LoginScreenTest, TabOrderTypingHiddenPasswordAndEnterInEachField)
{
    server.on("POST", "/api/v1/login", FixtureReply::json(401, R"({"message":"Identifiants invalides."})"));

    // Tab walks e-mail, password, button, and Shift+Tab walks back.
    key(Qt::Key_Tab);
    EXPECT_TRUE(email->hasActiveFocus());
    type(QStringLiteral("  awa@example.org "));
    // Enter in the e-mail field does not submit.
    key(Qt::Key_Return);
    key(Qt::Key_Enter);
    EXPECT_FALSE(state.busy());
    key(Qt::Key_Tab);
    EXPECT_TRUE(password->hasActiveFocus());
    type(QStringLiteral(" s3cret-\"pw\" "));
    key(Qt::Key_Tab);
    EXPECT_TRUE(button->hasActiveFocus());
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(password->hasActiveFocus());

    EXPECT_EQ(text(email), QStringLiteral("  awa@example.org "));
    EXPECT_EQ(text(password), QStringLiteral(" s3cret-\"pw\" "));
    // Each character of the password is drawn as a bullet, quotes and dashes untouched.
    EXPECT_EQ(password->property("displayText").toString(), QString(13, QChar(0x2022)));
    shoot(QStringLiteral("login-typed"));

    // Enter in the password field submits, exactly once, with the texts as typed.
    key(Qt::Key_Return);
    EXPECT_TRUE(state.busy());
    ASSERT_TRUE(waitUntil([&] { return errorShown(QStringLiteral("Identifiants invalides.")); }));
    ASSERT_EQ(logins(), 1) << "Enter in the e-mail field must not have submitted";
    EXPECT_EQ(body(0).value(QStringLiteral("email")).toString(), QStringLiteral("awa@example.org"));
    EXPECT_EQ(body(0).value(QStringLiteral("password")).toString(), QStringLiteral(" s3cret-\"pw\" "));

    // Both texts survive the failed attempt, on the same screen instance.
    EXPECT_EQ(root->screen(), screen.data());
    EXPECT_EQ(text(email), QStringLiteral("  awa@example.org "));
    EXPECT_EQ(text(password), QStringLiteral(" s3cret-\"pw\" "));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(text(button), QStringLiteral("Se connecter"));
}

TEST_F(LoginScreenTest, BusyButtonShowsTheSpinnerIsDisabledButEnterStillSubmits)
{
    FixtureReply slow = FixtureReply::json(401, R"({"message":"Mot de passe incorrect."})");
    slow.delay = 3000ms;
    server.on("POST", "/api/v1/login", slow);

    click(email);
    type(QStringLiteral("awa@example.org"));
    click(password);
    type(QStringLiteral("pw"));
    click(button);
    // `login` marks the attempt at once, before its first wait.
    ASSERT_TRUE(state.busy());
    ASSERT_TRUE(busyShown());
    QQuickItem *spinner = part(button, "spinner");
    EXPECT_EQ(spinner->width(), 20);
    EXPECT_EQ(spinner->height(), 20);
    EXPECT_EQ(spinner->property("lineWidth").toReal(), 2);
    EXPECT_EQ(spinner->property("color").value<QColor>().rgba(), 0xFFFFFFFFu);
    EXPECT_EQ(button->property("fillColor").value<QColor>().rgba(), palette::blue);
    EXPECT_EQ(button->height(), 46);
    shoot(QStringLiteral("login-busy"));
    const QImage shot = root->view.grabWindow().convertToFormat(QImage::Format_RGB32);
    // Still drawn in full blue while disabled, with white in the spinner's square only.
    const QPoint b = centreOf(button);
    EXPECT_EQ(shot.pixel(b.x() - 60, b.y()), palette::blue);
    int white = 0;
    for (int y = b.y() - 10; y <= b.y() + 10; ++y)
        for (int x = b.x() - 10; x <= b.x() + 10; ++x) white += qGray(shot.pixel(x, y)) > 200;
    EXPECT_GT(white, 10);

    // Clicking the disabled button does nothing; Enter in the password field starts a
    // second, overlapping attempt.
    click(button);
    EXPECT_TRUE(password->hasActiveFocus() || !button->hasActiveFocus());
    click(password);
    key(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return logins() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return !state.busy() && errorShown(QStringLiteral("Mot de passe incorrect.")); }));
    EXPECT_EQ(logins(), 2);
    EXPECT_FALSE(busyShown());
    EXPECT_TRUE(part(button, "label")->isVisible());
}

TEST_F(LoginScreenTest, ErrorLineShowsEachFailureWrapsAndGoesAtTheNextAttempt)
{
    const QString longMessage = QStringLiteral(
        "Votre compte a été suspendu temporairement après plusieurs tentatives infructueuses ; "
        "contactez l'administrateur de votre organisation pour le rétablir.");
    const struct {
        const char *name;
        FixtureReply reply;
        QString shown;
    } cases[] = {
        {"server message", FixtureReply::json(401, R"({"message":"Identifiants invalides."})"),
         QStringLiteral("Identifiants invalides.")},
        {"validation errors", FixtureReply::json(422, R"({"message":null,"errors":{"email":["E-mail requis."]}})"),
         QStringLiteral("E-mail requis.")},
        {"bare status", FixtureReply::json(500, "{}"), QStringLiteral("Erreur 500")},
        {"connection dropped", hangUp(), kNetworkError},
        {"long message", FixtureReply::json(403, QJsonDocument(QJsonObject{{"message", longMessage}}).toJson()),
         longMessage},
    };
    click(email);
    type(QStringLiteral("awa@example.org"));
    click(password);
    type(QStringLiteral("pw"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.on("POST", "/api/v1/login", c.reply);
        click(button);
        // A new attempt hides the previous error at once.
        EXPECT_FALSE(errorLine->isVisible());
        ASSERT_TRUE(waitUntil([&] { return !state.busy(); }, 15s));
        EXPECT_TRUE(errorShown(c.shown)) << text(errorLine).toStdString();
        EXPECT_EQ(text(email), QStringLiteral("awa@example.org"));
        EXPECT_EQ(text(password), QStringLiteral("pw"));
        EXPECT_EQ(root->screen(), screen.data());
    }
    // The long one wraps inside the card, which grows with it (once laid out for the
    // next frame).
    shoot(QStringLiteral("login-error-long"));
    EXPECT_GT(errorLine->property("lineCount").toInt(), 1);
    EXPECT_LE(errorLine->width(), email->width());
    const QRectF line = errorLine->mapRectToScene(errorLine->boundingRect());
    const QRectF inCard = card->mapRectToScene(card->boundingRect());
    EXPECT_TRUE(inCard.contains(line));
    EXPECT_LT(line.bottom(), button->mapToScene(QPointF(0, 0)).y()) << "the error line lies above the button";

    // A server that never answers: the attempt gives up at the request's time limit
    // (shortened here) with the network text.
    FixtureReply silent;
    silent.neverAnswer = true;
    server.on("POST", "/api/v1/login", silent);
    Api::setConfig(server.apiConfig(300ms));
    click(button);
    ASSERT_TRUE(waitUntil([&] { return !state.busy(); }));
    EXPECT_TRUE(errorShown(kNetworkError)) << text(errorLine).toStdString();
    Api::setConfig(server.apiConfig());

    server.on("POST", "/api/v1/login", FixtureReply::json(401, R"({"message":"Identifiants invalides."})"));
    click(button);
    ASSERT_TRUE(waitUntil([&] { return !state.busy(); }));
    shoot(QStringLiteral("login-error"));
}

TEST_F(LoginScreenTest, EmptyFieldsStillSubmitAndTheRefusalIsShown)
{
    server.on("POST", "/api/v1/login", FixtureReply::json(422, R"({"errors":{"email":["Le champ e-mail est obligatoire."]}})"));
    click(button);
    ASSERT_TRUE(waitUntil([&] { return !state.busy(); }));
    ASSERT_EQ(logins(), 1);
    EXPECT_EQ(body(0).value(QStringLiteral("email")).toString(), QString());
    EXPECT_EQ(body(0).value(QStringLiteral("password")).toString(), QString());
    EXPECT_TRUE(errorShown(QStringLiteral("Le champ e-mail est obligatoire.")));
}

TEST_F(LoginScreenTest, SignInLeavesTheScreenAndSignOutGivesAFreshEmptyForm)
{
    server.on("POST", "/api/v1/login", FixtureReply::json(200, kSignedIn));
    click(email);
    type(QStringLiteral("awa@example.org"));
    click(password);
    type(QStringLiteral("pw"));
    key(Qt::Key_Enter);
    ASSERT_TRUE(waitUntil([&] { return state.signedIn(); }));
    ASSERT_TRUE(root->settle());
    EXPECT_TRUE(screen.isNull() || root->screen() != screen.data());
    EXPECT_TRUE(waitUntil([&] { return screen.isNull(); })) << "the login screen and its texts must go";

    // A text a failed call start left behind shows on the next login form.
    AppStateTestAccess::setError(state, QStringLiteral("Appel impossible."));
    QQuickItem *signOut = part(root->screen(), "signOutButton");
    ASSERT_TRUE(signOut);
    click(signOut);
    ASSERT_TRUE(waitUntil([&] { return !state.signedIn(); }));
    ASSERT_TRUE(root->settle());
    ASSERT_TRUE(bind());
    EXPECT_EQ(text(email), QString());
    EXPECT_EQ(text(password), QString());
    EXPECT_FALSE(email->hasActiveFocus());
    EXPECT_FALSE(password->hasActiveFocus());
    EXPECT_TRUE(errorShown(QStringLiteral("Appel impossible.")));
}

} // namespace
} // namespace tavo::test
