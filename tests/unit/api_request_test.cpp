// The request routine and the account endpoints against the loopback HTTPS server:
// headers, bodies, status rules, error messages, reply decoding, redirects, the time
// limit, TLS and connections.
#include "data/api.h"
#include "data/store.h"
#include "support/clienttest.h"
#include "support/fixtureserver.h"
#include "support/testsupport.h"

#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <variant>

using namespace tavo;
using namespace tavo::test;
using namespace std::chrono_literals;

// Defined in Qt's namespace so that argument-dependent lookup finds it, and GoogleTest prints
// QString values as quoted text in failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// What a request ended with, so that tables can list every outcome side by side.
enum class Kind { Value, None, Api, Transport, Timeout, Malformed, Shape };

const char *name(Kind kind)
{
    switch (kind) {
    case Kind::Value: return "value";
    case Kind::None: return "none";
    case Kind::Api: return "ApiError";
    case Kind::Transport: return "TransportError";
    case Kind::Timeout: return "TimeoutError";
    case Kind::Malformed: return "MalformedReplyError";
    case Kind::Shape: return "ShapeError";
    }
    return "?";
}

// value is set only for Kind::Value, status and message only for Kind::Api, and detail for the
// failure kinds that carry one.
struct Outcome {
    Kind kind = Kind::None;
    std::optional<Json> value;
    std::int64_t status = 0;
    QString message;
    QString detail;
};

// Assertions stream an Outcome after a failed check, so a mismatch shows the kind together with
// its value, status and message, or its detail.
std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    os << name(o.kind);
    if (o.value) os << " " << o.value->dump();
    if (o.kind == Kind::Api) os << " " << o.status << " \"" << o.message.toStdString() << "\"";
    if (!o.detail.isEmpty()) os << " (" << o.detail.toStdString() << ")";
    return os;
}

// Each caught exception type maps to one Kind. Any other exception, such as blockOn's "did not
// finish in time" runtime_error, passes through and fails the test.
template <typename Fn>
Outcome outcomeOf(Fn &&run)
{
    Outcome o;
    try {
        o.value = run();
        // An empty optional from run means the request ended with no value, such as an empty 2xx
        // body.
        o.kind = o.value ? Kind::Value : Kind::None;
    } catch (const ApiError &e) {
        o.kind = Kind::Api;
        o.status = e.status;
        o.message = e.message;
    } catch (const TransportError &e) {
        o.kind = Kind::Transport;
        o.detail = e.detail();
    } catch (const TimeoutError &e) {
        o.kind = Kind::Timeout;
        o.detail = e.detail();
    } catch (const MalformedReplyError &e) {
        o.kind = Kind::Malformed;
        o.detail = e.detail();
    } catch (const ShapeError &e) {
        o.kind = Kind::Shape;
        o.detail = e.detail();
    }
    return o;
}

Outcome request(const QString &method, const QString &path, std::optional<Json> body = std::nullopt)
{
    // The path is relative to the configured base URL, so "/echo" reaches the server as
    // "/api/v1/echo".
    return outcomeOf([&] { return blockOn(Api::_req(method, path, std::move(body))); });
}

QByteArray apiPath(const QByteArray &path) { return "/api/v1" + path; }

// The headers the program sets itself, in the order they arrived.
QList<Header> ownHeaders(const RecordedRequest &r)
{
    QList<Header> own;
    for (const Header &h : r.headers) {
        const QByteArray n = h.first.toLower();
        if (n == "accept" || n == "authorization" || n == "content-type") own.append(h);
    }
    return own;
}

// The brackets make leading or trailing blanks in a value visible. Comparing the rendered strings
// prints both whole lists when they differ.
std::string show(const QList<Header> &headers)
{
    std::string s;
    for (const Header &h : headers) s += h.first.toStdString() + ": [" + h.second.toStdString() + "]\n";
    return s;
}

// Inherits ClientTest, so each test starts with a fresh fixture server, the request layer pointed
// at it, and an empty profile.
class ApiTest : public ClientTest {};

// --- Headers and bodies ------------------------------------------------------------

struct HeaderCase {
    // A token of nullopt clears the store, while an empty string stores an empty token. sentMethod
    // is both what the server must see and the method the route is registered under.
    const char *label;
    QString method;
    std::optional<QString> token;
    std::optional<Json> body;
    QByteArray sentMethod;
    QList<Header> expected;
    QByteArray expectedBody;
};

TEST_F(ApiTest, HeadersFollowMethodAndToken)
{
    // Keys out of alphabetical order and a non-ASCII character show that the body goes out byte
    // for byte: order kept, UTF-8 encoded.
    const Json body = Json::parse(R"({"b":1,"a":"é"})");
    // The cases show that only an exact "GET" is sent as GET, and every other method string, even
    // "get", goes out as a POST. A GET drops any body, and an empty token still yields "Bearer ".
    const QList<HeaderCase> cases = {
        {"GET without token", "GET", std::nullopt, std::nullopt, "GET", {{"Accept", "application/json"}}, ""},
        {"GET with token", "GET", "tok-1", std::nullopt, "GET",
         {{"Accept", "application/json"}, {"Authorization", "Bearer tok-1"}}, ""},
        {"GET with empty token", "GET", "", std::nullopt, "GET",
         {{"Accept", "application/json"}, {"Authorization", "Bearer "}}, ""},
        {"GET drops a body", "GET", std::nullopt, body, "GET", {{"Accept", "application/json"}}, ""},
        {"POST without body", "POST", std::nullopt, std::nullopt, "POST",
         {{"Accept", "application/json"}, {"Content-Type", "application/json"}}, ""},
        {"POST with body and token", "POST", "tok-2", body, "POST",
         {{"Accept", "application/json"}, {"Authorization", "Bearer tok-2"}, {"Content-Type", "application/json"}},
         R"({"b":1,"a":"é"})"},
        {"lower-case get is a POST", "get", std::nullopt, std::nullopt, "POST",
         {{"Accept", "application/json"}, {"Content-Type", "application/json"}}, ""},
        {"PUT is a POST", "PUT", "t", body, "POST",
         {{"Accept", "application/json"}, {"Authorization", "Bearer t"}, {"Content-Type", "application/json"}},
         R"({"b":1,"a":"é"})"},
        {"DELETE is a POST", "DELETE", std::nullopt, std::nullopt, "POST",
         {{"Accept", "application/json"}, {"Content-Type", "application/json"}}, ""},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.token) Store::setToken(*c.token);
        else Store::clear();
        server.clearRequests();
        // The route is registered only for the expected method, so a request sent with the wrong
        // method gets the fixture's 404 and fails the kind assertion.
        server.on(c.sentMethod, "/api/v1/echo", FixtureReply::json(200, "{}"));

        // Each case reuses the same route and clears the recorded requests first, so exactly one
        // request must show up.
        const Outcome o = request(c.method, QStringLiteral("/echo"), c.body);
        ASSERT_EQ(o.kind, Kind::Value) << o;
        ASSERT_EQ(server.requests().size(), 1);
        const RecordedRequest &r = server.requests().first();
        EXPECT_EQ(r.method, c.sentMethod);
        EXPECT_EQ(r.path, "/api/v1/echo");
        EXPECT_EQ(show(ownHeaders(r)), show(c.expected));
        EXPECT_EQ(r.body, c.expectedBody);
    }
}

TEST_F(ApiTest, LoginSendsMembersInOrderAndUntouched)
{
    server.on("POST", "/api/v1/login",
              FixtureReply::json(200, R"({"token":"t","user":{"id":1}})"));
    // Blanks around the e-mail and the password are sent untouched, and the members go out in the
    // order email, password, device.
    blockOn(Api::login(QStringLiteral(" a@b.fr "), QStringLiteral(" mot de passé ")));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().body,
              QByteArray(R"({"email":" a@b.fr ","password":" mot de passé ","device":"windows"})"));
}

// --- Status rules and error messages -------------------------------------------------

struct StatusCase {
    const char *label;
    FixtureReply reply;
    Kind kind;
    std::optional<Json> value;
    std::int64_t status;
    QString message;
};

// The reason text "Whatever" means the outcome can only follow the status number. The default
// Content-Type is JSON, and callers pass their own list to drop or change it.
FixtureReply withStatus(int status, QByteArray body, QList<Header> headers = {{"Content-Type", "application/json"}})
{
    FixtureReply r;
    r.status = status;
    r.reason = "Whatever";
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

TEST_F(ApiTest, StatusDecidesBetweenValueAndApiError)
{
    // The table's rule: a 2xx with JSON gives a value, including null; a 2xx with an empty body
    // gives none; a 2xx that does not parse as JSON is malformed. Any status from 300 to 599 is an
    // ApiError, with the body's message or "Erreur <status>".
    const QList<StatusCase> cases = {
        {"200 object", withStatus(200, R"({"b":1,"a":2})"), Kind::Value, Json::parse(R"({"b":1,"a":2})"), 0, {}},
        {"200 empty body", withStatus(200, ""), Kind::None, std::nullopt, 0, {}},
        {"204 empty body", withStatus(204, ""), Kind::None, std::nullopt, 0, {}},
        {"200 null is a value", withStatus(200, "null"), Kind::Value, Json(nullptr), 0, {}},
        {"200 text", withStatus(200, R"("ok")"), Kind::Value, Json("ok"), 0, {}},
        {"200 number", withStatus(200, "12"), Kind::Value, Json(12), 0, {}},
        {"299 list", withStatus(299, "[1,2]"), Kind::Value, Json::parse("[1,2]"), 0, {}},
        {"200 invalid JSON", withStatus(200, "{"), Kind::Malformed, std::nullopt, 0, {}},
        {"200 HTML page", withStatus(200, "<html></html>", {{"Content-Type", "text/html"}}), Kind::Malformed,
         std::nullopt, 0, {}},
        {"300 with a body", withStatus(300, R"({"message":"choisir"})"), Kind::Api, std::nullopt, 300, "choisir"},
        {"400 message", withStatus(400, R"({"message":"Requête invalide"})"), Kind::Api, std::nullopt, 400,
         "Requête invalide"},
        {"401 message", withStatus(401, R"({"message":"Non authentifié"})"), Kind::Api, std::nullopt, 401,
         "Non authentifié"},
        {"403 empty", withStatus(403, ""), Kind::Api, std::nullopt, 403, "Erreur 403"},
        {"404 empty", withStatus(404, ""), Kind::Api, std::nullopt, 404, "Erreur 404"},
        {"422 errors", withStatus(422, R"({"message":null,"errors":{"email":["Adresse inconnue"]}})"), Kind::Api,
         std::nullopt, 422, "Adresse inconnue"},
        {"500 plain text page", withStatus(500, "Internal Server Error", {{"Content-Type", "text/plain"}}), Kind::Api,
         std::nullopt, 500, "Erreur 500"},
        {"503 empty", withStatus(503, "", {}), Kind::Api, std::nullopt, 503, "Erreur 503"},
        {"599", withStatus(599, "{}"), Kind::Api, std::nullopt, 599, "Erreur 599"},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.label);
        server.on("GET", "/api/v1/status", c.reply);
        const Outcome o = request(QStringLiteral("GET"), QStringLiteral("/status"));
        ASSERT_EQ(o.kind, c.kind) << o;
        if (c.kind == Kind::Value) {
            // dump() is compared rather than the values so that member order counts too.
            EXPECT_EQ(o.value->dump(), c.value->dump()) << "member order and values";
        }
        if (c.kind == Kind::Api) {
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.message, c.message);
        }
    }
}

// A 1xx status line as the final reply: Qt hands it over as a status without body, so
// it must come out as a refusal of its own status, never as a success or a hang.
TEST_F(ApiTest, Status199IsAnApiError)
{
    server.on("GET", "/api/v1/status", withStatus(199, R"({"message":"informatif"})"));
    const Outcome o = request(QStringLiteral("GET"), QStringLiteral("/status"));
    ASSERT_EQ(o.kind, Kind::Api) << o;
    EXPECT_EQ(o.status, 199);
    // The outcome is printed for information only; just the kind and the status are asserted.
    std::cout << "[ note     ] a 199 reply ends as: " << o << "\n";
}

struct ErrCase {
    const char *label;
    QString body;
    std::int64_t status;
    QString expected;
};

// A plain TEST with no fixture, since _err only turns a body and a status into a message.
TEST(ApiErr, MessageFromErrorBody)
{
    // The rules these cases pin down: a present "message" wins, even an empty or numeric one. A
    // null or absent message falls to the first element of the first "errors" member in document
    // order, which is why "zeta" beats "alpha". Every other shape falls back to "Erreur <status>".
    const QList<ErrCase> cases = {
        {"message wins over errors", R"({"errors":{"email":["non"]},"message":"Mot de passe incorrect"})", 422,
         "Mot de passe incorrect"},
        {"numeric message", R"({"message":42})", 400, "42"},
        {"empty message text", R"({"message":""})", 400, ""},
        {"null message falls to first errors member, first element",
         R"({"message":null,"errors":{"password":["trop court","trop simple"],"email":["inconnue"]}})", 422,
         "trop court"},
        {"no message, errors", R"({"errors":{"zeta":["dernier par ordre alphabétique"],"alpha":["a"]}})", 422,
         "dernier par ordre alphabétique"},
        {"numeric first error", R"({"errors":{"code":[7]}})", 422, "7"},
        {"empty errors object", R"({"message":null,"errors":{}})", 422, "Erreur 422"},
        {"errors is a list", R"({"errors":["a","b"]})", 422, "Erreur 422"},
        {"first errors member is text", R"({"errors":{"email":"invalide","other":["x"]}})", 422, "Erreur 422"},
        {"first errors member is an empty list", R"({"errors":{"email":[],"other":["x"]}})", 422, "Erreur 422"},
        {"errors null", R"({"message":null,"errors":null})", 409, "Erreur 409"},
        {"no known member", R"({"error":"x"})", 400, "Erreur 400"},
        {"not JSON", "<h1>Bad Gateway</h1>", 502, "Erreur 502"},
        {"JSON list", R"(["message"])", 400, "Erreur 400"},
        {"JSON text", R"("message")", 400, "Erreur 400"},
        {"empty body", "", 503, "Erreur 503"},
        {"truncated JSON", R"({"message":"coupé)", 500, "Erreur 500"},
    };
    for (const ErrCase &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Api::_err(c.body, c.status), c.expected);
    }
}

// --- Reply decoding by charset ---------------------------------------------------------

struct CharsetCase {
    const char *label;
    std::optional<QByteArray> contentType;
    QByteArray text;        // placed inside {"v":"..."}
    int status;
    Kind kind;
    QString expected;       // the decoded "v" or the ApiError message
};

// The rules these cases pin down: plain application/json and any UTF-8 label decode as UTF-8. No
// Content-Type, other media types, unknown labels and UTF-16 decode as ISO-8859-1, so
// "caf\xc3\xa9" becomes the five characters "cafÃ©". Bad UTF-8, non-ASCII bytes under US-ASCII,
// and a Content-Type that does not parse all end as MalformedReplyError, even on an error status.
TEST_F(ApiTest, BodyIsDecodedStrictlyByCharset)
{
    const QList<CharsetCase> cases = {
        {"application/json is UTF-8", "application/json", "caf\xc3\xa9", 200, Kind::Value, "café"},
        {"no Content-Type is ISO-8859-1", std::nullopt, "caf\xc3\xa9", 200, Kind::Value, "cafÃ©"},
        {"other media type is ISO-8859-1", "text/plain", "caf\xc3\xa9", 200, Kind::Value, "cafÃ©"},
        {"charset=utf-8", "application/json; charset=utf-8", "caf\xc3\xa9", 200, Kind::Value, "café"},
        {"charset=UTF-8 on text/plain", "text/plain;charset=UTF-8", "caf\xc3\xa9", 200, Kind::Value, "café"},
        {"quoted charset", "application/json; charset=\"UTF-8\"", "caf\xc3\xa9", 200, Kind::Value, "café"},
        {"csUTF8", "application/json; charset=csUTF8", "caf\xc3\xa9", 200, Kind::Value, "café"},
        {"latin1", "application/json; charset=latin1", "caf\xe9", 200, Kind::Value, "café"},
        {"ISO-8859-1", "application/json; charset=ISO-8859-1", "caf\xe9", 200, Kind::Value, "café"},
        {"quoted ISO_8859-1:1987", "application/json; charset=\"ISO_8859-1:1987\"", "caf\xe9", 200, Kind::Value, "café"},
        {"csASCII", "application/json; charset=csASCII", "cafe", 200, Kind::Value, "cafe"},
        {"unknown charset is ISO-8859-1", "application/json; charset=windows-1252", "caf\xe9", 200, Kind::Value,
         "café"},
        {"UTF-16 is not read as UTF-16", "application/json; charset=utf-16", "caf\xc3\xa9", 200, Kind::Value,
         "cafÃ©"},
        {"Latin-1 error body", "text/plain; charset=iso-8859-1", "{\"message\":\"Acc\xe8s refus\xe9\"}", 403, Kind::Api,
         "Accès refusé"},
        {"invalid UTF-8", "application/json", "caf\xe9", 200, Kind::Malformed, {}},
        {"invalid UTF-8 in an error reply", "application/json", "caf\xe9", 422, Kind::Malformed, {}},
        {"overlong UTF-8", "application/json", "\xc0\xaf", 200, Kind::Malformed, {}},
        {"UTF-16 surrogate in UTF-8", "application/json", "\xed\xa0\x80", 200, Kind::Malformed, {}},
        {"truncated UTF-8 sequence", "application/json; charset=utf-8", "caf\xc3", 200, Kind::Malformed, {}},
        {"byte above 0x7F in US-ASCII", "application/json; charset=us-ascii", "caf\xe9", 200, Kind::Malformed, {}},
        {"byte above 0x7F in csASCII error", "text/plain; charset=csASCII", "\x80", 500, Kind::Malformed, {}},
        {"unparsable Content-Type", "application", "cafe", 200, Kind::Malformed, {}},
        {"Content-Type without subtype", "application/", "cafe", 200, Kind::Malformed, {}},
        {"Content-Type with a broken parameter", "application/json; charset", "cafe", 200, Kind::Malformed, {}},
        {"Content-Type with an open quote", "application/json; charset=\"utf-8", "cafe", 500, Kind::Malformed, {}},
    };
    for (const CharsetCase &c : cases) {
        SCOPED_TRACE(c.label);
        FixtureReply reply;
        reply.status = c.status;
        reply.reason = "Fixture";
        if (c.contentType) reply.headers = {{"Content-Type", *c.contentType}};
        // Only a 200 body is wrapped as {"v":"..."}. Other statuses send the text as the whole
        // body, so an error body can carry its own message.
        reply.body = c.status == 200 ? "{\"v\":\"" + c.text + "\"}" : c.text;
        server.on("GET", "/api/v1/text", reply);

        const Outcome o = request(QStringLiteral("GET"), QStringLiteral("/text"));
        ASSERT_EQ(o.kind, c.kind) << o;
        if (c.kind == Kind::Value) {
            EXPECT_EQ(fromStd(o.value->at("v").get<std::string>()), c.expected);
        }
        if (c.kind == Kind::Api) {
            EXPECT_EQ(o.message, c.expected);
        }
    }
}

// --- Redirects -------------------------------------------------------------------------

// /api/v1/hop0 -> hop1 -> ... -> hop<n> which answers 200.
void chain(FixtureServer &server, int hops, int status, const QByteArray &method = "GET")
{
    // Example: with hops 2, hop0 redirects to hop1, hop1 to hop2, and hop2 answers 200, which
    // makes three requests. The redirecting hops use the given method, while the last hop is
    // always registered for GET.
    for (int i = 0; i < hops; ++i)
        server.on(method, apiPath("/hop" + QByteArray::number(i)),
                  FixtureReply::redirect(status, apiPath("/hop" + QByteArray::number(i + 1))));
    server.on("GET", apiPath("/hop" + QByteArray::number(hops)), FixtureReply::json(200, R"({"end":true})"));
}

TEST_F(ApiTest, GetFollowsEveryRedirectStatus)
{
    // Each status re-registers the same chain, replacing the previous status's routes.
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.clearRequests();
        chain(server, 2, status);
        const Outcome o = request(QStringLiteral("GET"), QStringLiteral("/hop0"));
        ASSERT_EQ(o.kind, Kind::Value) << o;
        EXPECT_EQ(o.value->dump(), R"({"end":true})");
        ASSERT_EQ(server.requests().size(), 3);
        for (const RecordedRequest &r : server.requests()) EXPECT_EQ(r.method, "GET");
    }
}

TEST_F(ApiTest, RedirectChainIsLimitedToFive)
{
    struct Case {
        int hops;
        Kind kind;
    };
    // Five redirects are followed, giving six requests and a value. A sixth redirect ends as a
    // TransportError after the same six requests, std::min(6, 5) + 1.
    for (const Case c : {Case{5, Kind::Value}, Case{6, Kind::Transport}}) {
        SCOPED_TRACE(c.hops);
        server.clearRequests();
        chain(server, c.hops, 302);
        const Outcome o = request(QStringLiteral("GET"), QStringLiteral("/hop0"));
        EXPECT_EQ(o.kind, c.kind) << o;
        // The sixth redirect is not followed.
        EXPECT_EQ(server.requests().size(), std::min(c.hops, 5) + 1);
    }
}

TEST_F(ApiTest, RedirectLoopEndsAsTransportError)
{
    // The relative Location "loop" resolves back to /api/v1/loop itself. Six requests are the
    // first one plus five followed redirects before the limit stops it.
    server.on("GET", "/api/v1/loop", FixtureReply::redirect(307, "loop"));
    const Outcome o = request(QStringLiteral("GET"), QStringLiteral("/loop"));
    EXPECT_EQ(o.kind, Kind::Transport) << o;
    EXPECT_EQ(server.requests().size(), 6);
}

TEST_F(ApiTest, RelativeLocationIsResolvedAgainstTheRequest)
{
    // Against /api/v1/a/b, "../c?x=1" resolves to /api/v1/c?x=1. The fixture routes on the raw
    // path, query included, so that route matches only if the client resolved it exactly.
    server.on("GET", "/api/v1/a/b", FixtureReply::redirect(302, "../c?x=1"));
    server.on("GET", "/api/v1/c?x=1", FixtureReply::json(200, "1"));
    const Outcome o = request(QStringLiteral("GET"), QStringLiteral("/a/b"));
    ASSERT_EQ(o.kind, Kind::Value) << o;
    EXPECT_EQ(server.requests().last().path, "/api/v1/c?x=1");
}

TEST_F(ApiTest, PostFollowsOnly303AndThenGets)
{
    Store::setToken(QStringLiteral("tok"));
    chain(server, 1, 303, "POST");
    const Outcome o = request(QStringLiteral("POST"), QStringLiteral("/hop0"), Json::parse(R"({"a":1})"));
    // After a 303 the POST becomes a GET with no body and no Content-Type. The token still goes
    // along because the origin is unchanged.
    ASSERT_EQ(o.kind, Kind::Value) << o;
    ASSERT_EQ(server.requests().size(), 2);
    const RecordedRequest &follow = server.requests().at(1);
    EXPECT_EQ(follow.method, "GET");
    EXPECT_TRUE(follow.body.isEmpty());
    EXPECT_FALSE(follow.hasHeader("Content-Type"));
    EXPECT_EQ(follow.header("Authorization"), "Bearer tok");

    // These redirects are not followed after a POST. The redirect reply has no body, so the
    // ApiError message is the "Erreur <status>" fallback.
    for (const int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        server.clearRequests();
        chain(server, 1, status, "POST");
        const Outcome refused = request(QStringLiteral("POST"), QStringLiteral("/hop0"));
        ASSERT_EQ(refused.kind, Kind::Api) << refused;
        EXPECT_EQ(refused.status, status);
        EXPECT_EQ(refused.message, QStringLiteral("Erreur %1").arg(status));
        EXPECT_EQ(server.requests().size(), 1);
    }
}

TEST_F(ApiTest, OtherRedirectStatusesAreApiErrors)
{
    struct Case {
        const char *label;
        FixtureReply reply;
        std::int64_t status;
    };
    // The target route exists, so a followed redirect would show up as a second recorded request.
    const QList<Case> cases = {
        {"300", FixtureReply::redirect(300, "/api/v1/elsewhere"), 300},
        {"304", FixtureReply::redirect(304, "/api/v1/elsewhere"), 304},
        {"305", FixtureReply::redirect(305, "/api/v1/elsewhere"), 305},
        {"302 without Location", withStatus(302, "", {}), 302},
    };
    server.on("GET", "/api/v1/elsewhere", FixtureReply::json(200, "{}"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        server.clearRequests();
        server.on("GET", "/api/v1/r", c.reply);
        const Outcome o = request(QStringLiteral("GET"), QStringLiteral("/r"));
        ASSERT_EQ(o.kind, Kind::Api) << o;
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(server.requests().size(), 1);
    }
}

TEST_F(ApiTest, RedirectToPlainHttpIsRefused)
{
    // A plain listener on the same loopback, so a followed redirect would be seen.
    QTcpServer plain;
    ASSERT_TRUE(plain.listen(QHostAddress::LocalHost, 0));
    int plainConnections = 0;
    // Without a capture default by value, this lambda reads plainConnections by reference, and the
    // local outlives every spin below.
    QObject::connect(&plain, &QTcpServer::newConnection, [&] { ++plainConnections; });
    server.on("GET", "/api/v1/down",
              FixtureReply::redirect(302, "http://127.0.0.1:" + QByteArray::number(plain.serverPort()) + "/api/v1/x"));
    Store::setToken(QStringLiteral("secret"));
    const Outcome o = request(QStringLiteral("GET"), QStringLiteral("/down"));
    EXPECT_EQ(o.kind, Kind::Transport) << o;
    // The event loop runs briefly so that a late connection attempt to the plain listener would
    // still be counted.
    spin(50ms);
    EXPECT_EQ(plainConnections, 0);
}

TEST_F(ApiTest, TokenStaysWithTheBaseOrigin)
{
    Store::setToken(QStringLiteral("secret"));
    // "localhost" reaches the same server, but as another origin than the base URL's 127.0.0.1.
    // The certificate names both, so the hop itself succeeds.
    const QByteArray other = "https://localhost:" + QByteArray::number(server.port());
    server.on("GET", "/api/v1/same", FixtureReply::redirect(302, "/api/v1/next"));
    server.on("GET", "/api/v1/cross", FixtureReply::redirect(302, other + "/api/v1/next"));
    // Back from the other origin to the base: the token may go out again.
    server.on("GET", "/api/v1/away", FixtureReply::redirect(302, other + "/api/v1/back"));
    server.on("GET", "/api/v1/back", FixtureReply::redirect(302, server.baseUrl().toEncoded() + "/next"));
    server.on("GET", "/api/v1/next", FixtureReply::json(200, "{}"));

    struct Case {
        const char *label;
        QString path;
        QList<bool> withToken;  // per request received
    };
    // Each list gives, request by request, whether Authorization must be present: lost on leaving
    // the base origin, back on return.
    const QList<Case> cases = {
        {"same origin", "/same", {true, true}},
        {"other host name", "/cross", {true, false}},
        {"there and back", "/away", {true, false, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        server.clearRequests();
        const Outcome o = request(QStringLiteral("GET"), c.path);
        ASSERT_EQ(o.kind, Kind::Value) << o;
        ASSERT_EQ(server.requests().size(), c.withToken.size());
        for (qsizetype i = 0; i < c.withToken.size(); ++i) {
            const RecordedRequest &r = server.requests().at(i);
            EXPECT_EQ(r.hasHeader("Authorization"), c.withToken[i]) << "request " << i << " " << r.path.toStdString();
            if (c.withToken[i]) {
                EXPECT_EQ(r.header("Authorization"), "Bearer secret");
            }
            // Accept goes out on every hop, whatever the origin.
            EXPECT_EQ(r.header("Accept"), "application/json");
        }
    }
}

// --- Time limit ------------------------------------------------------------------------

TEST_F(ApiTest, WholeExchangeIsBoundByTheTimeLimit)
{
    // With a 300 ms limit, a 1500 ms delay is far outside it. slow-chain redirects to itself every
    // 200 ms, so the limit passes during the second hop, at 400 ms, long before the five-redirect
    // cap would end it.
    Api::setConfig(server.apiConfig(300ms));
    FixtureReply silent;
    silent.neverAnswer = true;
    FixtureReply late = FixtureReply::json(200, R"({"late":true})");
    late.delay = 1500ms;
    FixtureReply lateError = FixtureReply::json(500, R"({"message":"trop tard"})");
    lateError.delay = 1500ms;
    // Every hop well inside the limit, the chain as a whole not.
    FixtureReply slowHop = FixtureReply::redirect(302, "/api/v1/slow-chain");
    slowHop.delay = 200ms;
    server.on("GET", "/api/v1/silent", silent);
    server.on("GET", "/api/v1/late", late);
    server.on("POST", "/api/v1/late-error", lateError);
    server.on("GET", "/api/v1/slow-chain", slowHop);

    struct Case {
        const char *label;
        QString method;
        QString path;
    };
    const QList<Case> cases = {
        {"never answers", "GET", "/silent"},
        {"answers after the limit", "GET", "/late"},
        {"refuses after the limit", "POST", "/late-error"},
        {"redirect chain longer than the limit", "GET", "/slow-chain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int outcomes = 0;
        Outcome first;
        // Completions are counted instead of blocking on the task, so a second resolution caused
        // by the late reply would show up as outcomes == 2.
        auto run = [&]() -> QCoro::Task<> {
            try {
                co_await Api::_req(c.method, c.path);
                first.kind = Kind::Value;
            } catch (const TimeoutError &) {
                first.kind = Kind::Timeout;
            } catch (const ApiFailure &e) {
                first.kind = Kind::Transport;
                first.detail = e.detail();
            }
            ++outcomes;
        };
        // The coroutine starts at once and runs until its first suspension. The wait below drives
        // the rest.
        run();
        ASSERT_TRUE(waitUntil([&] { return outcomes > 0; }));
        EXPECT_EQ(first.kind, Kind::Timeout) << first;
        // The late reply arrives (or would) and changes nothing.
        spin(1500ms);
        // Exactly one outcome, and still the time-out, after the late reply had time to come.
        EXPECT_EQ(outcomes, 1);
        EXPECT_EQ(first.kind, Kind::Timeout);
    }
}

TEST_F(ApiTest, ConnectionRefusedIsTransportError)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    // The port is freed right after it is learned, so the request dials a loopback port where
    // nothing listens.
    probe.close();
    ApiConfig config = server.apiConfig();
    config.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1").arg(port));
    Api::setConfig(config);
    for (const QString &method : {QStringLiteral("GET"), QStringLiteral("POST")}) {
        SCOPED_TRACE(method.toStdString());
        const Outcome o = request(method, QStringLiteral("/me"));
        EXPECT_EQ(o.kind, Kind::Transport) << o;
    }
}

TEST_F(ApiTest, BrokenExchangesAreTransportErrors)
{
    FixtureReply hangUp;
    hangUp.hangUp = true;
    FixtureReply notHttp;
    notHttp.raw = "SSH-2.0-nothing-to-see\r\n\r\n";
    FixtureReply shortBody = FixtureReply::json(200, "{}");
    // raw overrides the JSON reply: it declares 50 body bytes, sends fewer, then the server
    // closes.
    shortBody.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"a\":";
    struct Case {
        const char *label;
        FixtureReply reply;
    };
    const QList<Case> cases = {
        {"closed without a reply", hangUp},
        {"not HTTP", notHttp},
        {"body cut short", shortBody},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        server.on("GET", "/api/v1/broken", c.reply);
        const Outcome o = request(QStringLiteral("GET"), QStringLiteral("/broken"));
        EXPECT_EQ(o.kind, Kind::Transport) << o;
    }
}

TEST_F(ApiTest, UntrustedCertificateIsTransportError)
{
    ApiConfig config = server.apiConfig();
    // Without the test CA the server certificate cannot be verified, so the handshake fails before
    // any request bytes are sent.
    config.extraCaCertificates.clear();
    Api::setConfig(config);
    server.on("GET", "/api/v1/me", FixtureReply::json(200, R"({"user":{"id":1}})"));
    Store::setToken(QStringLiteral("secret"));
    const Outcome o = request(QStringLiteral("GET"), QStringLiteral("/me"));
    EXPECT_EQ(o.kind, Kind::Transport) << o;
    EXPECT_TRUE(server.requests().isEmpty()) << "nothing, and no token, went over an unverified connection";
}

TEST_F(ApiTest, EveryRequestHasItsOwnConnection)
{
    server.on("GET", "/api/v1/ping", FixtureReply::json(200, "{}"));
    server.on("POST", "/api/v1/ping", FixtureReply::json(200, "{}"));
    const int before = server.connectionCount();
    for (int i = 0; i < 3; ++i) {
        // connectionCount grows by exactly one per request, so no connection is reused between
        // sequential requests.
        ASSERT_EQ(request(i % 2 ? QStringLiteral("POST") : QStringLiteral("GET"), QStringLiteral("/ping")).kind,
                  Kind::Value);
        EXPECT_EQ(server.connectionCount(), before + i + 1);
    }

    // Requests in flight together do not share either.
    FixtureReply slow = FixtureReply::json(200, "{}");
    // The 200 ms delay keeps all three requests in flight at once; three new connections are still
    // expected.
    slow.delay = 200ms;
    server.on("GET", "/api/v1/slow", slow);
    int finished = 0;
    auto one = [&]() -> QCoro::Task<> {
        co_await Api::_req(QStringLiteral("GET"), QStringLiteral("/slow"));
        ++finished;
    };
    const int start = server.connectionCount();
    one();
    one();
    one();
    ASSERT_TRUE(waitUntil([&] { return finished == 3; }));
    EXPECT_EQ(server.connectionCount(), start + 3);
}

// --- Account endpoints -----------------------------------------------------------------

TEST_F(ApiTest, LoginStoresTheTokenBeforeReadingTheUser)
{
    struct Case {
        const char *label;
        QByteArray reply;
        Kind kind;
        std::optional<QString> token;
    };
    // The cases show that a string token is stored even when the user part then fails with
    // ShapeError, while a missing or non-string token, or a body that is not an object, stores
    // none.
    const QList<Case> cases = {
        {"complete", R"({"token":"t-ok","user":{"id":7,"name":"Ana"}})", Kind::Value, "t-ok"},
        {"user missing", R"({"token":"t-nouser"})", Kind::Shape, "t-nouser"},
        {"user null", R"({"token":"t-null","user":null})", Kind::Shape, "t-null"},
        {"user malformed", R"({"token":"t-bad","user":{"id":"7"}})", Kind::Shape, "t-bad"},
        {"empty token is still a token", R"({"token":"","user":{"id":1}})", Kind::Value, ""},
        {"token a number", R"({"token":5,"user":{"id":7}})", Kind::Shape, std::nullopt},
        {"token missing", R"({"user":{"id":7}})", Kind::Shape, std::nullopt},
        {"not an object", R"([{"token":"t"}])", Kind::Shape, std::nullopt},
        {"empty body", "", Kind::Shape, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The store is cleared per case, so a token left from an earlier case cannot pass for this
        // one.
        Store::clear();
        server.on("POST", "/api/v1/login", withStatus(200, c.reply));
        const Outcome o = outcomeOf([&]() -> std::optional<Json> {
            const Me me = blockOn(Api::login(QStringLiteral("a@b.fr"), QStringLiteral("pw")));
            // Success returns the user's id, so a finished login counts as Kind::Value.
            return Json(me.id);
        });
        EXPECT_EQ(o.kind, c.kind) << o;
        EXPECT_EQ(Store::token(), c.token);
    }
}

TEST_F(ApiTest, LoginRefusedKeepsNoToken)
{
    // The refused reply carries a "token" member, which must not be stored.
    server.on("POST", "/api/v1/login", withStatus(422, R"({"message":"Identifiants invalides","token":"x"})"));
    const Outcome o = outcomeOf([&]() -> std::optional<Json> {
        blockOn(Api::login(QStringLiteral("a@b.fr"), QStringLiteral("pw")));
        return Json();
    });
    ASSERT_EQ(o.kind, Kind::Api) << o;
    EXPECT_EQ(o.status, 422);
    EXPECT_EQ(o.message, "Identifiants invalides");
    EXPECT_EQ(Store::token(), std::nullopt);
}

TEST_F(ApiTest, MeReadsTheUserObject)
{
    struct Case {
        const char *label;
        FixtureReply reply;
        Kind kind;
    };
    // Only an object whose "user" member is a user object gives a value. Empty, 204, null, missing
    // or list bodies are ShapeError, and a refusal stays an ApiError.
    const QList<Case> cases = {
        {"user", withStatus(200, R"({"user":{"id":3,"name":"Léa"}})"), Kind::Value},
        {"empty 2xx body", withStatus(200, ""), Kind::Shape},
        {"204", withStatus(204, "", {}), Kind::Shape},
        {"null", withStatus(200, "null"), Kind::Shape},
        {"user missing", withStatus(200, "{}"), Kind::Shape},
        {"user a list", withStatus(200, R"({"user":[]})"), Kind::Shape},
        {"refused", withStatus(401, R"({"message":"Session expirée"})"), Kind::Api},
    };
    Store::setToken(QStringLiteral("t"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        server.on("GET", "/api/v1/me", c.reply);
        const Outcome o = outcomeOf([&]() -> std::optional<Json> {
            const Me me = blockOn(Api::me());
            return Json(me.id);
        });
        EXPECT_EQ(o.kind, c.kind) << o;
    }
}

TEST_F(ApiTest, LogoutAlwaysClearsTheToken)
{
    FixtureReply silent;
    silent.neverAnswer = true;
    struct Case {
        const char *label;
        std::optional<FixtureReply> reply;  // none: server down
    };
    const QList<Case> cases = {
        {"accepted", withStatus(204, "", {})},
        {"refused", withStatus(500, R"({"message":"panne"})")},
        {"malformed", withStatus(200, "{")},
        {"time-out", silent},
        {"server down", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A server per case gives each case a fresh request list and its own route.
        FixtureServer local;
        ASSERT_TRUE(local.start());
        // Only the silent case gets the short 500 ms limit, so that it ends quickly.
        ApiConfig config = local.apiConfig(c.reply && c.reply->neverAnswer ? 500ms : Api::kTimeLimit);
        if (c.reply) local.on("POST", "/api/v1/logout", *c.reply);
        else config.baseUrl = QUrl(QStringLiteral("https://127.0.0.1:1/api/v1"));
        Api::setConfig(config);
        Store::setToken(QStringLiteral("to-clear"));

        // blockOn rethrows, so this line also shows that logout returns normally in every case,
        // time-out and unreachable server included.
        blockOn(Api::logout());
        EXPECT_FALSE(Store::loggedIn());
        EXPECT_EQ(Store::token(), std::nullopt);
        if (c.reply) {
            ASSERT_EQ(local.requests().size(), 1);
            // The request carried the token being cleared, so the token is still sent before it is
            // dropped.
            EXPECT_EQ(local.requests().first().header("Authorization"), "Bearer to-clear");
        }
    }
}

} // namespace
