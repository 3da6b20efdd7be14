// Two people using the client against the real organisation server (loopback HTTPS,
// real SQLite file, hand-moved clock): sign-in, the directory with presence and unread
// counts, messages, every way a call can end, and signing out.
//
// Both users' AppStates live in this process and share its one token store, so the
// stored token is switched to the acting user's before each of their operations, and
// each operation runs to its end before the other user acts. The request layer reads the
// token when a request starts, so every request goes out with its own user's token; the
// pollers are slowed to an hour and each "next tick" is run by hand, which keeps the two
// users' requests from interleaving.
#include "data/api.h"
#include "data/store.h"
#include "state/appstate.h"
#include "support/testsupport.h"

#include "harness.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

namespace tavo {
class AppStateTestAccess {
public:
    static QCoro::Task<> tick(AppState &s, std::shared_ptr<int> counter) { return s._tick(std::move(counter)); }
};
} // namespace tavo

namespace {

using namespace tavo;
using namespace tavo::test;
using namespace std::chrono_literals;
namespace srv = tavo::server::test;

// One person at their own client: its state, the token the server gave it, and its
// own poll-tick counter (tick 0 pings, as after a fresh sign-in).
struct User {
    std::string email;
    QString name;
    std::int64_t id = 0;
    std::unique_ptr<AppState> state = std::make_unique<AppState>();
    QString token;
    std::shared_ptr<int> ticks = std::make_shared<int>(0);
};

// The claims of a LiveKit token once its HS256 signature checks out with `secret`;
// none when the token is malformed or the signature is wrong.
std::optional<QJsonObject> verifiedClaims(const QString &jwt, const QByteArray &secret)
{
    const QList<QByteArray> parts = jwt.toUtf8().split('.');
    if (parts.size() != 3) return std::nullopt;
    const auto decode = [](const QByteArray &part) {
        return QByteArray::fromBase64(part, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray expected = QMessageAuthenticationCode::hash(parts[0] + '.' + parts[1], secret, QCryptographicHash::Sha256);
    if (decode(parts[2]) != expected) return std::nullopt;
    const QJsonObject header = QJsonDocument::fromJson(decode(parts[0])).object();
    if (header.value("alg").toString() != QLatin1String("HS256")) return std::nullopt;
    return QJsonDocument::fromJson(decode(parts[1])).object();
}

class TwoUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(profile.isValid());
        blockOn(Store::init(StoreOptions{profile.path(), QString()}));
        ApiConfig config;
        config.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1").arg(server.port()));
        config.timeLimit = Api::kTimeLimit;
        config.extraCaCertificates = QSslCertificate::fromPath(QString::fromStdString(srv::Certificates::get().caFile));
        ASSERT_FALSE(config.extraCaCertificates.isEmpty());
        Api::setConfig(config);

        for (auto [user, email, name] : {std::tuple{&a, "ada@example.org", "Ada Lovelace"},
                                         std::tuple{&b, "grace@example.org", "Grace Hopper"}}) {
            user->email = email;
            user->name = QString::fromUtf8(name);
            user->id = server.addUser(email, name, "motdepasse1");
            user->state->setPollPeriod(1h);
        }
        signIn(a);
        signIn(b);
    }

    void TearDown() override
    {
        a.state.reset();
        b.state.reset();
        blockOn(Store::flushed());
        Store::close();
    }

    void signIn(User &u)
    {
        blockOn(Store::clear()); // nobody's token on the sign-in request
        blockOn(u.state->login(QString::fromStdString(u.email), QStringLiteral("motdepasse1")));
        ASSERT_TRUE(u.state->signedIn()) << u.state->error().value_or(QString()).toStdString();
        ASSERT_TRUE(Store::token().has_value());
        u.token = *Store::token();
    }

    // Puts `u`'s token in the store: what follows is done as `u`.
    void as(User &u) { Store::setToken(u.token); }

    void tick(User &u)
    {
        as(u);
        blockOn(AppStateTestAccess::tick(*u.state, u.ticks));
    }

    template <typename T>
    T request(User &u, const std::function<QCoro::Task<T>()> &call)
    {
        as(u);
        return blockOn(call());
    }

    QString callStatus(User &u, qint64 callId)
    {
        return request<QString>(u, [&] { return Api::callStatus(callId); });
    }

    // `u`'s directory entry for `other` as of `u`'s last tick.
    std::optional<Contact> entry(const User &u, const User &other) const
    {
        for (const Contact &c : u.state->contacts())
            if (c.id == other.id) return c;
        return std::nullopt;
    }

    // A places a video call to B and B's next tick sees it ringing.
    CallJoin ringBfromA()
    {
        tick(a);
        const std::optional<Contact> callee = entry(a, b);
        EXPECT_TRUE(callee.has_value());
        if (!callee) return {};
        as(a);
        blockOn(a.state->startCall(*callee, QStringLiteral("video")));
        EXPECT_TRUE(a.state->activeCall().has_value()) << a.state->error().value_or(QString()).toStdString();
        if (!a.state->activeCall()) return {};
        const CallJoin placed = *a.state->activeCall();
        EXPECT_TRUE(placed.isCaller);
        EXPECT_EQ(placed.otherName, b.name);
        EXPECT_EQ(callStatus(a, placed.callId), QStringLiteral("ringing"));

        tick(b);
        EXPECT_TRUE(b.state->incoming().has_value()) << "the call did not ring at B";
        if (b.state->incoming()) {
            EXPECT_EQ(b.state->incoming()->id, placed.callId);
            EXPECT_EQ(b.state->incoming()->from, a.name);
            EXPECT_EQ(b.state->incoming()->fromId, a.id);
            EXPECT_EQ(b.state->incoming()->mode, QStringLiteral("video"));
        }
        return placed;
    }

    QTemporaryDir profile;
    srv::TestServer server;
    User a, b;
};

TEST_F(TwoUsers, SignInShowsEachOtherWithPresenceAfterAPing)
{
    EXPECT_NE(a.token, b.token);
    for (User *u : {&a, &b}) {
        EXPECT_FALSE(u->state->busy());
        EXPECT_FALSE(u->state->error().has_value());
        ASSERT_TRUE(u->state->me().has_value());
        EXPECT_EQ(u->state->me()->id, u->id);
        EXPECT_EQ(u->state->me()->email.toStdString(), u->email);
    }

    // Signing in is a sign of life: B's first tick shows A available.
    tick(b);
    std::optional<Contact> seenByB = entry(b, a);
    ASSERT_TRUE(seenByB.has_value());
    EXPECT_EQ(b.state->contacts().size(), 1) << "the directory holds the signed-in user";
    EXPECT_EQ(seenByB->name, a.name);
    EXPECT_EQ(seenByB->initials, QStringLiteral("AL"));
    EXPECT_EQ(seenByB->state, QStringLiteral("available"));
    EXPECT_EQ(seenByB->label, QStringLiteral("Disponible"));

    // Two quiet minutes later (B's tick 1 does not ping) each has gone away for the other...
    server.advance(2 * 60'000);
    tick(b);
    EXPECT_EQ(entry(b, a)->state, QStringLiteral("away"));
    EXPECT_EQ(entry(b, a)->label, QStringLiteral("Absent"));
    tick(a);
    ASSERT_TRUE(entry(a, b).has_value());
    EXPECT_EQ(entry(a, b)->state, QStringLiteral("away"));
    // ...but A's first tick pinged: B's next tick shows A available again.
    tick(b);
    EXPECT_EQ(entry(b, a)->state, QStringLiteral("available"));

    // Ticks 1..7 do not ping: long after A's last ping, A is offline.
    server.advance(11 * 60'000);
    tick(a);
    tick(b);
    EXPECT_EQ(entry(b, a)->state, QStringLiteral("offline"));
}

TEST_F(TwoUsers, AMessageRaisesUnreadUntilTheConversationIsOpened)
{
    tick(a);
    tick(b);
    ASSERT_EQ(entry(b, a)->unread, 0);

    as(a);
    a.state->openChat(*entry(a, b));
    blockOn(a.state->send(QStringLiteral("  Bonjour Grace  ")));
    ASSERT_EQ(a.state->messages().size(), 1);
    EXPECT_TRUE(a.state->messages().first().mine);
    EXPECT_EQ(a.state->messages().first().body, QStringLiteral("Bonjour Grace"));

    // B's next tick: one unread from A; A's own message counts nothing on A's side.
    tick(b);
    EXPECT_EQ(entry(b, a)->unread, 1);
    tick(a);
    EXPECT_EQ(entry(a, b)->unread, 0);
    ASSERT_EQ(a.state->messages().size(), 1) << "A's tick reloads the open conversation";

    // B opens the conversation: the message is there, not B's, and no longer unread.
    as(b);
    b.state->openChat(*entry(b, a));
    ASSERT_TRUE(waitUntil([&] { return !b.state->messages().isEmpty(); }));
    EXPECT_FALSE(b.state->messages().first().mine);
    EXPECT_EQ(b.state->messages().first().type, QStringLiteral("text"));
    EXPECT_EQ(b.state->messages().first().body, QStringLiteral("Bonjour Grace"));
    EXPECT_FALSE(b.state->messages().first().at.isEmpty());
    tick(b);
    EXPECT_EQ(entry(b, a)->unread, 0);

    // B answers; A's next tick brings the answer into A's open conversation. That tick
    // read the directory before the conversation, so only the tick after shows it read.
    blockOn(b.state->send(QStringLiteral("Bonjour Ada")));
    tick(a);
    ASSERT_EQ(a.state->messages().size(), 2);
    EXPECT_FALSE(a.state->messages().last().mine);
    EXPECT_EQ(a.state->messages().last().body, QStringLiteral("Bonjour Ada"));
    tick(a);
    EXPECT_EQ(entry(a, b)->unread, 0) << "a message shown in the open conversation stayed unread";
}

TEST_F(TwoUsers, AnAcceptedCallJoinsBothToTheSameRoomWithValidTokens)
{
    const CallJoin placed = ringBfromA();
    ASSERT_NE(placed.callId, 0);

    as(b);
    blockOn(b.state->acceptIncoming());
    EXPECT_FALSE(b.state->incoming().has_value());
    ASSERT_TRUE(b.state->activeCall().has_value());
    const CallJoin joined = *b.state->activeCall();
    EXPECT_EQ(joined.callId, placed.callId);
    EXPECT_FALSE(joined.isCaller);
    EXPECT_EQ(joined.otherName, a.name);
    EXPECT_EQ(callStatus(a, placed.callId), QStringLiteral("accepted"));

    EXPECT_FALSE(placed.room.isEmpty());
    EXPECT_EQ(joined.room, placed.room);
    EXPECT_EQ(joined.url, QString::fromLatin1(srv::kLivekitUrl));
    EXPECT_EQ(placed.url, joined.url);
    // The server encrypts calls: one shared key for both ends.
    ASSERT_TRUE(placed.e2eeKey.has_value());
    EXPECT_FALSE(placed.e2eeKey->isEmpty());
    EXPECT_EQ(joined.e2eeKey, placed.e2eeKey);

    const QByteArray secret(srv::kLivekitSecret);
    QStringList subjects;
    for (const CallJoin *end : {&placed, &joined}) {
        const std::optional<QJsonObject> claims = verifiedClaims(end->token, secret);
        ASSERT_TRUE(claims.has_value()) << "bad signature: " << end->token.toStdString();
        EXPECT_EQ(claims->value("iss").toString(), QString::fromLatin1(srv::kLivekitKey));
        const QJsonObject grant = claims->value("video").toObject();
        EXPECT_EQ(grant.value("room").toString(), placed.room);
        EXPECT_TRUE(grant.value("roomJoin").toBool());
        EXPECT_GT(claims->value("exp").toInteger(), claims->value("nbf").toInteger());
        subjects.append(claims->value("sub").toString());
        EXPECT_FALSE(verifiedClaims(end->token, "another-secret").has_value());
    }
    EXPECT_NE(subjects[0], subjects[1]) << "both ends joined under one identity";

    // While they talk, each shows the other in a meeting.
    tick(b);
    EXPECT_EQ(entry(b, a)->state, QStringLiteral("in_meeting"));
}

TEST_F(TwoUsers, DeclinedCallEndsForTheCallerAndRingsNoMore)
{
    const CallJoin placed = ringBfromA();
    ASSERT_NE(placed.callId, 0);

    as(b);
    blockOn(b.state->declineIncoming());
    EXPECT_FALSE(b.state->incoming().has_value());
    EXPECT_FALSE(b.state->activeCall().has_value());
    EXPECT_EQ(callStatus(a, placed.callId), QStringLiteral("declined"));

    tick(b);
    EXPECT_FALSE(b.state->incoming().has_value()) << "a declined call rang again";
    // The caller may not decide for the callee, and a decided call stays decided.
    const QString status = request<QString>(a, [&]() -> QCoro::Task<QString> {
        try {
            co_await Api::accept(placed.callId);
            co_return QStringLiteral("accepted");
        } catch (const ApiError &e) {
            co_return QString::number(e.status);
        }
    });
    EXPECT_NE(status, QStringLiteral("accepted"));
    EXPECT_EQ(callStatus(a, placed.callId), QStringLiteral("declined"));
}

TEST_F(TwoUsers, CancelledCallStopsRingingAndCannotBeAccepted)
{
    const CallJoin placed = ringBfromA();
    ASSERT_NE(placed.callId, 0);

    // A hangs up while it rings; the cancel request is not awaited by the state.
    as(a);
    a.state->endCall(true);
    EXPECT_FALSE(a.state->activeCall().has_value());
    ASSERT_TRUE(waitUntil([&] { return callStatus(a, placed.callId) == QLatin1String("cancelled"); }))
        << "the cancel never reached the server";

    EXPECT_EQ(callStatus(b, placed.callId), QStringLiteral("cancelled"));
    // B still shows the ringing call it stored; answering it now joins nothing.
    as(b);
    blockOn(b.state->acceptIncoming());
    EXPECT_FALSE(b.state->activeCall().has_value());
    EXPECT_EQ(callStatus(a, placed.callId), QStringLiteral("cancelled"));
    tick(b);
    EXPECT_FALSE(b.state->incoming().has_value());
}

TEST_F(TwoUsers, UnansweredCallIsMissedAfterTheTimeOut)
{
    const CallJoin placed = ringBfromA();
    ASSERT_NE(placed.callId, 0);
    tick(b);
    ASSERT_EQ(entry(b, a)->unread, 0);

    // Just before the time-out it still rings.
    const std::int64_t timeoutMs = std::int64_t{server.settings().callTimeoutSeconds} * 1000;
    server.advance(timeoutMs - 1000);
    EXPECT_EQ(callStatus(a, placed.callId), QStringLiteral("ringing"));
    server.advance(2000);
    EXPECT_EQ(callStatus(a, placed.callId), QStringLiteral("missed"));

    // B's client forgets the ringing call it held and asks again: nothing rings.
    const std::optional<Incoming> ringing = request<std::optional<Incoming>>(b, [] { return Api::incoming(); });
    EXPECT_FALSE(ringing.has_value());
    // B finds a missed-call line from A, unread until the conversation is opened.
    tick(b);
    EXPECT_EQ(entry(b, a)->unread, 1);
    as(b);
    b.state->openChat(*entry(b, a));
    ASSERT_TRUE(waitUntil([&] { return !b.state->messages().isEmpty(); }));
    EXPECT_EQ(b.state->messages().last().type, QStringLiteral("call_missed"));
    EXPECT_FALSE(b.state->messages().last().body.isEmpty());
}

TEST_F(TwoUsers, SignOutRevokesTheTokenAndTheNextStartAsksToSignIn)
{
    tick(a);
    const QString revoked = a.token;
    as(a);
    blockOn(a.state->logout());
    EXPECT_FALSE(a.state->signedIn());
    EXPECT_TRUE(a.state->contacts().isEmpty());
    EXPECT_FALSE(Store::loggedIn()) << "the token stayed stored after signing out";

    // The old token is refused everywhere; B's is untouched.
    Store::setToken(revoked);
    int status = 0;
    try {
        blockOn(Api::me());
    } catch (const ApiError &e) {
        status = int(e.status);
    }
    EXPECT_EQ(status, 401);
    EXPECT_EQ(server.get("/contacts", revoked.toStdString()).status, 401);
    EXPECT_EQ(server.get("/contacts", b.token.toStdString()).status, 200);
    tick(b);
    EXPECT_EQ(entry(b, a)->state, QStringLiteral("offline")) << "signed out everywhere is offline";

    // A restart after signing out: no token, the login screen.
    blockOn(Store::clear());
    blockOn(Store::flushed());
    Store::close();
    blockOn(Store::init(StoreOptions{profile.path(), QString()}));
    EXPECT_FALSE(Store::loggedIn());
    {
        AppState restarted;
        blockOn(restarted.boot());
        EXPECT_FALSE(restarted.booting());
        EXPECT_FALSE(restarted.me().has_value());
    }

    // A restart that still finds the revoked token (as another install of A's would):
    // the server refuses it, the token is dropped for good, and the login screen shows.
    Store::setToken(revoked);
    blockOn(Store::flushed());
    Store::close();
    blockOn(Store::init(StoreOptions{profile.path(), QString()}));
    ASSERT_EQ(Store::token().value_or(QString()), revoked);
    {
        AppState restarted;
        blockOn(restarted.boot());
        EXPECT_FALSE(restarted.booting());
        EXPECT_FALSE(restarted.me().has_value());
        EXPECT_EQ(restarted.poller(), nullptr);
    }
    EXPECT_FALSE(Store::loggedIn());
    blockOn(Store::flushed());
    Store::close();
    blockOn(Store::init(StoreOptions{profile.path(), QString()}));
    EXPECT_FALSE(Store::loggedIn()) << "the refused token came back from disk";
}

} // namespace
