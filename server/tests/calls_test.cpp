// Calls: the state machine, who may do what, busy callees, system lines, LiveKit tokens
// and per-call keys.
#include "harness.h"

#include "crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

using namespace tavo::server::test;

namespace {

// Decodes URL-safe base64 without padding. On failure it returns a fixed marker string, so a
// comparison fails with a visible value instead of throwing.
std::string fromBase64url(const std::string &text)
{
    // Decoded data is never longer than its text, so text.size() bytes are enough; the string is
    // cut to the real length once decoding succeeds.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.c_str(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return "<not base64url>";
    out.resize(length);
    return out;
}

// Three accounts are signed in at once. StartingACallIsValidated relies on Ana and Ben getting ids
// 1 and 2, in that order.
class Calls : public ::testing::Test {
protected:
    TestServer server;
    std::int64_t ana = server.addUser("ana@example.test", "Ana Lopez");
    std::int64_t ben = server.addUser("ben@example.test", "Ben Morel");
    std::int64_t cleo = server.addUser("cleo@example.test", "Cléo Roy");
    std::string anaToken = server.login("ana@example.test");
    std::string benToken = server.login("ben@example.test");
    std::string cleoToken = server.login("cleo@example.test");

    // Ana rings Ben; returns the call id.
    std::int64_t ring(const std::string &mode = "video")
    {
        // Returns -1 when the reply has no call_id, so a failed ring shows up in the later checks
        // instead of aborting the test.
        HttpReply reply = server.post("/calls", anaToken, json{{"callee_id", ben}, {"mode", mode}});
        EXPECT_EQ(reply.status, 201) << reply.body;
        return reply.doc.value("call_id", std::int64_t{-1});
    }
    std::string status(std::int64_t id, const std::string &token)
    {
        HttpReply reply = server.get("/calls/" + std::to_string(id), token);
        EXPECT_EQ(reply.status, 200) << reply.body;
        // "?" is returned for a reply that has no status member.
        return reply.doc.value("status", "?");
    }
    HttpReply act(std::int64_t id, const std::string &action, const std::string &token)
    {
        // Actions are posted with no body.
        return server.post("/calls/" + std::to_string(id) + "/" + action, token);
    }
    json conversation(const std::string &token, std::int64_t with)
    {
        // Returns the messages of the conversation with user `with`, as seen by the owner of the
        // token.
        return server.get("/messages/" + std::to_string(with), token).doc["messages"];
    }
};

void expectCallJoinShape(json join)
{
    ASSERT_TRUE(join.is_object());
    EXPECT_TRUE(join["call_id"].is_number_integer());
    EXPECT_TRUE(join["room"].is_string());
    EXPECT_TRUE(join["mode"].is_string());
    EXPECT_TRUE(join["is_caller"].is_boolean());
    EXPECT_TRUE(join["url"].is_string());
    EXPECT_TRUE(join["token"].is_string());
    // The key is a string when end-to-end encryption is on and null when it is off.
    EXPECT_TRUE(join["e2ee_key"].is_string() || join["e2ee_key"].is_null());
    ASSERT_TRUE(join["other"].is_object());
    EXPECT_TRUE(join["other"]["name"].is_string());
    EXPECT_TRUE(join["other"]["initials"].is_string());
}

// Checks the signature with the secret and returns the claims.
json verifiedClaims(const std::string &jwt)
{
    // A JWT has the form header.payload.signature, and the two dots split it into its three
    // base64url parts.
    const auto firstDot = jwt.find('.');
    const auto secondDot = jwt.find('.', firstDot + 1);
    EXPECT_NE(secondDot, std::string::npos) << jwt;
    if (secondDot == std::string::npos) return {};
    const std::string signedPart = jwt.substr(0, secondDot);
    // The signature must equal HMAC-SHA256, keyed with the LiveKit secret, over header.payload,
    // which is the text before the second dot.
    EXPECT_EQ(fromBase64url(jwt.substr(secondDot + 1)), tavo::server::hmacSha256(kLivekitSecret, signedPart));
    // The header must be exactly alg HS256 and typ JWT, with no other members.
    EXPECT_EQ(json::parse(fromBase64url(jwt.substr(0, firstDot))), json({{"alg", "HS256"}, {"typ", "JWT"}}));
    // Parsing without exceptions returns a discarded value for a malformed payload, so the claim
    // checks fail instead of the test aborting.
    return json::parse(fromBase64url(jwt.substr(firstDot + 1, secondDot - firstDot - 1)), nullptr, false);
}

TEST_F(Calls, ACallRingsAtTheCalleeAndBothSidesJoinTheSameRoom)
{
    // While nothing rings, /calls/incoming answers with an empty body rather than JSON.
    EXPECT_EQ(server.get("/calls/incoming", benToken).body, "");
    HttpReply placed = server.post("/calls", anaToken, json{{"callee_id", ben}, {"mode", "audio"}});
    ASSERT_EQ(placed.status, 201) << placed.body;
    expectCallJoinShape(placed.doc);
    json caller = placed.doc;
    EXPECT_EQ(caller["is_caller"], true);
    EXPECT_EQ(caller["mode"], "audio");
    EXPECT_EQ(caller["url"], kLivekitUrl);
    EXPECT_EQ(caller["other"], json({{"name", "Ben Morel"}, {"initials", "BM"}}));
    const std::int64_t id = caller["call_id"];

    HttpReply incoming = server.get("/calls/incoming", benToken);
    ASSERT_EQ(incoming.status, 200);
    // The callee sees the call id, the mode, and the caller's name and id.
    EXPECT_EQ(incoming.doc, json({{"id", id}, {"mode", "audio"}, {"from", "Ana Lopez"}, {"from_id", ana}}));
    // Nothing rings for the caller or a bystander.
    EXPECT_EQ(server.get("/calls/incoming", anaToken).body, "");
    EXPECT_EQ(server.get("/calls/incoming", cleoToken).body, "");
    EXPECT_EQ(status(id, anaToken), "ringing");

    HttpReply accepted = act(id, "accept", benToken);
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    expectCallJoinShape(accepted.doc);
    json callee = accepted.doc;
    EXPECT_EQ(callee["call_id"], id);
    EXPECT_EQ(callee["is_caller"], false);
    // Both sides get the same room and the same key, but distinct LiveKit tokens.
    EXPECT_EQ(callee["room"], caller["room"]);
    EXPECT_EQ(callee["e2ee_key"], caller["e2ee_key"]);
    EXPECT_EQ(callee["other"], json({{"name", "Ana Lopez"}, {"initials", "AL"}}));
    EXPECT_NE(callee["token"], caller["token"]);
    EXPECT_EQ(status(id, anaToken), "accepted");
    EXPECT_EQ(status(id, benToken), "accepted");
    // Once the call is accepted, it no longer rings for Ben.
    EXPECT_EQ(server.get("/calls/incoming", benToken).body, "");
}

TEST_F(Calls, EachParticipantGetsASignedLiveKitTokenForTheCallsRoom)
{
    HttpReply placed = server.post("/calls", anaToken, json{{"callee_id", ben}, {"mode", "video"}});
    // The test clock is read right after placing the call. So the caller's nbf is this second, and
    // exp lies livekitTokenSeconds later, which is 6 × 3600 = 21600 by default.
    const std::int64_t seconds = server.now() / 1000;
    const json callerClaims = verifiedClaims(placed.doc["token"]);
    EXPECT_EQ(callerClaims["iss"], kLivekitKey);
    EXPECT_EQ(callerClaims["sub"], "user-" + std::to_string(ana));
    EXPECT_EQ(callerClaims["name"], "Ana Lopez");
    EXPECT_EQ(callerClaims["nbf"], seconds);
    EXPECT_EQ(callerClaims["exp"], seconds + server.settings().livekitTokenSeconds);
    // Each participant may join, publish and subscribe only in the room of this call.
    EXPECT_EQ(callerClaims["video"], json({{"room", placed.doc["room"]},
                                           {"roomJoin", true},
                                           {"canPublish", true},
                                           {"canSubscribe", true}}));

    // Five seconds pass before Ben accepts, so his token's nbf is five seconds later than Ana's.
    server.advance(5000);
    HttpReply accepted = act(placed.doc["call_id"], "accept", benToken);
    const json calleeClaims = verifiedClaims(accepted.doc["token"]);
    EXPECT_EQ(calleeClaims["sub"], "user-" + std::to_string(ben));
    EXPECT_EQ(calleeClaims["name"], "Ben Morel");
    EXPECT_EQ(calleeClaims["video"]["room"], placed.doc["room"]);
    EXPECT_EQ(calleeClaims["nbf"], seconds + 5);

    // A token signed with another secret does not verify.
    const std::string jwt = placed.doc["token"];
    const std::string signedPart = jwt.substr(0, jwt.rfind('.'));
    // A signature made with a different secret must not match, which shows the check above depends
    // on the secret.
    EXPECT_NE(fromBase64url(jwt.substr(jwt.rfind('.') + 1)), tavo::server::hmacSha256("another-secret", signedPart));
}

TEST_F(Calls, EveryCallHasItsOwnRoomAndKey)
{
    // Declining the first call frees both users, so a second call can be placed.
    HttpReply first = server.post("/calls", anaToken, json{{"callee_id", ben}, {"mode", "video"}});
    act(first.doc["call_id"], "decline", benToken);
    HttpReply second = server.post("/calls", anaToken, json{{"callee_id", ben}, {"mode", "video"}});
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_NE(first.doc["room"], second.doc["room"]);
    EXPECT_NE(first.doc["e2ee_key"], second.doc["e2ee_key"]);
    // 32 random bytes in standard base64.
    std::string key = second.doc["e2ee_key"];
    // 32 bytes in standard base64 take 44 characters: 43 that carry data and one '=' of padding.
    EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9+/]{43}="))) << key;
    // An ended call no longer keeps its key.
    EXPECT_EQ(queryOne(server.databaseFile(),
                       "SELECT COUNT(*) FROM calls WHERE e2ee_key IS NOT NULL AND id = " +
                           std::to_string(first.doc["call_id"].get<std::int64_t>())),
              "0");
}

TEST(CallsWithoutEncryption, TheKeyIsNull)
{
    // With e2ee turned off in the settings, both the caller's key and the callee's key are null.
    TestServer server([](tavo::server::Settings &s) { s.e2ee = false; });
    server.addUser("a@example.test", "A");
    const std::int64_t b = server.addUser("b@example.test", "B");
    const std::string a = server.login("a@example.test");
    HttpReply placed = server.post("/calls", a, json{{"callee_id", b}, {"mode", "video"}});
    ASSERT_EQ(placed.status, 201) << placed.body;
    EXPECT_TRUE(placed.doc["e2ee_key"].is_null());
    HttpReply accepted =
        server.post("/calls/" + std::to_string(placed.doc["call_id"].get<std::int64_t>()) + "/accept",
                    server.login("b@example.test"));
    EXPECT_TRUE(accepted.doc["e2ee_key"].is_null());
}

// From a ringing call: who does what, what it answers, where the call ends up.
TEST_F(Calls, OnlyTheCalleeAnswersAndOnlyTheCallerCancels)
{
    // Each row starts from a fresh call from Ana ringing Ben. Only the callee may answer and only
    // the caller may cancel, so the wrong party gets 403. An outsider gets 404, as if the call did
    // not exist, and every refused action leaves the call ringing.
    const struct {
        const char *action;
        const char *who;
        int httpStatus;
        const char *callStatus;
    } cases[] = {
        {"accept", "ben", 200, "accepted"},    {"decline", "ben", 200, "declined"},
        {"cancel", "ana", 200, "cancelled"},   {"accept", "ana", 403, "ringing"},
        {"decline", "ana", 403, "ringing"},    {"cancel", "ben", 403, "ringing"},
        {"accept", "cleo", 404, "ringing"},    {"decline", "cleo", 404, "ringing"},
        {"cancel", "cleo", 404, "ringing"},
    };
    for (const auto &c : cases) {
        const std::int64_t id = ring();
        const std::string who = c.who;
        // Picks the token by name; anyone other than ana or ben is Cléo.
        const std::string &token = who == "ana" ? anaToken : who == "ben" ? benToken : cleoToken;
        HttpReply reply = act(id, c.action, token);
        EXPECT_EQ(reply.status, c.httpStatus) << c.action << " by " << who << ": " << reply.body;
        // Refusals must carry a message; a 200 reply is not checked for one.
        EXPECT_TRUE(reply.doc["message"].is_string() || reply.status == 200) << reply.body;
        EXPECT_EQ(status(id, anaToken), c.callStatus) << c.action << " by " << who;
        // Leave nothing ringing for the next case.
        if (std::string(c.callStatus) == "ringing") act(id, "cancel", anaToken);
        // An accepted call keeps Ana and Ben busy while it is being asked about. Advancing 60 s,
        // past the default idle limit of 20 s, ends it, so the next ring() gets 201 and not 409.
        if (std::string(c.callStatus) == "accepted") server.advance(60'000);
    }
}

TEST_F(Calls, AnEndedCallCannotBeAnsweredOrWithdrawnAgain)
{
    // These are the three ways a ringing call can end: accepted, declined and cancelled.
    const struct {
        const char *end;
        const char *by;
    } ends[] = {{"accept", "ben"}, {"decline", "ben"}, {"cancel", "ana"}};
    for (const auto &e : ends) {
        const std::int64_t id = ring();
        ASSERT_EQ(act(id, e.end, std::string(e.by) == "ben" ? benToken : anaToken).status, 200);
        for (const auto &[action, token] : {std::pair{"accept", benToken}, std::pair{"decline", benToken},
                                            std::pair{"cancel", anaToken}}) {
            HttpReply again = act(id, action, token);
            // After any of these ends, accept, decline and cancel all get 409 with the same
            // message, even when the call had been accepted.
            EXPECT_EQ(again.status, 409) << e.end << " then " << action;
            EXPECT_EQ(again.doc["message"], "Cet appel n'est plus en attente.");
        }
        // Lets an accepted call go idle, so Ben is free for the next ring().
        server.advance(60'000);
    }
}

TEST_F(Calls, AnUnansweredCallIsMissedAfterTheTimeOutWithALineInTheConversation)
{
    const std::int64_t id = ring();
    // With the default 30-second timeout this is 29999 ms, one millisecond short, so the call
    // still rings. The next millisecond makes it missed for both sides.
    server.advance(std::int64_t{server.settings().callTimeoutSeconds} * 1000 - 1);
    EXPECT_EQ(status(id, anaToken), "ringing");
    server.advance(1);
    EXPECT_EQ(server.get("/calls/incoming", benToken).body, "");
    EXPECT_EQ(status(id, anaToken), "missed");
    EXPECT_EQ(status(id, benToken), "missed");
    EXPECT_EQ(act(id, "accept", benToken).status, 409);

    // Ben sees an unread missed-call line from Ana.
    HttpReply contacts = server.get("/contacts", benToken);
    for (json c : contacts.doc["contacts"])
        if (c["id"] == ana) {
            // Ben has exactly one unread line from Ana.
            EXPECT_EQ(c["unread"], 1);
        }
    const json lines = conversation(benToken, ana);
    ASSERT_EQ(lines.size(), 1u);
    // The missed-call line is the only line. It counts as Ana's line, so it is "mine" for her and
    // not for Ben.
    EXPECT_EQ(lines[0]["type"], "call_missed");
    EXPECT_EQ(lines[0]["body"], "Appel manqué");
    EXPECT_EQ(lines[0]["mine"], false);
    EXPECT_EQ(conversation(anaToken, ben)[0]["mine"], true);
}

TEST_F(Calls, ADeclinedCallLeavesALineButNothingUnread)
{
    const std::int64_t id = ring();
    ASSERT_EQ(act(id, "decline", benToken).status, 200);
    const json lines = conversation(anaToken, ben);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["type"], "call_declined");
    EXPECT_EQ(lines[0]["body"], "Appel refusé");
    // Ben sees the two other users as contacts, and a declined call leaves neither of them with
    // anything unread.
    const json contacts = server.get("/contacts", benToken).doc["contacts"];
    ASSERT_EQ(contacts.size(), 2u);
    for (json c : contacts) EXPECT_EQ(c["unread"], 0);
    // A cancelled call leaves no line.
    act(ring(), "cancel", anaToken);
    EXPECT_EQ(conversation(anaToken, ben).size(), 1u);
}

TEST_F(Calls, ABusyCalleeRefusesANewCall)
{
    const std::int64_t id = ring();
    // While Ana rings Ben, Cléo's call to Ben is refused with 409, and the message names Ben.
    HttpReply busy = server.post("/calls", cleoToken, json{{"callee_id", ben}, {"mode", "audio"}});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.doc["message"], "Ben Morel est déjà en communication. Réessayez plus tard.");
    // The caller of a ringing call is busy too.
    EXPECT_EQ(server.post("/calls", cleoToken, json{{"callee_id", ana}, {"mode", "audio"}}).status, 409);

    // Once accepted, the call still keeps Ben busy.
    ASSERT_EQ(act(id, "accept", benToken).status, 200);
    EXPECT_EQ(server.post("/calls", cleoToken, json{{"callee_id", ben}, {"mode", "audio"}}).status, 409);
    // While both keep asking about their call, it goes on.
    for (int i = 0; i < 20; ++i) {
        // The loop lets 20 × 2.5 s = 50 s pass, longer than the default 20-second idle limit. The
        // call stays alive because one side or the other asks about it every 2.5 s.
        server.advance(2500);
        status(id, i % 2 ? anaToken : benToken);
    }
    EXPECT_EQ(server.post("/calls", cleoToken, json{{"callee_id", ben}, {"mode", "audio"}}).status, 409);
    // Once nobody asks any more, the call is over and Ben can be called.
    server.advance(std::int64_t{server.settings().callIdleSeconds} * 1000 + 1);
    // Ben becomes free only after more than callIdleSeconds pass with no request about the call.
    EXPECT_EQ(server.post("/calls", cleoToken, json{{"callee_id", ben}, {"mode", "audio"}}).status, 201);
}

TEST_F(Calls, PlacingACallEndsTheCallersPreviousOne)
{
    // Ana's new call to Cléo ends her accepted call with Ben, and it must itself succeed.
    const std::int64_t first = ring();
    ASSERT_EQ(act(first, "accept", benToken).status, 200);
    // Ana hung up and calls Cléo at once: her call with Ben is over, Ben is free.
    HttpReply second = server.post("/calls", anaToken, json{{"callee_id", cleo}, {"mode", "audio"}});
    ASSERT_EQ(second.status, 201) << second.body;
    // A caller who rings somebody else withdraws the call still ringing.
    HttpReply third = server.post("/calls", anaToken, json{{"callee_id", ben}, {"mode", "audio"}});
    // Ringing Ben again succeeds because the first call has ended, and it withdraws the call to
    // Cléo that was still ringing.
    ASSERT_EQ(third.status, 201) << third.body;
    EXPECT_EQ(status(second.doc["call_id"], anaToken), "cancelled");
    // Cléo no longer sees the withdrawn call.
    EXPECT_EQ(server.get("/calls/incoming", cleoToken).body, "");
}

TEST_F(Calls, StartingACallIsValidated)
{
    // callee_id must be a JSON integer for a user other than the caller: a string, float, null or
    // boolean, or the caller's own id, gives 422 naming the field. An integer with no such user
    // gives 404, even 2^64 − 1, which does not fit a signed 64-bit id. A body that is not a JSON
    // object gives 400.
    const struct {
        std::string body;
        int status;
        const char *field;
    } cases[] = {
        {R"({"mode": "audio"})", 422, "callee_id"},
        {R"({"callee_id": "2", "mode": "audio"})", 422, "callee_id"},
        {R"({"callee_id": 2.5, "mode": "audio"})", 422, "callee_id"},
        {R"({"callee_id": null, "mode": "audio"})", 422, "callee_id"},
        {R"({"callee_id": true})", 422, "callee_id"},
        {R"({"callee_id": 2, "mode": "screen"})", 422, "mode"},
        {R"({"callee_id": 2, "mode": 1})", 422, "mode"},
        {R"({"callee_id": 1, "mode": "audio"})", 422, "callee_id"}, // Ana herself
        {R"({"callee_id": 999, "mode": "audio"})", 404, nullptr},
        {R"({"callee_id": -4, "mode": "audio"})", 404, nullptr},
        {R"({"callee_id": 18446744073709551615, "mode": "audio"})", 404, nullptr},
        {R"([2, "audio"])", 400, nullptr},
        {R"({"callee_id": 2,)", 400, nullptr},
        {"", 400, nullptr},
    };
    // The bodies above hard-code 1 for Ana and 2 for Ben.
    ASSERT_EQ(ana, 1);
    ASSERT_EQ(ben, 2);
    for (const auto &c : cases) {
        HttpReply reply = server.post("/calls", anaToken, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_TRUE(reply.doc["message"].is_string()) << c.body << " -> " << reply.body;
        if (c.field) {
            // The field's first error message is also the top-level message.
            ASSERT_TRUE(reply.doc["errors"][c.field].is_array()) << reply.body;
            EXPECT_EQ(reply.doc["errors"][c.field][0], reply.doc["message"]);
        }
    }
    // None of the refused requests created a call row.
    EXPECT_EQ(queryOne(server.databaseFile(), "SELECT COUNT(*) FROM calls"), "0");
    // Without a mode, a video call.
    EXPECT_EQ(server.post("/calls", anaToken, json{{"callee_id", ben}}).doc["mode"], "video");
}

TEST_F(Calls, SomebodyElsesCallIsNotFound)
{
    // Cléo is neither party, so her request for the existing call and her request for an unknown
    // id both answer 404 with the same message.
    const std::int64_t id = ring();
    for (const std::string &path : std::vector<std::string>{"/calls/" + std::to_string(id), "/calls/9999"}) {
        HttpReply reply = server.get(path, cleoToken);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.doc["message"], "Appel introuvable.");
    }
    // Accepting an unknown id answers 404 as well.
    EXPECT_EQ(act(9999, "accept", benToken).status, 404);
    // Cléo's lookups left the ringing call unchanged.
    EXPECT_EQ(status(id, anaToken), "ringing");
}

} // namespace
