// Presence, directory, message and call endpoints against the loopback HTTPS server:
// what each one sends, how each reads its reply, and which failures reach the caller.
#include "data/api.h"
#include "data/store.h"
#include "support/clienttest.h"
#include "support/fixtureserver.h"
#include "support/testsupport.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace tavo;
using namespace tavo::test;
using namespace std::chrono_literals;

namespace {

// The class of failure an operation ended with, "ok" when it did not fail.
template <typename Fn>
std::string failureOf(Fn &&run)
{
    // Runs the operation and names the class of any exception it throws. An exception not derived
    // from std::exception is not caught and leaves the test.
    try {
        run();
        return "ok";
    } catch (const ApiError &e) {
        // Includes the status, so a case can expect "ApiError 403".
        return "ApiError " + std::to_string(e.status);
    } catch (const TransportError &) {
        return "TransportError";
    } catch (const TimeoutError &) {
        return "TimeoutError";
    } catch (const MalformedReplyError &) {
        return "MalformedReplyError";
    } catch (const ShapeError &) {
        return "ShapeError";
    } catch (const std::exception &e) {
        // Any other std::exception is reported with its message, so a wrong class still shows in
        // the failing comparison.
        return std::string("unexpected: ") + e.what();
    }
}


// Every test runs with the token "tok" stored, which requests send as "Bearer tok".
class LiveEndpointsTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        // Nothing else is set up after a fatal failure in the base setup.
        if (HasFatalFailure()) return;
        Store::setToken(QStringLiteral("tok"));
    }
    void TearDown() override
    {
        ClientTest::TearDown();
    }

};

// A call reply with id 77, used wherever a call record must parse.
const QByteArray kCall = R"({"call_id":77,"room":"r-77","mode":"audio","is_caller":true,"url":"wss://m","token":"jt"})";

TEST_F(LiveEndpointsTest, EachOperationSendsItsMethodPathAndBody)
{
    constexpr std::int64_t kBig = 9007199254740993; // not representable as a double
    struct Case {
        const char *label;
        std::function<void()> run;
        QByteArray method;
        QByteArray path;
        QByteArray reply;
        QByteArray body;
    };
    // Each case gives the method, the path, the reply served with 200, and the exact body that
    // must go out, empty when there is none. The send body keeps its outer blanks and escapes
    // quotes and the newline as JSON. The large id is 2^53 + 1, which a double would round to
    // 9007199254740992.
    const QList<Case> cases = {
        {"ping", [] { blockOn(Api::ping()); }, "POST", "/api/v1/presence/ping", "", ""},
        {"contacts", [] { blockOn(Api::contacts()); }, "GET", "/api/v1/contacts", R"({"contacts":[]})", ""},
        {"messages", [] { blockOn(Api::messages(42)); }, "GET", "/api/v1/messages/42", R"({"messages":[]})", ""},
        {"messages, large id", [] { blockOn(Api::messages(kBig)); }, "GET", "/api/v1/messages/9007199254740993",
         R"({"messages":[]})", ""},
        {"messages, negative id", [] { blockOn(Api::messages(-3)); }, "GET", "/api/v1/messages/-3",
         R"({"messages":[]})", ""},
        {"send", [] { blockOn(Api::send(42, QStringLiteral(" Ça va ? \"oui\"\n"))); }, "POST", "/api/v1/messages/42",
         R"({"message":{"id":1}})", "{\"body\":\" Ça va ? \\\"oui\\\"\\n\"}"},
        {"startCall", [] { blockOn(Api::startCall(42, QStringLiteral("video"))); }, "POST", "/api/v1/calls", kCall,
         R"({"callee_id":42,"mode":"video"})"},
        {"startCall, large id, audio", [] { blockOn(Api::startCall(kBig, QStringLiteral("audio"))); }, "POST",
         "/api/v1/calls", kCall, R"({"callee_id":9007199254740993,"mode":"audio"})"},
        {"callStatus", [] { blockOn(Api::callStatus(77)); }, "GET", "/api/v1/calls/77", R"({"status":"ringing"})", ""},
        {"accept", [] { blockOn(Api::accept(77)); }, "POST", "/api/v1/calls/77/accept", kCall, ""},
        {"decline", [] { blockOn(Api::decline(77)); }, "POST", "/api/v1/calls/77/decline", "", ""},
        {"cancel", [] { blockOn(Api::cancel(77)); }, "POST", "/api/v1/calls/77/cancel", "", ""},
        {"incoming", [] { blockOn(Api::incoming()); }, "GET", "/api/v1/calls/incoming", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        server.clearRequests();
        // Replaces the route for this method and path, so each case gets its own reply.
        server.on(c.method, c.path, FixtureReply::json(200, c.reply));
        EXPECT_EQ(failureOf(c.run), "ok");
        ASSERT_EQ(server.requests().size(), 1);
        const RecordedRequest &r = server.requests().first();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.body, c.body);
        // Every operation sends the stored token.
        EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    }
}

TEST_F(LiveEndpointsTest, ReadsTheRecordOfEachReply)
{
    // The second contact has no name, and the first has no state or unread.
    server.on("GET", "/api/v1/contacts",
              FixtureReply::json(200, R"({"contacts":[{"id":2,"name":"Zoé"},{"id":1,"state":"busy","unread":4}]})"));
    const QList<Contact> contacts = blockOn(Api::contacts());
    ASSERT_EQ(contacts.size(), 2);
    // The order of the reply, not of the ids.
    EXPECT_EQ(contacts[0].id, 2);
    EXPECT_EQ(contacts[0].name, QStringLiteral("Zoé"));
    // A contact without state reads as "offline".
    EXPECT_EQ(contacts[0].state, QStringLiteral("offline"));
    EXPECT_EQ(contacts[1].id, 1);
    EXPECT_EQ(contacts[1].unread, 4);

    server.on("POST", "/api/v1/messages/5",
              FixtureReply::json(200, R"({"message":{"id":9,"mine":true,"body":"salut","at":"10:02"},"extra":1})"));
    const Msg sent = blockOn(Api::send(5, QStringLiteral("salut")));
    EXPECT_EQ(sent.id, 9);
    EXPECT_TRUE(sent.mine);
    EXPECT_EQ(sent.body, QStringLiteral("salut"));

    // The reply has no is_caller and no mode, so the record reads false and "video". otherName
    // comes from other.name.
    server.on("POST", "/api/v1/calls/77/accept",
              FixtureReply::json(200, R"({"other":{"name":"Léa","initials":"L"},"call_id":77,"room":"r","url":"u","token":"t","e2ee_key":"k"})"));
    const CallJoin call = blockOn(Api::accept(77));
    EXPECT_EQ(call.callId, 77);
    EXPECT_FALSE(call.isCaller);
    EXPECT_EQ(call.mode, QStringLiteral("video"));
    EXPECT_EQ(call.e2eeKey, QStringLiteral("k"));
    EXPECT_EQ(call.otherName, QStringLiteral("Léa"));
}

TEST_F(LiveEndpointsTest, CallStatus)
{
    struct Case {
        const char *label;
        QByteArray reply;
        std::string failure;
        QString status;
    };
    // An absent or null status reads as "ringing", and any text is kept, even unknown or empty.
    // Other JSON types, a top-level list or an empty body are ShapeError, and text that is not
    // JSON is MalformedReplyError.
    const QList<Case> cases = {
        {"absent", R"({})", "ok", "ringing"},
        {"null", R"({"status":null})", "ok", "ringing"},
        {"accepted", R"({"status":"accepted","call_id":3})", "ok", "accepted"},
        {"unknown text kept", R"({"status":"en attente"})", "ok", "en attente"},
        {"empty text kept", R"({"status":""})", "ok", ""},
        {"number", R"({"status":3})", "ShapeError", {}},
        {"object", R"({"status":{"v":"accepted"}})", "ShapeError", {}},
        {"reply is a list", R"(["accepted"])", "ShapeError", {}},
        {"empty body", "", "ShapeError", {}},
        {"not JSON", "accepted", "MalformedReplyError", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        server.on("GET", "/api/v1/calls/3", FixtureReply::json(200, c.reply));
        // Stays empty when the call throws, which is why the failing cases expect an empty status.
        QString status;
        EXPECT_EQ(failureOf([&] { status = blockOn(Api::callStatus(3)); }), c.failure);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(LiveEndpointsTest, IncomingCall)
{
    struct Case {
        const char *label;
        FixtureReply reply;
        std::string failure;
        std::optional<Incoming> incoming;
    };
    // full sets every member; bare sets only its id, so its other members keep Incoming's
    // defaults, as a reply with null mode and from should give.
    Incoming full;
    full.id = 12;
    full.mode = QStringLiteral("audio");
    full.from = QStringLiteral("Zoé");
    full.fromId = 4;
    Incoming bare;
    bare.id = 13;
    // An empty body, a 204, a non-object, or an object with no id or a null id means nothing
    // rings. A member of the wrong type, or an id with a fraction, is a ShapeError.
    const QList<Case> cases = {
        {"empty body", FixtureReply::json(200, ""), "ok", std::nullopt},
        {"204", FixtureReply::json(204, ""), "ok", std::nullopt},
        {"empty object", FixtureReply::json(200, "{}"), "ok", std::nullopt},
        {"list", FixtureReply::json(200, R"([{"id":12}])"), "ok", std::nullopt},
        {"text", FixtureReply::json(200, R"("appel")"), "ok", std::nullopt},
        {"number", FixtureReply::json(200, "12"), "ok", std::nullopt},
        {"null", FixtureReply::json(200, "null"), "ok", std::nullopt},
        {"null id", FixtureReply::json(200, R"({"id":null,"mode":"audio"})"), "ok", std::nullopt},
        {"no id, other members", FixtureReply::json(200, R"({"from":"Zoé"})"), "ok", std::nullopt},
        {"full record", FixtureReply::json(200, R"({"id":12,"mode":"audio","from":"Zoé","from_id":4})"), "ok", full},
        {"defaults", FixtureReply::json(200, R"({"id":13,"mode":null,"from":null})"), "ok", bare},
        {"id as text", FixtureReply::json(200, R"({"id":"12"})"), "ShapeError", std::nullopt},
        {"id with fraction", FixtureReply::json(200, R"({"id":12.5})"), "ShapeError", std::nullopt},
        {"from_id as text", FixtureReply::json(200, R"({"id":12,"from_id":"4"})"), "ShapeError", std::nullopt},
        {"mode as number", FixtureReply::json(200, R"({"id":12,"mode":1})"), "ShapeError", std::nullopt},
        {"refused", FixtureReply::json(401, R"({"message":"Non"})"), "ApiError 401", std::nullopt},
        {"not JSON", FixtureReply::json(200, "{"), "MalformedReplyError", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        server.on("GET", "/api/v1/calls/incoming", c.reply);
        // Left as nullopt when the call throws.
        std::optional<Incoming> incoming;
        EXPECT_EQ(failureOf([&] { incoming = blockOn(Api::incoming()); }), c.failure);
        EXPECT_EQ(incoming, c.incoming);
    }
}

TEST_F(LiveEndpointsTest, PingDeclineAndCancelSwallowEveryFailure)
{
    FixtureReply silent;
    silent.neverAnswer = true;
    // A reply that closes the connection without answering.
    FixtureReply hangUp;
    hangUp.hangUp = true;
    struct Endpoint {
        const char *label;
        QByteArray path;
        std::function<QCoro::Task<>()> run;
    };
    // The three operations that report no failure to their caller.
    const QList<Endpoint> endpoints = {
        {"ping", "/api/v1/presence/ping", [] { return Api::ping(); }},
        {"decline", "/api/v1/calls/5/decline", [] { return Api::decline(5); }},
        {"cancel", "/api/v1/calls/5/cancel", [] { return Api::cancel(5); }},
    };
    struct Failure {
        const char *label;
        std::optional<FixtureReply> reply; // none: nobody listens
    };
    // "404 unrouted" gives no reply here, so the fallback route below answers 404 with an empty
    // body. The unreachable case goes to a closed port.
    const QList<Failure> failures = {
        {"401", FixtureReply::json(401, R"({"message":"Jeton invalide"})")},
        {"404 unrouted", std::nullopt},
        {"500", FixtureReply::json(500, "")},
        {"not JSON", FixtureReply::json(200, "<html>")},
        {"undecodable", FixtureReply::json(200, "\xff\xfe")},
        {"hang-up", hangUp},
        {"time-out", silent},
        {"unreachable", std::nullopt},
    };
    for (const Endpoint &e : endpoints) {
        for (const Failure &f : failures) {
            SCOPED_TRACE(std::string(e.label) + ", " + f.label);
            // Matched by label, since unreachable and "404 unrouted" both lack a reply.
            const bool unreachable = std::string(f.label) == "unreachable";
            // Only silence gets the short 300ms limit.
            ApiConfig config = server.apiConfig(f.reply && f.reply->neverAnswer ? 300ms : Api::kTimeLimit);
            if (unreachable) config.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1").arg(closedPort()));
            Api::setConfig(config);
            server.clearRequests();
            // Every case has a route for the path; one without its own reply answers 404.
            server.on("POST", e.path, f.reply.value_or(FixtureReply::json(404, "")));
            // Each failure must end quietly.
            EXPECT_EQ(failureOf([&] { blockOn(e.run()); }), "ok");
            if (!unreachable) {
                // Qt sends a request again once when the connection closes before any
                // reply, so a hang-up may be seen twice.
                ASSERT_GE(server.requests().size(), 1);
                EXPECT_LE(server.requests().size(), f.reply && f.reply->hangUp ? 2 : 1);
                // Any repeated request goes to the same path.
                for (const RecordedRequest &r : server.requests()) EXPECT_EQ(r.path, e.path);
            }
        }
    }
}

TEST_F(LiveEndpointsTest, FailuresReachTheCallersOfTheOtherOperations)
{
    FixtureReply silent;
    silent.neverAnswer = true;
    struct Operation {
        const char *label;
        QByteArray method;
        QByteArray path;
        std::function<void()> run;
    };
    // Operations whose failures reach the caller.
    const QList<Operation> operations = {
        {"contacts", "GET", "/api/v1/contacts", [] { blockOn(Api::contacts()); }},
        {"messages", "GET", "/api/v1/messages/4", [] { blockOn(Api::messages(4)); }},
        {"send", "POST", "/api/v1/messages/4", [] { blockOn(Api::send(4, QStringLiteral("x"))); }},
        {"startCall", "POST", "/api/v1/calls", [] { blockOn(Api::startCall(4, QStringLiteral("audio"))); }},
        {"callStatus", "GET", "/api/v1/calls/4", [] { blockOn(Api::callStatus(4)); }},
        {"accept", "POST", "/api/v1/calls/4/accept", [] { blockOn(Api::accept(4)); }},
        {"incoming", "GET", "/api/v1/calls/incoming", [] { blockOn(Api::incoming()); }},
    };
    struct Failure {
        const char *label;
        FixtureReply reply;
        std::string failure;
    };
    // A refusal keeps its status, cut-off JSON is MalformedReplyError, and silence past the limit
    // is TimeoutError.
    const QList<Failure> failures = {
        {"refused", FixtureReply::json(403, R"({"message":"Interdit"})"), "ApiError 403"},
        {"not JSON", FixtureReply::json(200, "{\"a\":"), "MalformedReplyError"},
        {"time-out", silent, "TimeoutError"},
    };
    for (const Operation &op : operations) {
        for (const Failure &f : failures) {
            SCOPED_TRACE(std::string(op.label) + ", " + f.label);
            // Only silence gets the short limit.
            Api::setConfig(server.apiConfig(f.reply.neverAnswer ? 300ms : Api::kTimeLimit));
            // The operation's route is replaced for each failure.
            server.on(op.method, op.path, f.reply);
            EXPECT_EQ(failureOf(op.run), f.failure);
        }
    }
}

TEST_F(LiveEndpointsTest, OneBadElementFailsTheWholeReply)
{
    struct Case {
        const char *label;
        QByteArray method;
        QByteArray path;
        QByteArray reply;
        std::function<void()> run;
    };
    const auto contacts = [] { blockOn(Api::contacts()); };
    const auto messages = [] { blockOn(Api::messages(4)); };
    const auto send = [] { blockOn(Api::send(4, QStringLiteral("x"))); };
    const auto startCall = [] { blockOn(Api::startCall(4, QStringLiteral("audio"))); };
    // The rest of each reply is valid. A single bad element, or a list that is missing, null or of
    // the wrong type, still fails the whole call. 9223372036854775808 is 2^63, one past the
    // largest qint64.
    const QList<Case> cases = {
        {"last contact without id", "GET", "/api/v1/contacts", R"({"contacts":[{"id":1},{"id":2},{"name":"x"}]})", contacts},
        {"first contact's unread is text", "GET", "/api/v1/contacts", R"({"contacts":[{"id":1,"unread":"3"},{"id":2}]})",
         contacts},
        {"a contact that is not an object", "GET", "/api/v1/contacts", R"({"contacts":[{"id":1},2]})", contacts},
        {"a null contact", "GET", "/api/v1/contacts", R"({"contacts":[{"id":1},null]})", contacts},
        {"contacts is an object", "GET", "/api/v1/contacts", R"({"contacts":{"id":1}})", contacts},
        {"contacts missing", "GET", "/api/v1/contacts", R"({"contact":[]})", contacts},
        {"contacts null", "GET", "/api/v1/contacts", R"({"contacts":null})", contacts},
        {"contacts reply is a list", "GET", "/api/v1/contacts", R"([{"id":1}])", contacts},
        {"contacts empty body", "GET", "/api/v1/contacts", "", contacts},
        {"a message's ts has a fraction", "GET", "/api/v1/messages/4", R"({"messages":[{"id":1},{"id":2,"ts":1.5}]})",
         messages},
        {"a message's id is too large", "GET", "/api/v1/messages/4", R"({"messages":[{"id":9223372036854775808}]})",
         messages},
        {"messages missing", "GET", "/api/v1/messages/4", R"({})", messages},
        {"sent message missing", "POST", "/api/v1/messages/4", R"({"id":3})", send},
        {"sent message is a list", "POST", "/api/v1/messages/4", R"({"message":[{"id":3}]})", send},
        {"call without token", "POST", "/api/v1/calls", R"({"call_id":1,"room":"r","url":"u"})", startCall},
        {"call's other is text", "POST", "/api/v1/calls", R"({"call_id":1,"room":"r","url":"u","token":"t","other":"x"})",
         startCall},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        server.on(c.method, c.path, FixtureReply::json(200, c.reply));
        // Each case must fail as ShapeError rather than give a shorter list.
        EXPECT_EQ(failureOf(c.run), "ShapeError");
    }
}

TEST_F(LiveEndpointsTest, EmptyListsAreLists)
{
    // An empty list reads as an empty result, not as a failure.
    server.on("GET", "/api/v1/contacts", FixtureReply::json(200, R"({"contacts":[]})"));
    // The messages reply carries a stray contacts list with an invalid element, and reading
    // messages ignores it.
    server.on("GET", "/api/v1/messages/4", FixtureReply::json(200, R"({"messages":[],"contacts":[{"x":1}]})"));
    EXPECT_TRUE(blockOn(Api::contacts()).isEmpty());
    EXPECT_TRUE(blockOn(Api::messages(4)).isEmpty());
}

} // namespace
