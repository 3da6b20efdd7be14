// The background poller of AppState against the loopback HTTPS server: the tick's
// steps and their failures, the ping counter, overlapping ticks, the timer's lifetime,
// and replies that arrive after the state they were asked for has gone.
#include "data/api.h"
#include "data/store.h"
#include "state/appstate.h"
#include "support/clienttest.h"
#include "support/fixtureserver.h"
#include "support/testsupport.h"

#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace tavo;
using namespace tavo::test;
using namespace std::chrono_literals;

namespace tavo {
// Static helpers that reach AppState's underscored members directly, so a test can run a single
// tick with a counter it owns, trigger the poller's timeout slot at once, or arrange the open
// conversation, contact list and active call without any request to the server.
class AppStateTestAccess {
public:
    // One tick with a counter the test holds.
    static QCoro::Task<> tick(AppState &s, std::shared_ptr<int> counter) { return s._tick(std::move(counter)); }
    // What the running timer does when its period has passed, without waiting for it.
    static bool fire(AppState &s) { return QMetaObject::invokeMethod(s._poller.get(), "timeout"); }
    // Assigns the member directly, so this emits no notification and sends no request; each case
    // starts from a known arrangement that a tick will then act on.
    static void setChat(AppState &s, std::optional<Contact> c) { s._chatContact = std::move(c); }
    static void setContacts(AppState &s, QList<Contact> list) { s._contacts = std::move(list); }
    static void setActiveCall(AppState &s, std::optional<CallJoin> call) { s._activeCall = std::move(call); }
};
} // namespace tavo

namespace {

using Access = AppStateTestAccess;

// Sign-in reply; every test signs in through it in signedIn().
const QByteArray kLogin = R"({"token":"tok","user":{"id":7,"name":"Ana"}})";
// Two contacts, ids 1 and 2 in that order; a successful contacts step stores exactly {1, 2}, which
// several tests compare against.
const QByteArray kContacts = R"({"contacts":[{"id":1,"name":"Zoé"},{"id":2,"name":"Marc"}]})";
const QByteArray kMessages = R"({"messages":[{"id":10,"body":"salut"},{"id":11,"mine":true,"body":"ça va"}]})";
// A ringing call with id 5, matching the /calls/5/accept and /calls/5/decline routes set up in
// SetUp.
const QByteArray kRinging = R"({"id":5,"mode":"audio","from":"Zoé","from_id":1})";
// Answer to accepting call 5; its call_id matches the ringing call's id.
const QByteArray kCall = R"({"call_id":5,"room":"r","url":"wss://m","token":"t"})";

// Only the id is set and every other field keeps its default, which is why the open conversation's
// name is expected to stay empty after a tick.
Contact contact(qint64 id)
{
    Contact c;
    c.id = id;
    return c;
}

// Reduces records to their ids in stored order, so lists can be compared with EXPECT_EQ and their
// order is checked too.
QList<qint64> ids(const QList<Contact> &list)
{
    QList<qint64> out;
    for (const Contact &c : list) out.append(c.id);
    return out;
}

QList<qint64> ids(const QList<Msg> &list)
{
    QList<qint64> out;
    for (const Msg &m : list) out.append(m.id);
    return out;
}

// Fixture: a fresh AppState signed in against the fixture server, with helpers that read which
// paths were asked and count the state's change notifications.
class LivePollTest : public ClientTest {
protected:
    // Gives every route that signing in, signing out, a tick and the call actions use a default
    // reply; each test then replaces single routes with server.on for its own case.
    void SetUp() override
    {
        ClientTest::SetUp();
        // A fatal failure in the base setup leaves the server unusable, so no routes are
        // registered.
        if (HasFatalFailure()) return;
        server.on("POST", "/api/v1/login", FixtureReply::json(200, kLogin));
        server.on("POST", "/api/v1/logout", FixtureReply::json(204, ""));
        server.on("POST", "/api/v1/presence/ping", FixtureReply::json(204, ""));
        server.on("GET", "/api/v1/contacts", FixtureReply::json(200, kContacts));
        server.on("GET", "/api/v1/messages/1", FixtureReply::json(200, kMessages));
        // 204 with an empty body means nothing is ringing; a tick then leaves incoming() empty.
        server.on("GET", "/api/v1/calls/incoming", FixtureReply::json(204, ""));
        server.on("POST", "/api/v1/calls/5/decline", FixtureReply::json(204, ""));
        server.on("POST", "/api/v1/calls/5/accept", FixtureReply::json(200, kCall));
    }
    void TearDown() override
    {
        // The state and its timer are destroyed before the base class's own teardown runs, so no
        // tick from this test outlives what ClientTest set up.
        state.reset();
        ClientTest::TearDown();
    }

    // A signed-in state whose timer never fires by itself unless the test asks for a
    // short period; its notifications are counted.
    AppState &signedIn(std::chrono::milliseconds period = 1h)
    {
        // Each call builds a new state; assigning to the unique_ptr destroys any earlier one
        // together with its timer.
        state = std::make_unique<AppState>();
        // Set before login, which creates the poller: with the default 1h the timer never fires on
        // its own during a test, so ticks happen only when a test asks for them.
        state->setPollPeriod(period);
        // The state is the context object, so Qt drops this connection when the state is destroyed
        // and a dead state can never increment notes.
        QObject::connect(state.get(), &AppState::changed, state.get(), [this] { ++notes; });
        blockOn(state->login(QStringLiteral("ana@exemple.fr"), QStringLiteral("pw")));
        EXPECT_TRUE(state->signedIn());
        // The sign-in's own requests and notifications are cleared so each test counts only what
        // its ticks do.
        server.clearRequests();
        notes = 0;
        return *state;
    }

    // The paths asked since the last clear, without the API prefix.
    QList<QByteArray> paths() const
    {
        QList<QByteArray> out;
        // Drops the seven characters of "/api/v1", so for example "/api/v1/contacts" is read as
        // "/contacts".
        for (const RecordedRequest &r : server.requests()) out.append(r.path.mid(int(qstrlen("/api/v1"))));
        return out;
    }
    int count(const QByteArray &path) const { return int(paths().count(path)); }

    // Fires the timer once and waits for the tick's notification.
    void fireAndWait()
    {
        // Waits only for a notification, so this suits ticks whose contacts step succeeds; a tick
        // that fails there never notifies and the wait would time out.
        const int before = notes;
        ASSERT_TRUE(Access::fire(*state));
        ASSERT_TRUE(waitUntil([&] { return notes > before; }));
    }

    std::unique_ptr<AppState> state;
    int notes = 0;
};

// --- The timer ------------------------------------------------------------------------

TEST_F(LivePollTest, TimerRunsAtThePeriodAndTheFirstTickPings)
{
    // The default period is three seconds.
    EXPECT_EQ(AppState::kPollPeriod, 3000ms);
    {
        // No setPollPeriod here, so this state's timer keeps the default period; the scope
        // destroys it before signedIn() builds the fixture's state.
        AppState plain;
        server.on("POST", "/api/v1/login", FixtureReply::json(200, kLogin));
        blockOn(plain.login(QStringLiteral("a@b.fr"), QStringLiteral("pw")));
        ASSERT_NE(plain.poller(), nullptr);
        EXPECT_EQ(plain.poller()->interval(), 3000);
        EXPECT_FALSE(plain.poller()->isSingleShot());
    }

    // A short period, so the running timer really fires during the test.
    AppState &s = signedIn(150ms);
    ASSERT_NE(s.poller(), nullptr);
    EXPECT_EQ(s.poller()->interval(), 150);
    EXPECT_TRUE(s.poller()->isActive());
    // Nothing goes out at the sign-in itself: the first tick waits one period.
    EXPECT_TRUE(paths().isEmpty());
    // The first notification comes roughly one period after sign-in; the timer's counter starts at
    // 0, so that tick pings before doing anything else.
    ASSERT_TRUE(waitUntil([&] { return notes >= 1; }));
    ASSERT_GE(paths().size(), 3);
    EXPECT_EQ(paths().first(), "/presence/ping");
    EXPECT_TRUE(paths().contains("/contacts"));
    EXPECT_TRUE(paths().contains("/calls/incoming"));
    EXPECT_EQ(ids(s.contacts()), (QList<qint64>{1, 2}));
    // It keeps firing.
    ASSERT_TRUE(waitUntil([&] { return notes >= 3; }));
}

TEST_F(LivePollTest, PingsWhenTheCounterIsAMultipleOfEight)
{
    AppState &s = signedIn();
    // n % 8: 0, 8, 16 and 24 give 0 and ping; 1001 = 125 × 8 + 1 gives 1 and does not; every tick
    // advances the counter by one whether it pinged or not.
    for (const int n : {0, 1, 7, 8, 9, 15, 16, 17, 24, 1001}) {
        SCOPED_TRACE(n);
        server.clearRequests();
        notes = 0;
        auto counter = std::make_shared<int>(n);
        blockOn(Access::tick(s, counter));
        const QList<QByteArray> expected = n % 8 == 0
            ? QList<QByteArray>{"/presence/ping", "/contacts", "/calls/incoming"}
            : QList<QByteArray>{"/contacts", "/calls/incoming"};
        EXPECT_EQ(paths(), expected);
        EXPECT_EQ(*counter, n + 1);
        EXPECT_EQ(notes, 1);
    }
}

// Seventeen firings, i from 0 to 16: the timer's counter reads 0, 8 and 16 on the first, ninth and
// seventeenth, so those are the only ones that ping.
TEST_F(LivePollTest, TheTimersOwnCounterPingsOnTicksOneNineAndSeventeen)
{
    signedIn();
    QList<int> pinged;
    for (int i = 0; i < 17; ++i) {
        server.clearRequests();
        fireAndWait();
        if (count("/presence/ping") > 0) pinged.append(i);
    }
    EXPECT_EQ(pinged, (QList<int>{0, 8, 16}));
}

TEST_F(LivePollTest, AFailedPingDoesNotStopTheTick)
{
    AppState &s = signedIn();
    // The ping fails with a server error, yet the contacts and incoming steps still run and the
    // tick still notifies once.
    server.on("POST", "/api/v1/presence/ping", FixtureReply::json(500, R"({"message":"panne"})"));
    auto counter = std::make_shared<int>(0);
    blockOn(Access::tick(s, counter));
    EXPECT_EQ(paths(), (QList<QByteArray>{"/presence/ping", "/contacts", "/calls/incoming"}));
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(*counter, 1);
}

// --- The steps of a tick ----------------------------------------------------------------

TEST_F(LivePollTest, AFailingContactRequestEndsTheTickQuietly)
{
    FixtureReply hangUp;
    hangUp.hangUp = true;
    FixtureReply silent;
    silent.neverAnswer = true;
    struct Case {
        const char *label;
        FixtureReply reply;
    };
    const QList<Case> cases = {
        {"refused", FixtureReply::json(401, R"({"message":"Jeton invalide"})")},
        {"server error", FixtureReply::json(500, "")},
        {"not JSON", FixtureReply::json(200, "{\"contacts\":[")},
        {"one bad contact", FixtureReply::json(200, R"({"contacts":[{"id":1},{"id":"2"}]})")},
        {"empty body", FixtureReply::json(200, "")},
        {"hang-up", hangUp},
        {"time-out", silent},
    };
    AppState &s = signedIn();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The time-out case uses a 300 ms limit so the test does not wait for the full
        // Api::kTimeLimit; the other cases put the normal limit back because the configuration
        // carries over from one iteration to the next.
        Api::setConfig(server.apiConfig(c.reply.neverAnswer ? 300ms : Api::kTimeLimit));
        server.on("GET", "/api/v1/contacts", c.reply);
        // An open conversation and no call: a full tick would ask for both.
        Access::setChat(s, contact(1));
        // A contact list of only id 40, so any contacts reply stored by mistake would show up at
        // the check below.
        Access::setContacts(s, {contact(40)});
        server.clearRequests();
        notes = 0;
        // Counter 3 is not a multiple of 8, so no ping is sent and /contacts is the only path
        // expected; 3 becomes 4 even though the tick failed.
        auto counter = std::make_shared<int>(3);
        blockOn(Access::tick(s, counter));
        // A hang-up may be asked twice: Qt sends again once on a connection closed
        // before any reply.
        const QList<QByteArray> once{"/contacts"};
        const QList<QByteArray> twice{"/contacts", "/contacts"};
        if (!c.reply.hangUp || paths() != twice) {
            EXPECT_EQ(paths(), once);
        }
        EXPECT_EQ(notes, 0);
        EXPECT_EQ(*counter, 4);
        EXPECT_EQ(ids(s.contacts()), QList<qint64>{40});
        EXPECT_TRUE(s.messages().isEmpty());
        EXPECT_FALSE(s.incoming());
    }
}

// When messages or incoming fail after contacts succeeded, every step that succeeded keeps its
// stored data, no later step runs, and the tick ends without notifying.
TEST_F(LivePollTest, ALaterStepFailingKeepsWhatWasStoredWithoutNotifying)
{
    struct Case {
        const char *label;
        FixtureReply messages;
        FixtureReply incoming;
        QList<QByteArray> asked;
        QList<qint64> messagesStored;
    };
    // A failed messages step means incoming is never asked; a failed incoming step comes after
    // messages 10 and 11 have already been stored.
    const QList<Case> cases = {
        {"messages refused", FixtureReply::json(403, ""), FixtureReply::json(200, kRinging),
         {"/contacts", "/messages/1"}, {}},
        {"messages with a bad element", FixtureReply::json(200, R"({"messages":[{"id":1},{"mine":true}]})"),
         FixtureReply::json(200, kRinging), {"/contacts", "/messages/1"}, {}},
        {"incoming refused", FixtureReply::json(200, kMessages), FixtureReply::json(500, ""),
         {"/contacts", "/messages/1", "/calls/incoming"}, {10, 11}},
        {"incoming id is text", FixtureReply::json(200, kMessages), FixtureReply::json(200, R"({"id":"5"})"),
         {"/contacts", "/messages/1", "/calls/incoming"}, {10, 11}},
    };
    AppState &s = signedIn();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        server.on("GET", "/api/v1/messages/1", c.messages);
        server.on("GET", "/api/v1/calls/incoming", c.incoming);
        Access::setChat(s, contact(1));
        Access::setContacts(s, {contact(40)});
        server.clearRequests();
        notes = 0;
        // Counter 5 is not a multiple of 8, so no ping appears in the asked paths; it becomes 6
        // whatever failed.
        auto counter = std::make_shared<int>(5);
        blockOn(Access::tick(s, counter));
        EXPECT_EQ(paths(), c.asked);
        EXPECT_EQ(notes, 0);
        EXPECT_EQ(*counter, 6);
        // Stored as each step succeeded; the screens see it at the next notification.
        EXPECT_EQ(ids(s.contacts()), (QList<qint64>{1, 2}));
        EXPECT_EQ(ids(s.messages()), c.messagesStored);
        EXPECT_FALSE(s.incoming());
    }
}

// Messages are asked only while a conversation is open, and incoming calls only while no call is
// active; contacts are asked every time.
TEST_F(LivePollTest, TheOpenConversationAndCallsDecideWhatIsAsked)
{
    CallJoin call;
    // Only the call id is set; having any active call is enough to skip the incoming question.
    call.callId = 3;
    struct Case {
        const char *label;
        std::optional<Contact> chat;
        std::optional<CallJoin> active;
        QList<QByteArray> asked;
    };
    const QList<Case> cases = {
        {"nothing open", std::nullopt, std::nullopt, {"/contacts", "/calls/incoming"}},
        {"conversation open", contact(1), std::nullopt, {"/contacts", "/messages/1", "/calls/incoming"}},
        {"call active", std::nullopt, call, {"/contacts"}},
        {"conversation and call", contact(1), call, {"/contacts", "/messages/1"}},
    };
    AppState &s = signedIn();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Access::setChat(s, c.chat);
        Access::setActiveCall(s, c.active);
        server.clearRequests();
        notes = 0;
        // Counter 1 does not ping, so the asked paths are only those the arrangement decides.
        blockOn(Access::tick(s, std::make_shared<int>(1)));
        EXPECT_EQ(paths(), c.asked);
        EXPECT_EQ(notes, 1);
        if (c.chat) {
            EXPECT_EQ(ids(s.messages()), (QList<qint64>{10, 11}));
            // The open conversation keeps the record it was opened with.
            EXPECT_EQ(s.chatContact()->name, QString());
        }
    }

    // The first tick after the call has ended asks again.
    server.clearRequests();
    // Ends the active call from the last case; conversation 1 is still open, so the next tick asks
    // for messages and for incoming calls again.
    s.endCall();
    blockOn(Access::tick(s, std::make_shared<int>(1)));
    EXPECT_EQ(paths(), (QList<QByteArray>{"/contacts", "/messages/1", "/calls/incoming"}));
}

// Once a call is ringing, ticks stop asking the server about incoming calls, so the empty reply
// below is never seen and the call stays until the user acts.
TEST_F(LivePollTest, ARingingCallIsKeptUntilTheUserActs)
{
    AppState &s = signedIn();
    server.on("GET", "/api/v1/calls/incoming", FixtureReply::json(200, kRinging));
    blockOn(Access::tick(s, std::make_shared<int>(1)));
    ASSERT_TRUE(s.incoming());
    EXPECT_EQ(s.incoming()->id, 5);
    EXPECT_EQ(s.incoming()->from, QStringLiteral("Zoé"));
    EXPECT_EQ(notes, 1);

    // The caller gave up: the server has nothing ringing, but nobody asks it any more.
    server.on("GET", "/api/v1/calls/incoming", FixtureReply::json(200, "{}"));
    for (int i = 0; i < 3; ++i) {
        server.clearRequests();
        // Counters 2, 3 and 4 do not ping, and every tick still notifies: one notification from
        // the first tick plus three gives 4.
        blockOn(Access::tick(s, std::make_shared<int>(2 + i)));
        EXPECT_EQ(paths(), QList<QByteArray>{"/contacts"});
        ASSERT_TRUE(s.incoming());
        EXPECT_EQ(s.incoming()->id, 5);
    }
    EXPECT_EQ(notes, 4);
}

// Two ticks overlap: the first's incoming question is answered 1500 ms late with nothing, and the
// second's at once with call 5. The late empty answer must not clear the call the second tick
// stored.
TEST_F(LivePollTest, ANoneReplyArrivingLateNeverClearsARingingCall)
{
    AppState &s = signedIn();
    // The first tick's question is answered late with nothing; the second's at once with a call.
    int asked = 0;
    server.on("GET", "/api/v1/calls/incoming", [&](const RecordedRequest &) {
        FixtureReply reply = FixtureReply::json(200, ++asked == 1 ? QByteArray("{}") : kRinging);
        if (asked == 1) reply.delay = 1500ms;
        return reply;
    });
    bool firstDone = false;
    // Calling the lambda starts the tick, which runs until it waits on the server; the returned
    // task is not awaited, and firstDone marks when it ends.
    auto first = [&]() -> QCoro::Task<> {
        co_await Access::tick(s, std::make_shared<int>(1));
        firstDone = true;
    };
    first();
    // Waits until the first tick's incoming request has reached the server, so the slow reply goes
    // to the first tick and the fast one to the second.
    ASSERT_TRUE(waitUntil([&] { return asked == 1; }));
    blockOn(Access::tick(s, std::make_shared<int>(1)));
    ASSERT_FALSE(firstDone) << "the late reply came before the second tick ended";
    ASSERT_TRUE(s.incoming());
    ASSERT_TRUE(waitUntil([&] { return firstDone; }));
    ASSERT_TRUE(s.incoming());
    EXPECT_EQ(s.incoming()->id, 5);
    // Both ticks notify: the second when it stores the call, the first when its late reply
    // arrives.
    EXPECT_EQ(notes, 2);
}

// --- Overlapping ticks and the timer's lifetime -----------------------------------------------

TEST_F(LivePollTest, OverlappingTicksShareTheCounterAndCountEndedTicks)
{
    signedIn();
    server.on("GET", "/api/v1/contacts", [](const RecordedRequest &) {
        FixtureReply reply = FixtureReply::json(200, kContacts);
        // 300 ms keeps both ticks open long enough for the second firing to start before the first
        // tick has ended.
        reply.delay = 300ms;
        return reply;
    });
    // Two firings before either tick ends: both read 0, both ping.
    ASSERT_TRUE(Access::fire(*state));
    ASSERT_TRUE(Access::fire(*state));
    ASSERT_TRUE(waitUntil([&] { return notes == 2; }));
    EXPECT_EQ(count("/presence/ping"), 2);
    EXPECT_EQ(count("/contacts"), 2);

    // Two ticks have ended, so the next ones read 2 to 7 and then 8.
    server.on("GET", "/api/v1/contacts", FixtureReply::json(200, kContacts));
    server.clearRequests();
    for (int i = 0; i < 6; ++i) fireAndWait();
    EXPECT_EQ(count("/presence/ping"), 0);
    fireAndWait();
    EXPECT_EQ(count("/presence/ping"), 1);
}

// Three ticks leave the old counter at 3; after signing in again the first tick pings, so the new
// timer starts from 0 again.
TEST_F(LivePollTest, ANewSignInRestartsTheCounterAndStopsTheOldTimer)
{
    AppState &s = signedIn();
    for (int i = 0; i < 3; ++i) fireAndWait();
    // The old timer goes with its connection, so it can fire no more.
    const QPointer<const QTimer> first(s.poller());

    blockOn(s.login(QStringLiteral("ana@exemple.fr"), QStringLiteral("pw")));
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(s.poller(), nullptr);
    EXPECT_TRUE(s.poller()->isActive());
    server.clearRequests();
    fireAndWait();
    // value(0) gives an empty array when nothing was asked, so the check fails rather than reading
    // past the end.
    EXPECT_EQ(paths().value(0), "/presence/ping");
}

// --- Replies that belong to a state that has gone --------------------------------------------

TEST_F(LivePollTest, RepliesAskedBeforeASignOutOrSignInNeverReachTheNewState)
{
    enum class Then { SignOut, SignOutAndIn, SignInAgain };
    struct Case {
        const char *label;
        QByteArray slowPath;
        Then then;
    };
    const QList<Case> cases = {
        {"contacts, sign-out", "/api/v1/contacts", Then::SignOut},
        {"contacts, sign-out and in", "/api/v1/contacts", Then::SignOutAndIn},
        {"contacts, new sign-in", "/api/v1/contacts", Then::SignInAgain},
        {"messages, sign-out", "/api/v1/messages/1", Then::SignOut},
        {"messages, sign-out and in", "/api/v1/messages/1", Then::SignOutAndIn},
        {"incoming, sign-out", "/api/v1/calls/incoming", Then::SignOut},
        {"incoming, sign-out and in", "/api/v1/calls/incoming", Then::SignOutAndIn},
        {"incoming, new sign-in", "/api/v1/calls/incoming", Then::SignInAgain},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        AppState &s = signedIn();
        // The previous user's data, only in the slow reply.
        server.on("GET", "/api/v1/contacts", FixtureReply::json(200, R"({"contacts":[{"id":1}]})"));
        server.on("GET", "/api/v1/messages/1", FixtureReply::json(200, R"({"messages":[{"id":10}]})"));
        server.on("GET", "/api/v1/calls/incoming", FixtureReply::json(204, ""));
        QByteArray slowBody = R"({"contacts":[{"id":99}]})";
        if (c.slowPath.contains("messages")) slowBody = R"({"messages":[{"id":99}]})";
        if (c.slowPath.contains("incoming")) slowBody = R"({"id":99})";
        FixtureReply slow = FixtureReply::json(200, slowBody);
        slow.delay = 1500ms;
        server.on("GET", c.slowPath, slow);
        // Opening conversation 1 makes the tick ask contacts, messages/1 and incoming in that
        // order; counter 1 adds no ping.
        Access::setChat(s, contact(1));

        bool done = false;
        auto counter = std::make_shared<int>(1);
        auto run = [&]() -> QCoro::Task<> {
            co_await Access::tick(s, counter);
            done = true;
        };
        run();
        // The delayed request is the most recent one the server has received, so the tick is now
        // waiting on it.
        ASSERT_TRUE(waitUntil([&] { return server.requests().size() > 0 && server.requests().last().path == c.slowPath; }));

        // Fresh replies from now on, so that anything with 99 can only be the late one.
        server.on("GET", c.slowPath, FixtureReply::json(200, c.slowPath.contains("incoming") ? "" : "{}"));
        if (c.then != Then::SignInAgain) blockOn(s.logout());
        if (c.then != Then::SignOut) blockOn(s.login(QStringLiteral("bob@exemple.fr"), QStringLiteral("pw")));
        // The new sign-in gets conversation 1 opened again.
        if (c.then == Then::SignInAgain) Access::setChat(s, contact(1));
        ASSERT_FALSE(done) << "the slow reply came before the state changed";
        const int notesBefore = notes;

        ASSERT_TRUE(waitUntil([&] { return done; }));
        // The stale tick still advances its own counter from 1 to 2, but it sends no notification
        // and stores nothing.
        EXPECT_EQ(*counter, 2);
        EXPECT_EQ(notes, notesBefore);
        EXPECT_FALSE(ids(s.contacts()).contains(99));
        EXPECT_FALSE(ids(s.messages()).contains(99));
        EXPECT_FALSE(s.incoming());
        // Each case signs in afresh, so this case's state is destroyed before the next one starts.
        state.reset();
    }
}

// The messages reply for conversation 1 is held back while the conversation is closed, switched to
// contact 2, or closed and opened again; the late reply carries id 99 and must not be stored.
TEST_F(LivePollTest, MessagesOfAConversationClosedOrSwitchedAreNotStored)
{
    enum class Then { Close, Switch, Reopen };
    for (const Then then : {Then::Close, Then::Switch, Then::Reopen}) {
        SCOPED_TRACE(int(then));
        AppState &s = signedIn();
        server.on("GET", "/api/v1/messages/2", FixtureReply::json(200, R"({"messages":[{"id":20}]})"));
        FixtureReply slow = FixtureReply::json(200, R"({"messages":[{"id":99}]})");
        slow.delay = 1500ms;
        server.on("GET", "/api/v1/messages/1", slow);
        Access::setChat(s, contact(1));

        bool done = false;
        auto run = [&]() -> QCoro::Task<> {
            co_await Access::tick(s, std::make_shared<int>(1));
            done = true;
        };
        run();
        // The tick has asked for conversation 1's messages and is now waiting on the delayed
        // reply.
        ASSERT_TRUE(waitUntil([&] { return count("/messages/1") == 1; }));
        // Any later fetch of conversation 1 gets message 10, so after the reopen only 10 or the
        // late 99 can appear.
        server.on("GET", "/api/v1/messages/1", FixtureReply::json(200, R"({"messages":[{"id":10}]})"));
        QList<qint64> expected;
        switch (then) {
        case Then::Close:
            s.closeChat();
            break;
        case Then::Switch:
            s.openChat(contact(2));
            expected = {20};
            break;
        case Then::Reopen:
            // Closed and opened again: its own fetch is the one that counts.
            s.closeChat();
            s.openChat(contact(1));
            expected = {10};
            break;
        }
        ASSERT_TRUE(waitUntil([&] { return done; }));
        ASSERT_TRUE(waitUntil([&] { return ids(s.messages()) == expected; }));
        // Spins a little longer after the expected list has been reached, so a late write arriving
        // just after it would still be caught.
        spin(100ms);
        EXPECT_EQ(ids(s.messages()), expected);
        state.reset();
    }
}

// The first tick's ringing reply is held back while a second tick stores call 5 and the user
// accepts or declines it; the late reply must not make the call ring again.
TEST_F(LivePollTest, ACallAnsweredOrDeclinedDoesNotRingAgainFromALateReply)
{
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "declined");
        AppState &s = signedIn();
        int asked = 0;
        server.on("GET", "/api/v1/calls/incoming", [&](const RecordedRequest &) {
            FixtureReply reply = FixtureReply::json(200, kRinging);
            // Only the first question is delayed; every later one answers at once with call 5.
            if (++asked == 1) reply.delay = 1500ms;
            return reply;
        });
        bool firstDone = false;
        auto first = [&]() -> QCoro::Task<> {
            co_await Access::tick(s, std::make_shared<int>(1));
            firstDone = true;
        };
        first();
        ASSERT_TRUE(waitUntil([&] { return asked == 1; }));
        blockOn(Access::tick(s, std::make_shared<int>(1)));
        ASSERT_TRUE(s.incoming());
        // Accepting goes through /calls/5/accept and makes kCall the active call; declining leaves
        // no active call.
        if (accept) blockOn(s.acceptIncoming());
        else blockOn(s.declineIncoming());
        ASSERT_FALSE(firstDone) << "the late reply came before the user acted";
        EXPECT_FALSE(s.incoming());
        EXPECT_EQ(s.activeCall().has_value(), accept);

        ASSERT_TRUE(waitUntil([&] { return firstDone; }));
        EXPECT_FALSE(s.incoming());
        EXPECT_EQ(s.activeCall().has_value(), accept);

        // Once the call is over, a tick asks again and a new ringing call is shown.
        s.endCall();
        blockOn(Access::tick(s, std::make_shared<int>(1)));
        EXPECT_TRUE(s.incoming());
        state.reset();
    }
}

} // namespace
