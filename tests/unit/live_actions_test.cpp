// The conversation and call actions of AppState against the loopback HTTPS server:
// what each one asks, what it stores and notifies on success and on failure, and what
// a reply that comes back to a changed state may still do.
#include "data/api.h"
#include "data/store.h"
#include "state/appstate.h"
#include "support/clienttest.h"
#include "support/fixtureserver.h"
#include "support/testsupport.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace tavo;
using namespace tavo::test;
using namespace std::chrono_literals;

// The QString printer sits in Qt's namespace, so gtest finds it by argument-dependent lookup. A
// failed QString comparison then shows as quoted text rather than raw bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace tavo {
// Writes AppState's fields directly, so a test can start from a given message list, active call or
// ringing call without asking the server. No changed notification is sent, so seen does not record
// these writes.
class AppStateTestAccess {
public:
    static void setMessages(AppState &s, QList<Msg> list) { s._messages = std::move(list); }
    static void setActiveCall(AppState &s, std::optional<CallJoin> call) { s._activeCall = std::move(call); }
    static void setIncoming(AppState &s, std::optional<Incoming> in) { s._incoming = std::move(in); }
};
} // namespace tavo

namespace {

using Access = AppStateTestAccess;

// Login reply for the SetUp route. makeState signs in with it, and any later login in these tests
// gets the same reply whatever the address.
const QByteArray kLogin = R"({"token":"tok","user":{"id":7,"name":"Ana"}})";
// A placed call with id 31 and this side as caller. Every snapshot expecting call 31 depends on
// this id, and so does the cancel route in SetUp.
const QByteArray kCall = R"({"call_id":31,"room":"r-31","mode":"audio","is_caller":true,"url":"wss://m","token":"jt"})";
// Accept reply for ringing call 5, with is_caller false and no mode member.
const QByteArray kAccepted = R"({"call_id":5,"room":"r-5","is_caller":false,"url":"wss://m","token":"jt"})";
// Error text expected when a call attempt fails without a usable server message: a reply that is
// not JSON or lacks members, a time-out, or no server at all.
const QString kCallFailed = QStringLiteral("Appel impossible pour le moment.");

Contact contact(qint64 id, const QString &name = {})
{
    Contact c;
    c.id = id;
    c.name = name;
    return c;
}

Msg msg(qint64 id)
{
    Msg m;
    m.id = id;
    return m;
}

Incoming ringing(qint64 id)
{
    Incoming in;
    in.id = id;
    return in;
}

CallJoin call(qint64 id, bool isCaller)
{
    CallJoin c;
    c.callId = id;
    c.isCaller = isCaller;
    return c;
}

// Reduces a message list to its ids, so lists compare and print as plain numbers.
QList<qint64> ids(const QList<Msg> &list)
{
    QList<qint64> out;
    for (const Msg &m : list) out.append(m.id);
    return out;
}


// What an observer sees at one notification.
struct Seen {
    // Each optional member is empty when the state has no such item; error holds the state's text
    // as it was at that notification.
    std::optional<qint64> chat;
    QList<qint64> messages;
    std::optional<qint64> incoming;
    std::optional<qint64> call;
    std::optional<QString> error;
    // The defaulted comparison checks all five members, so one EXPECT_EQ covers a whole snapshot.
    bool operator==(const Seen &) const = default;
};

// gtest prints a Seen through this overload when a comparison fails, for example {chat 3, messages
// [10 11 ], incoming none, call none, error none}.
void PrintTo(const Seen &s, std::ostream *os)
{
    // Shared by the optional members: prints the value or "none", then a comma separator.
    auto opt = [os](const char *name, const auto &v) {
        *os << name << ' ';
        if (v) *os << *v;
        else *os << "none";
        *os << ", ";
    };
    *os << "{";
    opt("chat", s.chat);
    *os << "messages [";
    for (qint64 id : s.messages) *os << id << ' ';
    *os << "], ";
    opt("incoming", s.incoming);
    opt("call", s.call);
    *os << "error " << (s.error ? s.error->toStdString() : std::string("none")) << "}";
}

// Each test starts signed in, with every request and notification of the sign-in already cleared.
class LiveActionsTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // After a fatal failure in the base setup, neither the routes nor the state are created.
        if (HasFatalFailure()) return;
        // A test needing another reply calls server.on again for the same method and path. The
        // slow-send tests show the later route takes over.
        server.on("POST", "/api/v1/login", FixtureReply::json(200, kLogin));
        server.on("POST", "/api/v1/logout", FixtureReply::json(204, ""));
        // Contact 3 has messages 10 and 11, contact 4 has message 40, and a send to contact 3
        // comes back as message 12.
        server.on("GET", "/api/v1/messages/3", FixtureReply::json(200, R"({"messages":[{"id":10},{"id":11}]})"));
        server.on("GET", "/api/v1/messages/4", FixtureReply::json(200, R"({"messages":[{"id":40}]})"));
        server.on("POST", "/api/v1/messages/3", FixtureReply::json(200, R"({"message":{"id":12,"mine":true}})"));
        server.on("POST", "/api/v1/calls", FixtureReply::json(200, kCall));
        server.on("POST", "/api/v1/calls/5/accept", FixtureReply::json(200, kAccepted));
        server.on("POST", "/api/v1/calls/5/decline", FixtureReply::json(204, ""));
        server.on("POST", "/api/v1/calls/31/cancel", FixtureReply::json(204, ""));
        makeState();
    }
    void TearDown() override
    {
        // The state is destroyed before the base teardown, so it no longer exists when
        // ClientTest's own cleanup runs.
        state.reset();
        ClientTest::TearDown();
    }

    // A signed-in state (its timer never fires during a test) that records what every
    // notification shows.
    AppState &makeState()
    {
        // Replaces any earlier state. Tests that call makeState again in a loop get a fresh,
        // signed-in state per iteration.
        state = std::make_unique<AppState>();
        state->setPollPeriod(1h);
        AppState *s = state.get();
        // The state itself is the connection's context, so the lambda is disconnected when
        // makeState replaces it. An old state therefore cannot add to seen.
        QObject::connect(s, &AppState::changed, s, [this, s] {
            // One snapshot per changed signal, read from the getters at that moment.
            seen.push_back({s->chatContact() ? std::optional(s->chatContact()->id) : std::nullopt, ids(s->messages()),
                            s->incoming() ? std::optional(s->incoming()->id) : std::nullopt,
                            s->activeCall() ? std::optional(s->activeCall()->callId) : std::nullopt, s->error()});
        });
        // blockOn waits for the sign-in to finish before the records are cleared.
        blockOn(s->login(QStringLiteral("ana@exemple.fr"), QStringLiteral("pw")));
        // Drops the login request and its notifications, so tests count only what they cause.
        reset();
        return *s;
    }
    void reset()
    {
        server.clearRequests();
        seen.clear();
    }
    QList<QByteArray> paths() const
    {
        QList<QByteArray> out;
        // Strips the seven characters of "/api/v1", so "/api/v1/messages/3" becomes "/messages/3".
        for (const RecordedRequest &r : server.requests()) out.append(r.path.mid(int(qstrlen("/api/v1"))));
        return out;
    }
    // Opens the conversation with contact 3 and waits for its messages.
    void openConversation()
    {
        state->openChat(contact(3, QStringLiteral("Zoé")));
        // openChat notifies twice: once with the empty conversation and once when the fetch has
        // filled it. Two records mean the messages are in.
        ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
        reset();
    }

    std::unique_ptr<AppState> state;
    std::vector<Seen> seen;
};

// The default 1500ms delay holds the reply long enough for a test to change the state before it
// arrives.
FixtureReply slow(const QByteArray &body, std::chrono::milliseconds delay = 1500ms)
{
    FixtureReply r = FixtureReply::json(200, body);
    r.delay = delay;
    return r;
}

// --- Conversations ---------------------------------------------------------------------------

TEST_F(LiveActionsTest, OpenChatShowsAnEmptyConversationAtOnceThenFillsIt)
{
    // These messages come from elsewhere; the first snapshot showing none proves openChat empties
    // the list at once.
    Access::setMessages(*state, {msg(1), msg(2)});
    state->openChat(contact(3, QStringLiteral("Zoé")));
    // The first notification comes before openChat returns, without any waiting.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (Seen{3, {}, {}, {}, {}}));
    EXPECT_EQ(state->chatContact()->name, QStringLiteral("Zoé"));

    // The second notification comes only once the fetch of contact 3 has answered.
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1], (Seen{3, {10, 11}, {}, {}, {}}));
    EXPECT_EQ(paths(), QList<QByteArray>{"/messages/3"});
}

TEST_F(LiveActionsTest, AFailedFirstFetchLeavesTheConversationEmpty)
{
    // A reply that never comes; its case gets a 300ms limit so it ends as a time-out.
    FixtureReply silent;
    silent.neverAnswer = true;
    // A server error, a message without an id, a list where an object is expected, and silence.
    for (const FixtureReply &reply : {FixtureReply::json(500, ""), FixtureReply::json(200, R"({"messages":[{}]})"),
                                      FixtureReply::json(200, "[]"), silent}) {
        SCOPED_TRACE(reply.body.toStdString());
        Api::setConfig(server.apiConfig(reply.neverAnswer ? 300ms : Api::kTimeLimit));
        server.on("GET", "/api/v1/messages/3", reply);
        // Closing first makes each openChat a fresh opening of contact 3, with its immediate empty
        // notification.
        state->closeChat();
        reset();
        state->openChat(contact(3));
        ASSERT_EQ(seen.size(), 1u);
        // Run the same fetch to its end: it changes nothing and says nothing either.
        blockOn(state->_refreshMessages());
        spin(100ms);
        // Awaiting _refreshMessages runs the same fetch that openChat started to its end. With the
        // extra 100ms, the first fetch has also had time to end, and still nothing followed the
        // empty notification.
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_TRUE(state->messages().isEmpty());
        // Two requests: the one openChat sent and the one awaited here.
        EXPECT_EQ(paths(), (QList<QByteArray>{"/messages/3", "/messages/3"}));
    }
}

TEST_F(LiveActionsTest, CloseChatAndRefreshWithoutAConversation)
{
    openConversation();
    // Closing notifies once and at once, with every member empty.
    state->closeChat();
    EXPECT_EQ(seen, (std::vector<Seen>{{{}, {}, {}, {}, {}}}));
    // Without a conversation the refresh returns with no notification and, as checked after the
    // spin, no request.
    blockOn(state->_refreshMessages());
    EXPECT_EQ(seen.size(), 1u);
    spin(50ms);
    EXPECT_TRUE(paths().isEmpty());
}

// --- Sending -------------------------------------------------------------------------------

TEST_F(LiveActionsTest, SendTrimsAndDropsEmptyText)
{
    struct Case {
        const char *label;
        QString text;
        std::optional<QByteArray> body; // none: nothing is sent
    };
    // The expected bodies show leading and trailing blanks removed and inner ones kept. The last
    // case expects U+00A0 and U+2003 to count as blanks too.
    const QList<Case> cases = {
        {"plain", QStringLiteral("bonjour"), R"({"body":"bonjour"})"},
        {"surrounding blanks", QStringLiteral(" \t bonjour à toi\n\n"), R"({"body":"bonjour à toi"})"},
        {"inner blanks kept", QStringLiteral("a  \n b"), R"({"body":"a  \n b"})"},
        {"empty", QString(), std::nullopt},
        {"only blanks", QStringLiteral(" \t\r\n "), std::nullopt},
        {"no-break space only", QStringLiteral("\u00a0\u2003"), std::nullopt},
    };
    openConversation();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Every case starts from message 10 alone, so a successful send shows as {10, 12}, 12
        // being the id in the SetUp reply.
        Access::setMessages(*state, {msg(10)});
        reset();
        blockOn(state->send(c.text));
        if (c.body) {
            ASSERT_EQ(server.requests().size(), 1);
            EXPECT_EQ(server.requests().first().method, "POST");
            EXPECT_EQ(server.requests().first().path, "/api/v1/messages/3");
            EXPECT_EQ(server.requests().first().body, *c.body);
            EXPECT_EQ(seen, (std::vector<Seen>{{3, {10, 12}, {}, {}, {}}}));
        } else {
            // Gives a stray request time to reach the server before asserting there was none.
            spin(50ms);
            EXPECT_TRUE(server.requests().isEmpty());
            EXPECT_TRUE(seen.empty());
            // A dropped text leaves the list untouched.
            EXPECT_EQ(ids(state->messages()), QList<qint64>{10});
        }
    }

    // Without a conversation nothing goes out.
    state->closeChat();
    // Clears closeChat's own notification, so seen counts only what send does.
    reset();
    blockOn(state->send(QStringLiteral("bonjour")));
    spin(50ms);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(seen.empty());
}

TEST_F(LiveActionsTest, SendAppendsToTheListHeldWhenTheReplyArrives)
{
    openConversation();
    // Holds the send reply while the conversation is fetched again with a third message, 13.
    server.on("POST", "/api/v1/messages/3", slow(R"({"message":{"id":12,"mine":true,"body":"hé"}})"));
    server.on("GET", "/api/v1/messages/3", FixtureReply::json(200, R"({"messages":[{"id":10},{"id":11},{"id":13}]})"));
    // A copy taken before the send, checked at the end to be unchanged.
    const QList<Msg> before = state->messages();
    bool sent = false;
    // Wraps the send so the test can start it, do other work, and learn when it finished.
    auto run = [&]() -> QCoro::Task<> {
        co_await state->send(QStringLiteral("hé"));
        sent = true;
    };
    // The returned task is not awaited; sent turns true once the send has finished.
    run();
    // Waiting for the request to be recorded makes sure the refresh happens while the send is in
    // flight.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    // Meanwhile the conversation is fetched again.
    blockOn(state->_refreshMessages());
    // If the delayed reply had already arrived, the ordering this test is about did not happen.
    ASSERT_FALSE(sent) << "the send reply came before the refresh";
    ASSERT_TRUE(waitUntil([&] { return sent; }));
    // The refresh notifies with {10, 11, 13}. The send reply then appends 12 to that list, not to
    // the {10, 11} held when the send began.
    EXPECT_EQ(seen, (std::vector<Seen>{{3, {10, 11, 13}, {}, {}, {}}, {3, {10, 11, 13, 12}, {}, {}, {}}}));
    EXPECT_EQ(state->messages().last().body, QStringLiteral("hé"));
    // A list once handed out never changes under its holder.
    EXPECT_EQ(ids(before), (QList<qint64>{10, 11}));
}

TEST_F(LiveActionsTest, AFailedSendChangesNothingAndHandsTheTextBack)
{
    FixtureReply silent;
    silent.neverAnswer = true;
    struct Case {
        const char *label;
        std::optional<FixtureReply> reply; // none: nobody listens
    };
    // Refusals, replies without a usable message, a time-out and a closed port must all fail the
    // send the same way.
    const QList<Case> cases = {
        {"refused", FixtureReply::json(422, R"({"message":"Trop long"})")},
        {"server error", FixtureReply::json(500, "")},
        {"no message in the reply", FixtureReply::json(200, R"({"id":12})")},
        {"message id is text", FixtureReply::json(200, R"({"message":{"id":"12"}})")},
        {"time-out", silent},
        {"unreachable", std::nullopt},
    };
    openConversation();
    QSignalSpy failed(state.get(), &AppState::sendFailed);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Only the silent case gets the short 300ms limit, so its time-out comes quickly.
        ApiConfig config = server.apiConfig(c.reply && c.reply->neverAnswer ? 300ms : Api::kTimeLimit);
        // closedPort gives a local port nothing listens on, so the request cannot connect.
        if (!c.reply) config.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1").arg(closedPort()));
        Api::setConfig(config);
        // The unreachable case sets no route, since its request never reaches this server.
        if (c.reply) server.on("POST", "/api/v1/messages/3", *c.reply);
        reset();
        // The spy accumulates across cases, so it is emptied along with the records.
        failed.clear();
        const QList<Msg> before = state->messages();
        blockOn(state->send(QStringLiteral("  à bientôt \n")));
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(ids(state->messages()), ids(before));
        // One sendFailed per failure, carrying the contact id and the text exactly as passed,
        // blanks included, unlike the trimmed body that goes out.
        ASSERT_EQ(failed.size(), 1);
        EXPECT_EQ(failed[0][0].value<qint64>(), 3);
        EXPECT_EQ(failed[0][1].toString(), QStringLiteral("  à bientôt \n"));
    }
}

TEST_F(LiveActionsTest, ASendReplyForAConversationLeftIsNotAppended)
{
    // Three ways to leave conversation 3 while its send reply is held.
    enum class Then { Close, Switch, SignOut };
    for (const Then then : {Then::Close, Then::Switch, Then::SignOut}) {
        SCOPED_TRACE(int(then));
        // A fresh signed-in state each time, since the sign-out case leaves the previous one
        // signed out.
        makeState();
        openConversation();
        server.on("POST", "/api/v1/messages/3", slow(R"({"message":{"id":12}})"));
        bool sent = false;
        auto run = [&]() -> QCoro::Task<> {
            co_await state->send(QStringLiteral("hé"));
            sent = true;
        };
        run();
        ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
        // After closing or signing out the list is empty; after switching it holds contact 4's
        // message 40.
        QList<qint64> expected;
        switch (then) {
        case Then::Close: state->closeChat(); break;
        case Then::Switch:
            state->openChat(contact(4));
            // Waits until contact 4's fetch has filled the list, so the late reply meets a settled
            // state.
            ASSERT_TRUE(waitUntil([&] { return !state->messages().isEmpty(); }));
            expected = {40};
            break;
        case Then::SignOut: blockOn(state->logout()); break;
        }
        ASSERT_FALSE(sent) << "the send reply came before the state changed";
        // Notifications so far; the late reply must add none.
        const size_t notes = seen.size();
        ASSERT_TRUE(waitUntil([&] { return sent; }));
        EXPECT_EQ(seen.size(), notes);
        // The reply for contact 3 leaves the current list as it is.
        EXPECT_EQ(ids(state->messages()), expected);
        // Puts back the quick send reply of SetUp.
        server.on("POST", "/api/v1/messages/3", FixtureReply::json(200, R"({"message":{"id":12,"mine":true}})"));
    }
}

// --- Placing a call ----------------------------------------------------------------------------

TEST_F(LiveActionsTest, StartCallStoresTheCallAndKeepsTheConversation)
{
    openConversation();
    // The request body carries the callee's id and the mode as given.
    blockOn(state->startCall(contact(3), QStringLiteral("audio")));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().body, R"({"callee_id":3,"mode":"audio"})");
    // One notification: call 31 is stored while the chat and its messages stay as they were.
    EXPECT_EQ(seen, (std::vector<Seen>{{3, {10, 11}, {}, 31, {}}}));
    EXPECT_TRUE(state->activeCall()->isCaller);
    EXPECT_EQ(state->activeCall()->mode, QStringLiteral("audio"));

    // While a call is active nothing is asked.
    reset();
    // With call 31 active, another attempt returns without a request or a notification.
    blockOn(state->startCall(contact(4), QStringLiteral("video")));
    spin(50ms);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(seen.empty());

    // The conversation comes back when the call ends.
    state->endCall();
    // Ending the call notifies once; the chat with contact 3 and its messages are still there.
    EXPECT_EQ(seen, (std::vector<Seen>{{3, {10, 11}, {}, {}, {}}}));
}

TEST_F(LiveActionsTest, AFailedStartCallLeavesItsTextInError)
{
    FixtureReply silent;
    silent.neverAnswer = true;
    struct Case {
        const char *label;
        std::optional<FixtureReply> reply; // none: nobody listens
        QString error;
    };
    // Expected texts, in order: the server's "message"; else the text under "errors"; else
    // "Erreur" with the status when the body is empty; else kCallFailed.
    const QList<Case> cases = {
        {"refused with message", FixtureReply::json(409, R"({"message":"Zoé est déjà en appel"})"),
         QStringLiteral("Zoé est déjà en appel")},
        {"refused with errors", FixtureReply::json(422, R"({"errors":{"mode":["Mode inconnu"]}})"),
         QStringLiteral("Mode inconnu")},
        {"refused without body", FixtureReply::json(503, ""), QStringLiteral("Erreur 503")},
        {"not JSON", FixtureReply::json(200, "<html>"), kCallFailed},
        {"call without url", FixtureReply::json(200, R"({"call_id":1,"room":"r","token":"t"})"), kCallFailed},
        {"time-out", silent, kCallFailed},
        {"unreachable", std::nullopt, kCallFailed},
    };
    openConversation();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Same setup as for sends: a short limit only for silence, and a closed port when there is
        // no reply.
        ApiConfig config = server.apiConfig(c.reply && c.reply->neverAnswer ? 300ms : Api::kTimeLimit);
        if (!c.reply) config.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1").arg(closedPort()));
        Api::setConfig(config);
        if (c.reply) server.on("POST", "/api/v1/calls", *c.reply);
        reset();
        blockOn(state->startCall(contact(3), QStringLiteral("video")));
        // Each failure notifies once, with no call and the error set, leaving chat and messages
        // untouched.
        EXPECT_EQ(seen, (std::vector<Seen>{{3, {10, 11}, {}, {}, c.error}}));
    }

    // A later attempt may succeed; the old text stays, as only a sign-in clears it.
    Api::setConfig(server.apiConfig());
    server.on("POST", "/api/v1/calls", FixtureReply::json(200, kCall));
    reset();
    blockOn(state->startCall(contact(3), QStringLiteral("video")));
    // The call succeeds and is stored, while error still holds kCallFailed from the unreachable
    // case.
    EXPECT_EQ(seen, (std::vector<Seen>{{3, {10, 11}, {}, 31, kCallFailed}}));
}

TEST_F(LiveActionsTest, ASecondStartCallWhileTheFirstWaitsIsRefused)
{
    // Both outcomes of the first attempt are tried, each on a fresh state.
    for (const bool firstSucceeds : {true, false}) {
        SCOPED_TRACE(firstSucceeds ? "first succeeds" : "first fails");
        makeState();
        // The first reply, a call or a 500, is held 1500ms so the second attempt comes while it
        // waits.
        server.on("POST", "/api/v1/calls", firstSucceeds ? slow(kCall) : [] {
            FixtureReply r = FixtureReply::json(500, "");
            r.delay = 1500ms;
            return r;
        }());
        bool firstDone = false;
        auto first = [&]() -> QCoro::Task<> {
            co_await state->startCall(contact(3), QStringLiteral("audio"));
            firstDone = true;
        };
        first();
        ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
        // The second attempt returns at once, with no request and no notification.
        blockOn(state->startCall(contact(4), QStringLiteral("video")));
        ASSERT_FALSE(firstDone) << "the first reply came before the second attempt";
        EXPECT_TRUE(seen.empty());
        ASSERT_TRUE(waitUntil([&] { return firstDone; }));
        // Only the first request ever reached the server, and its answer gave the one
        // notification.
        EXPECT_EQ(server.requests().size(), 1);
        EXPECT_EQ(seen.size(), 1u);

        // Once the first has its answer, the next attempt goes out.
        state->endCall();
        // The endCall above clears the call when the first attempt succeeded. The route goes back
        // to a quick call reply.
        server.on("POST", "/api/v1/calls", FixtureReply::json(200, kCall));
        reset();
        // With the first attempt answered, this one is sent and its call stored.
        blockOn(state->startCall(contact(4), QStringLiteral("video")));
        EXPECT_EQ(server.requests().size(), 1);
        EXPECT_TRUE(state->activeCall());
    }
}

// --- Answering a ringing call ------------------------------------------------------------------

TEST_F(LiveActionsTest, AcceptClearsTheRingingCallThenStoresTheCall)
{
    // Call 5 rings; setIncoming sends no notification, so seen starts empty.
    Access::setIncoming(*state, ringing(5));
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        co_await state->acceptIncoming();
        done = true;
    };
    // The clearing notification is already in seen when run returns.
    run();
    // The overlay goes before the server is asked.
    EXPECT_EQ(seen, (std::vector<Seen>{{{}, {}, {}, {}, {}}}));
    // The accept reply has not been handled yet.
    EXPECT_FALSE(done);
    // A second press finds nothing to accept.
    blockOn(state->acceptIncoming());
    // The ringing call was already gone for the second press, so only one accept request exists.
    ASSERT_TRUE(waitUntil([&] { return done; }));
    // The accept reply then stores call 5 in a second notification.
    EXPECT_EQ(seen, (std::vector<Seen>{{{}, {}, {}, {}, {}}, {{}, {}, {}, 5, {}}}));
    EXPECT_EQ(paths(), QList<QByteArray>{"/calls/5/accept"});
    // Accept sends no body.
    EXPECT_TRUE(server.requests().first().body.isEmpty());
    // Taken from kAccepted's is_caller false.
    EXPECT_FALSE(state->activeCall()->isCaller);
}

TEST_F(LiveActionsTest, AcceptRefusedStartsNoCall)
{
    FixtureReply silent;
    silent.neverAnswer = true;
    // A refusal, a reply with only call_id, and silence.
    for (const FixtureReply &reply : {FixtureReply::json(410, R"({"message":"Appel terminé"})"),
                                      FixtureReply::json(200, R"({"call_id":5})"), silent}) {
        SCOPED_TRACE(reply.body.toStdString());
        Api::setConfig(server.apiConfig(reply.neverAnswer ? 300ms : Api::kTimeLimit));
        server.on("POST", "/api/v1/calls/5/accept", reply);
        Access::setIncoming(*state, ringing(5));
        reset();
        blockOn(state->acceptIncoming());
        // Only the notification that cleared the ringing call appears. A failed accept adds none
        // and, unlike startCall, leaves no error text.
        EXPECT_EQ(seen, (std::vector<Seen>{{{}, {}, {}, {}, {}}}));
        EXPECT_FALSE(state->activeCall());
        EXPECT_FALSE(state->incoming());
        EXPECT_EQ(state->error(), std::nullopt);
    }
}

TEST_F(LiveActionsTest, DeclineClearsTheRingingCallAndSwallowsFailures)
{
    struct Case {
        const char *label;
        bool serverUp;
        FixtureReply reply;
    };
    // Success, a refusal, and a closed port.
    const QList<Case> cases = {
        {"accepted", true, FixtureReply::json(204, "")},
        {"refused", true, FixtureReply::json(404, R"({"message":"Inconnu"})")},
        {"unreachable", false, FixtureReply::json(204, "")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ApiConfig config = server.apiConfig();
        if (!c.serverUp) config.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1").arg(closedPort()));
        Api::setConfig(config);
        server.on("POST", "/api/v1/calls/5/decline", c.reply);
        Access::setIncoming(*state, ringing(5));
        reset();
        bool done = false;
        auto run = [&]() -> QCoro::Task<> {
            co_await state->declineIncoming();
            done = true;
        };
        run();
        // As with accept, the ringing call is cleared before any answer.
        EXPECT_EQ(seen, (std::vector<Seen>{{{}, {}, {}, {}, {}}}));
        EXPECT_FALSE(done);
        ASSERT_TRUE(waitUntil([&] { return done; }));
        // The outcome, good or bad, adds no notification.
        EXPECT_EQ(seen.size(), 1u);
        // Only a reachable server records the path; the closed-port request goes elsewhere.
        if (c.serverUp) {
            EXPECT_EQ(paths(), QList<QByteArray>{"/calls/5/decline"});
        }
        // Nothing left to decline.
        blockOn(state->declineIncoming());
        // Nothing rings any more, so the second decline adds no notification.
        EXPECT_EQ(seen.size(), 1u);
    }
}

TEST_F(LiveActionsTest, EndCallCancelsOnlyARingingCallThisSidePlaced)
{
    FixtureReply silent;
    silent.neverAnswer = true;
    // A server that never answers the cancellation: ending the call must not wait for it.
    server.on("POST", "/api/v1/calls/31/cancel", silent);
    // A 300ms limit, so the unanswered cancel ends as a time-out.
    Api::setConfig(server.apiConfig(300ms));
    struct Case {
        const char *label;
        std::optional<CallJoin> active;
        bool cancelRinging;
        bool cancels;
    };
    // Only a call placed here, ended with cancelRinging set, asks the server to cancel.
    const QList<Case> cases = {
        {"placed here, cancel", call(31, true), true, true},
        {"placed here, no cancel", call(31, true), false, false},
        {"answered here, cancel asked", call(31, false), true, false},
        {"answered here", call(31, false), false, false},
        {"no call, cancel asked", std::nullopt, true, false},
        {"no call", std::nullopt, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from its own active call, or none, without a notification.
        Access::setActiveCall(*state, c.active);
        reset();
        state->endCall(c.cancelRinging);
        // endCall notifies once and at once, whether or not there was a call or a cancel.
        EXPECT_EQ(seen, (std::vector<Seen>{{{}, {}, {}, {}, {}}}));
        if (c.cancels) {
            // The cancel goes out after endCall returns, so the test waits for it.
            ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
            EXPECT_EQ(server.requests().first().method, "POST");
            EXPECT_EQ(server.requests().first().path, "/api/v1/calls/31/cancel");
            EXPECT_TRUE(server.requests().first().body.isEmpty());
        }
        // Leaves time for a second or unwanted request to show up.
        spin(100ms);
        EXPECT_EQ(server.requests().size(), c.cancels ? 1 : 0);
    }
    // 400ms outlasts the 300ms limit, so the last cancel has ended before teardown.
    spin(400ms); // the unanswered cancellation gives up quietly
}

// --- Call replies after a sign-out ---------------------------------------------------------------

TEST_F(LiveActionsTest, CallRepliesAfterASignOutStartNoCall)
{
    struct Case {
        const char *label;
        bool accept;
        FixtureReply reply;
        bool signInAgain;
    };
    // Every reply is held 1500ms, whether it accepts, refuses, or answers ringing call 5.
    const QList<Case> cases = {
        {"startCall", false, slow(kCall), false},
        {"startCall refused", false, [] {
             FixtureReply r = FixtureReply::json(409, R"({"message":"Occupé"})");
             r.delay = 1500ms;
             return r;
         }(), false},
        {"startCall, signed in again", false, slow(kCall), true},
        {"accept", true, slow(kAccepted), false},
        {"accept, signed in again", true, slow(kAccepted), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh signed-in state per case, since each one signs out.
        makeState();
        // Each case sends its held request to its own route.
        server.on("POST", c.accept ? "/api/v1/calls/5/accept" : "/api/v1/calls", c.reply);
        if (c.accept) Access::setIncoming(*state, ringing(5));
        bool done = false;
        auto run = [&]() -> QCoro::Task<> {
            if (c.accept) co_await state->acceptIncoming();
            else co_await state->startCall(contact(3), QStringLiteral("video"));
            done = true;
        };
        run();
        ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
        // Signs out while that reply is held.
        blockOn(state->logout());
        std::optional<qint64> expected;
        if (c.signInAgain) {
            blockOn(state->login(QStringLiteral("bob@exemple.fr"), QStringLiteral("pw")));
            // The new user may place a call at once: the old attempt is not theirs.
            server.on("POST", "/api/v1/calls",
                      FixtureReply::json(200, R"({"call_id":32,"room":"r","url":"u","token":"t","is_caller":true})"));
            // Goes out and is stored at once, while the old attempt still waits.
            blockOn(state->startCall(contact(4), QStringLiteral("video")));
            expected = 32;
        }
        ASSERT_FALSE(done) << "the reply came before the sign-out";
        const size_t notes = seen.size();
        ASSERT_TRUE(waitUntil([&] { return done; }));
        // The late reply, success or refusal, notifies nothing.
        EXPECT_EQ(seen.size(), notes);
        // Only the new user's call 32 may be active; the old reply stores none.
        EXPECT_EQ(state->activeCall() ? std::optional(state->activeCall()->callId) : std::nullopt, expected);
        // A refusal that comes after the sign-out leaves no error either.
        EXPECT_EQ(state->error(), std::nullopt);
    }
}

} // namespace
