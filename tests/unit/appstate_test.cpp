// The sign-in lifecycle of AppState (boot, login, logout) against the loopback HTTPS
// server and a file-only token store in a temporary profile.
#include "data/api.h"
#include "data/store.h"
#include "state/appstate.h"
#include "support/clienttest.h"
#include "support/fixtureserver.h"
#include "support/testsupport.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavo;
using namespace tavo::test;
using namespace std::chrono_literals;

namespace tavo {
// Puts the fields that other parts of the program write into a known state.
class AppStateTestAccess {
public:
    // Gives each list one element and each optional a value, so that empty or unset readings after
    // logout show a reset rather than an untouched default. The error text is also set, because
    // the logout test expects it to survive.
    static void fill(AppState &s)
    {
        Contact c;
        c.id = 3;
        c.name = QStringLiteral("Zoé");
        s._contacts = {c};
        s._chatContact = c;
        Msg m;
        m.id = 1;
        s._messages = {m};
        CallJoin call;
        call.callId = 8;
        s._activeCall = call;
        Incoming in;
        in.id = 9;
        s._incoming = in;
        s._error = QStringLiteral("Appel impossible");
    }
};
} // namespace tavo

namespace {

// The login test expects this same text for server down, time-out, malformed reply and a reply
// without a user.
const QString kNetworkText = QStringLiteral("Connexion impossible. Vérifiez votre réseau.");
// Reply body for GET /me; the boot test checks the id 7 from it.
const QByteArray kUser = R"({"user":{"id":7,"name":"Ana"}})";
// Reply body for POST /login; its token is later expected in the store and as the bearer on
// logout.
const QByteArray kLogin = R"({"token":"new-token","user":{"id":7,"name":"Ana"}})";

// What an observer sees at one notification.
struct Seen {
    bool booting;
    bool busy;
    std::optional<QString> error;
    bool signedIn;
    // The defaulted equality lets EXPECT_EQ compare whole vectors of snapshots, order included.
    bool operator==(const Seen &) const = default;
};

// Lets gtest print Seen values in failure messages; it is found by argument-dependent lookup
// because it shares Seen's namespace. An unset error prints as none and a set one in quotes, so an
// empty text stays distinguishable from no error.
void PrintTo(const Seen &s, std::ostream *os)
{
    *os << "{booting " << s.booting << ", busy " << s.busy << ", error "
        << (s.error ? '"' + s.error->toStdString() + '"' : std::string("none")) << ", signedIn " << s.signedIn << "}";
}


class AppStateTest : public ClientTest {
protected:
    // A fresh state whose notifications are recorded.
    std::unique_ptr<AppState> makeState()
    {
        // Each test builds its states through this helper so that every emission of changed is
        // captured as a snapshot of the four observed values in emission order.
        auto state = std::make_unique<AppState>();
        // Clearing here means a second state made in the same test records only its own
        // notifications, not those of an earlier one.
        seen.clear();
        AppState *s = state.get();
        // Passing s as the context object ties the connection to the state's lifetime, so the
        // lambda cannot run after the state is destroyed.
        QObject::connect(s, &AppState::changed, s, [this, s] {
            seen.push_back({s->booting(), s->busy(), s->error(), s->signedIn()});
        });
        return state;
    }

    // Keeps the fixture's config but swaps the base URL to a closed local port, so every request
    // fails to connect. The change is global, which is why cases set the config again before
    // reuse.
    void serverDown()
    {
        ApiConfig config = server.apiConfig();
        config.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1").arg(closedPort()));
        Api::setConfig(config);
    }

    std::vector<Seen> seen;
};

TEST_F(AppStateTest, BootWithoutTokenAsksNothing)
{
    // Two passes: nothing stored, then an empty string stored through setToken. Both must count as
    // no token.
    for (const std::optional<QString> &token : {std::optional<QString>(), std::optional<QString>(QString())}) {
        SCOPED_TRACE(token ? "empty token" : "no token");
        if (token) Store::setToken(*token);
        server.clearRequests();
        auto state = makeState();
        EXPECT_TRUE(state->booting());
        blockOn(state->boot());
        EXPECT_TRUE(server.requests().isEmpty());
        EXPECT_FALSE(state->booting());
        EXPECT_FALSE(state->me());
        EXPECT_EQ(state->poller(), nullptr);
        // A single notification, with booting already false and nobody signed in.
        EXPECT_EQ(seen, (std::vector<Seen>{{false, false, std::nullopt, false}}));
    }
}

TEST_F(AppStateTest, BootWithAcceptedTokenSignsIn)
{
    Store::setToken(QStringLiteral("stored"));
    server.on("GET", "/api/v1/me", FixtureReply::json(200, kUser));
    auto state = makeState();
    blockOn(state->boot());
    ASSERT_TRUE(state->me());
    EXPECT_EQ(state->me()->id, 7);
    EXPECT_FALSE(state->booting());
    ASSERT_NE(state->poller(), nullptr);
    EXPECT_TRUE(state->poller()->isActive());
    // Boot emits once, with the end of booting and the sign-in together.
    EXPECT_EQ(seen, (std::vector<Seen>{{false, false, std::nullopt, true}}));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().header("Authorization"), "Bearer stored");
}

TEST_F(AppStateTest, BootFailureKeepsTheTokenUnless401)
{
    FixtureReply silent;
    silent.neverAnswer = true;
    struct Case {
        const char *label;
        std::optional<FixtureReply> reply;  // none: server down
        bool tokenKept;
    };
    const QList<Case> cases = {
        {"401", FixtureReply::json(401, R"({"message":"Jeton invalide"})"), false},
        {"401 without body", FixtureReply::json(401, ""), false},
        {"403", FixtureReply::json(403, R"({"message":"Interdit"})"), true},
        {"500", FixtureReply::json(500, ""), true},
        {"server down", std::nullopt, true},
        {"time-out", silent, true},
        {"malformed reply", FixtureReply::json(200, "{"), true},
        {"shape failure", FixtureReply::json(200, R"({"user":{"id":"7"}})"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Only the silent server gets the short limit: a slow machine must not turn the
        // other cases into time-outs.
        const bool silentServer = c.reply && c.reply->neverAnswer;
        // A 300 ms limit turns the silent reply into a time-out quickly.
        Api::setConfig(silentServer ? server.apiConfig(300ms) : server.apiConfig());
        if (c.reply) server.on("GET", "/api/v1/me", *c.reply);
        else serverDown();
        Store::setToken(QStringLiteral("stored"));

        auto state = makeState();
        blockOn(state->boot());
        EXPECT_FALSE(state->me());
        EXPECT_FALSE(state->booting());
        EXPECT_EQ(state->poller(), nullptr);
        // Whatever the failure, boot never shows an error text to the user.
        EXPECT_EQ(state->error(), std::nullopt);
        EXPECT_EQ(seen, (std::vector<Seen>{{false, false, std::nullopt, false}}));
        // Only the two 401 cases drop the stored token.
        EXPECT_EQ(Store::token(), c.tokenKept ? std::optional<QString>(QStringLiteral("stored")) : std::nullopt);
        // Waits for the store's pending write, so the next state boots from what was persisted.
        blockOn(Store::flushed());

        // The next start: straight to the login screen after a 401, another try otherwise.
        Api::setConfig(server.apiConfig());
        server.on("GET", "/api/v1/me", FixtureReply::json(200, kUser));
        server.clearRequests();
        auto next = makeState();
        blockOn(next->boot());
        // With the token dropped, the next boot must not call /me at all.
        EXPECT_EQ(server.requests().size(), c.tokenKept ? 1 : 0);
        EXPECT_EQ(next->signedIn(), c.tokenKept);
    }
}

TEST_F(AppStateTest, LoginSuccess)
{
    server.on("POST", "/api/v1/login", FixtureReply::json(200, kLogin));
    auto state = makeState();
    // Booting without a token first, then clearing seen, leaves only the login notifications to
    // compare.
    blockOn(state->boot());
    seen.clear();

    // The body check below shows the email is trimmed of spaces, tabs and newlines while the
    // password is sent unchanged.
    blockOn(state->login(QStringLiteral("  ana@exemple.fr\t\n"), QStringLiteral("  mot de passe ")));
    // Login emits twice: busy on, then busy off together with signedIn.
    EXPECT_EQ(seen, (std::vector<Seen>{{false, true, std::nullopt, false}, {false, false, std::nullopt, true}}));
    ASSERT_TRUE(state->me());
    EXPECT_EQ(state->me()->name, QStringLiteral("Ana"));
    EXPECT_EQ(Store::token(), QStringLiteral("new-token"));
    ASSERT_NE(state->poller(), nullptr);
    EXPECT_TRUE(state->poller()->isActive());
    ASSERT_EQ(server.requests().size(), 1);
    // The request body also carries a device field with the value windows.
    EXPECT_EQ(server.requests().first().body,
              QByteArray(R"({"email":"ana@exemple.fr","password":"  mot de passe ","device":"windows"})"));
}

TEST_F(AppStateTest, LoginFailureSetsTheErrorText)
{
    FixtureReply silent;
    silent.neverAnswer = true;
    struct Case {
        const char *label;
        std::optional<FixtureReply> reply;  // none: server down
        QString error;
        std::optional<QString> token;       // stored afterwards
    };
    // Error text priority follows these cases: the message field, else the first entry under
    // errors when message is null, else Erreur plus the status code. Transport or parse failures
    // give kNetworkText, and a token is stored even when the user is missing.
    const QList<Case> cases = {
        {"refused with message", FixtureReply::json(401, R"({"message":"Identifiants invalides"})"),
         QStringLiteral("Identifiants invalides"), std::nullopt},
        {"refused with errors", FixtureReply::json(422, R"({"message":null,"errors":{"email":["Adresse requise"]}})"),
         QStringLiteral("Adresse requise"), std::nullopt},
        {"refused without body", FixtureReply::json(503, ""), QStringLiteral("Erreur 503"), std::nullopt},
        {"server down", std::nullopt, kNetworkText, std::nullopt},
        {"time-out", silent, kNetworkText, std::nullopt},
        {"malformed reply", FixtureReply::json(200, "<html>"), kNetworkText, std::nullopt},
        {"user missing: token kept", FixtureReply::json(200, R"({"token":"half"})"), kNetworkText,
         QStringLiteral("half")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The last case leaves the token half in the store, and without this clear the next boot
        // would call /me with it.
        Store::clear();
        const bool silentServer = c.reply && c.reply->neverAnswer;
        Api::setConfig(silentServer ? server.apiConfig(300ms) : server.apiConfig());
        if (c.reply) server.on("POST", "/api/v1/login", *c.reply);
        else serverDown();

        auto state = makeState();
        blockOn(state->boot());
        seen.clear();
        blockOn(state->login(QStringLiteral("a@b.fr"), QStringLiteral("pw")));
        EXPECT_EQ(seen, (std::vector<Seen>{{false, true, std::nullopt, false}, {false, false, c.error, false}}));
        EXPECT_EQ(state->poller(), nullptr);
        EXPECT_EQ(Store::token(), c.token);

        // The next attempt clears the error as it starts.
        Api::setConfig(server.apiConfig());
        server.on("POST", "/api/v1/login", FixtureReply::json(200, kLogin));
        seen.clear();
        blockOn(state->login(QStringLiteral("a@b.fr"), QStringLiteral("pw")));
        // Same state as the failed login: the busy notification already carries no error, so the
        // old error is reset as the attempt starts.
        EXPECT_EQ(seen, (std::vector<Seen>{{false, true, std::nullopt, false}, {false, false, std::nullopt, true}}));
    }
}

TEST_F(AppStateTest, LogoutClearsEverythingEvenWithTheServerDown)
{
    struct Case {
        const char *label;
        bool serverUp;
    };
    for (const Case c : {Case{"server up", true}, Case{"server down", false}}) {
        SCOPED_TRACE(c.label);
        Api::setConfig(server.apiConfig());
        server.on("POST", "/api/v1/login", FixtureReply::json(200, kLogin));
        server.on("POST", "/api/v1/logout", FixtureReply::json(204, ""));
        auto state = makeState();
        blockOn(state->boot());
        blockOn(state->login(QStringLiteral("a@b.fr"), QStringLiteral("pw")));
        ASSERT_TRUE(state->signedIn());
        // The fill happens after login, so logout must clear data set on a signed-in state.
        AppStateTestAccess::fill(*state);
        // Logout keeps the same timer object, which this pointer lets the test check.
        const QTimer *poller = state->poller();
        // The server goes down only after login, so that only the logout request can fail.
        if (!c.serverUp) serverDown();
        server.clearRequests();
        seen.clear();

        // Local data is cleared even when the logout request cannot reach the server.
        blockOn(state->logout());
        EXPECT_FALSE(state->me());
        EXPECT_TRUE(state->contacts().isEmpty());
        EXPECT_FALSE(state->chatContact());
        EXPECT_TRUE(state->messages().isEmpty());
        EXPECT_FALSE(state->activeCall());
        EXPECT_FALSE(state->incoming());
        EXPECT_EQ(Store::token(), std::nullopt);
        EXPECT_FALSE(Store::loggedIn());
        // Left as they were: the error text and the running poller.
        EXPECT_EQ(seen, (std::vector<Seen>{{false, false, QStringLiteral("Appel impossible"), false}}));
        EXPECT_EQ(state->poller(), poller);
        EXPECT_TRUE(state->poller()->isActive());
        // With the server down, no request reaches the fixture, so only the running case checks
        // it.
        if (c.serverUp) {
            ASSERT_EQ(server.requests().size(), 1);
            // The request carries the login token, so it is sent before the token is cleared from
            // the store.
            EXPECT_EQ(server.requests().first().header("Authorization"), "Bearer new-token");
        }
    }
}

} // namespace
