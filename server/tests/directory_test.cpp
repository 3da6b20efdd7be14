// The directory with presence and unread counts, and the conversations.
#include "harness.h"

#include <gtest/gtest.h>

#include <regex>

using namespace tavo::server::test;

namespace {

// Each test gets a new server and a new database with three members; Ana and Ben sign in while the
// fixture is built, and Cléo does not. Members are initialised in declaration order, so `server`
// exists before the `addUser` and `login` calls that use it.
class Directory : public ::testing::Test {
protected:
    TestServer server;
    std::int64_t ana = server.addUser("ana@example.test", "Ana Lopez");
    // Ben's name has outer blanks and runs of inner spaces, so the listing test can check that
    // only the outer blanks are removed.
    std::int64_t ben = server.addUser("ben@example.test", "  benoît   de la roche ");
    std::int64_t cleo = server.addUser("cleo@example.test", "Cléo");
    std::string anaToken = server.login("ana@example.test");
    std::string benToken = server.login("ben@example.test");

    // Fetches the whole `/contacts` list as the token's owner and returns the entry with the given
    // id. When the entry is missing, it records a non-fatal failure and returns an empty object,
    // so the caller's comparisons fail instead of crashing.
    json contactOf(const std::string &token, std::int64_t id)
    {
        HttpReply reply = server.get("/contacts", token);
        EXPECT_EQ(reply.status, 200) << reply.body;
        for (json c : reply.doc["contacts"])
            if (c["id"] == id) return c;
        ADD_FAILURE() << "no contact " << id << " in " << reply.body;
        return json::object();
    }
};

TEST_F(Directory, ListsEveryOtherMemberWithTheMembersTheClientReads)
{
    HttpReply reply = server.get("/contacts", anaToken);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(reply.doc["contacts"].is_array());
    json list = reply.doc["contacts"];
    // Two entries out of three members: Ana, who is asking, is not listed.
    ASSERT_EQ(list.size(), 2u);
    // Sorted by name, the signed-in user left out.
    EXPECT_EQ(list[0]["id"], ben);
    EXPECT_EQ(list[1]["id"], cleo);
    for (json c : list) {
        EXPECT_TRUE(c["id"].is_number_integer());
        EXPECT_TRUE(c["name"].is_string());
        EXPECT_TRUE(c["email"].is_string());
        EXPECT_TRUE(c["is_external"].is_boolean());
        EXPECT_TRUE(c["initials"].is_string());
        // Every key must be present with its type, and `avatar` is expected to be null for these
        // members.
        EXPECT_TRUE(c["avatar"].is_null());
        EXPECT_TRUE(c["state"].is_string());
        EXPECT_TRUE(c["label"].is_string());
        EXPECT_TRUE(c["unread"].is_number_integer());
    }
    // Names are kept as given but without outer blanks; initials take two words' first letters.
    EXPECT_EQ(list[0]["name"], "benoît   de la roche");
    // "benoît   de la roche" gives "BD" from its first two words, upper-cased; "Cléo" is a single
    // word, so it gives "C".
    EXPECT_EQ(list[0]["initials"], "BD");
    EXPECT_EQ(list[1]["initials"], "C");
}

TEST_F(Directory, PresenceFollowsPingsAndCalls)
{
    // Cléo never signed in; Ben just did.
    EXPECT_EQ(contactOf(anaToken, cleo)["state"], "offline");
    EXPECT_EQ(contactOf(anaToken, cleo)["label"], "Hors ligne");
    EXPECT_EQ(contactOf(anaToken, ben)["state"], "available");
    EXPECT_EQ(contactOf(anaToken, ben)["label"], "Disponible");

    // 61 s without a ping after Ben's sign-in makes him away; a ping makes him available again.
    server.advance(61'000);
    EXPECT_EQ(contactOf(anaToken, ben)["state"], "away");
    EXPECT_EQ(contactOf(anaToken, ben)["label"], "Absent");
    EXPECT_EQ(server.post("/presence/ping", benToken).status, 200);
    EXPECT_EQ(contactOf(anaToken, ben)["state"], "available");

    // 10 minutes and 1 ms after that last ping, away becomes offline.
    server.advance(10 * 60'000 + 1);
    EXPECT_EQ(contactOf(anaToken, ben)["state"], "offline");

    // In a call that was answered: in a meeting, for both sides.
    HttpReply call = server.post("/calls", anaToken, json{{"callee_id", ben}, {"mode", "audio"}});
    ASSERT_EQ(call.status, 201) << call.body;
    EXPECT_NE(contactOf(benToken, ana)["state"], "in_meeting"); // only ringing so far
    const std::int64_t id = call.doc["call_id"];
    ASSERT_EQ(server.post("/calls/" + std::to_string(id) + "/accept", benToken).status, 200);
    // Cléo signs in only now, as a third party who sees both sides of the call.
    const std::string cleoToken = server.login("cleo@example.test");
    EXPECT_EQ(contactOf(cleoToken, ben)["state"], "in_meeting");
    EXPECT_EQ(contactOf(cleoToken, ben)["label"], "En réunion");
    EXPECT_EQ(contactOf(cleoToken, ana)["state"], "in_meeting");

    // Signing out makes Ben offline at once.
    server.post("/presence/ping", benToken);
    server.post("/logout", benToken);
    // While the accepted call still stands, the logout does not change Ben's state: `in_meeting`
    // is still reported.
    EXPECT_EQ(contactOf(cleoToken, ben)["state"], "in_meeting");
    server.advance(60'000); // the call, no longer polled, is over
    EXPECT_EQ(contactOf(cleoToken, ben)["state"], "offline");
}

TEST_F(Directory, MessagesRaiseTheRecipientsUnreadCountUntilTheConversationIsOpened)
{
    // The unread count is kept per reader and sender: Ana's two messages give Ben 2 for Ana and
    // leave Ana's own count for Ben at 0.
    ASSERT_EQ(server.post("/messages/" + std::to_string(ben), anaToken, json{{"body", "Bonjour"}}).status, 201);
    server.advance(1000);
    ASSERT_EQ(server.post("/messages/" + std::to_string(ben), anaToken, json{{"body", "Tu es là ?"}}).status, 201);
    EXPECT_EQ(contactOf(benToken, ana)["unread"], 2);
    EXPECT_EQ(contactOf(anaToken, ben)["unread"], 0); // one's own messages are never unread

    // Cléo's conversation with Ben is another count.
    const std::string cleoToken = server.login("cleo@example.test");
    server.post("/messages/" + std::to_string(ben), cleoToken, json{{"body", "Salut"}});
    EXPECT_EQ(contactOf(benToken, cleo)["unread"], 1);

    // Opening the conversation with Ana as Ben clears only that pair, so Cléo's count stays at 1.
    HttpReply opened = server.get("/messages/" + std::to_string(ana), benToken);
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(contactOf(benToken, ana)["unread"], 0);
    EXPECT_EQ(contactOf(benToken, cleo)["unread"], 1);

    // Answering counts as reading.
    server.post("/messages/" + std::to_string(cleo), benToken, json{{"body", "Oui ?"}});
    EXPECT_EQ(contactOf(benToken, cleo)["unread"], 0);
}

TEST_F(Directory, AConversationIsSharedInOrderWithEachSidesOwnMessagesMarked)
{
    // The reply to a send is the stored message as its sender sees it: `mine` is true and the body
    // has lost its outer spaces and newline.
    HttpReply sent = server.post("/messages/" + std::to_string(ben), anaToken, json{{"body", "  Bonjour Ben \n"}});
    ASSERT_EQ(sent.status, 201) << sent.body;
    json m = sent.doc["message"];
    EXPECT_TRUE(m["id"].is_number_integer());
    EXPECT_EQ(m["mine"], true);
    EXPECT_EQ(m["type"], "text");
    EXPECT_EQ(m["body"], "Bonjour Ben"); // trimmed
    // `ts` equals the harness clock in milliseconds, so the server stamps messages with the
    // injected clock rather than wall time.
    EXPECT_EQ(m["ts"], server.now());
    ASSERT_TRUE(m["at"].is_string());
    // A message from today shows only a time of the form "HH:MM".
    EXPECT_TRUE(std::regex_match(m["at"].get<std::string>(), std::regex("\\d\\d:\\d\\d"))) << m["at"];
    server.advance(60'000);
    // Ben replies 60 s later with accents and an emoji, which must come back byte for byte.
    server.post("/messages/" + std::to_string(ana), benToken, json{{"body", "Salut Ana, ça va ? 😀"}});

    HttpReply forAna = server.get("/messages/" + std::to_string(ben), anaToken);
    HttpReply forBen = server.get("/messages/" + std::to_string(ana), benToken);
    ASSERT_EQ(forAna.status, 200);
    ASSERT_EQ(forBen.status, 200);
    json a = forAna.doc["messages"], b = forBen.doc["messages"];
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(a[0]["body"], "Bonjour Ben");
    EXPECT_EQ(a[1]["body"], "Salut Ana, ça va ? 😀");
    EXPECT_EQ(a[0]["mine"], true);
    EXPECT_EQ(a[1]["mine"], false);
    EXPECT_EQ(b[0]["mine"], false);
    EXPECT_EQ(b[1]["mine"], true);
    // Both sides get the same message id in the same order; only `mine` depends on who is reading.
    EXPECT_EQ(a[0]["id"], b[0]["id"]);
    EXPECT_LT(a[0]["ts"].get<std::int64_t>(), a[1]["ts"].get<std::int64_t>());
    for (json msg : a)
        for (const char *key : {"id", "ts"}) EXPECT_TRUE(msg[key].is_number_integer()) << key;

    // Cléo sees nothing of it.
    const std::string cleoToken = server.login("cleo@example.test");
    // Cléo's conversation with Ana is empty: messages between Ana and Ben do not appear outside
    // that pair.
    EXPECT_TRUE(server.get("/messages/" + std::to_string(ana), cleoToken).doc["messages"].empty());
}

TEST_F(Directory, AnOlderMessageShowsItsDayAsWell)
{
    server.post("/messages/" + std::to_string(ben), anaToken, json{{"body", "Hier"}});
    // Two days later, the same message's `at` gains a day part: two pairs of digits joined by a
    // slash, then the time.
    server.advance(2 * 24 * 3600 * 1000LL);
    HttpReply reply = server.get("/messages/" + std::to_string(ben), anaToken);
    EXPECT_TRUE(std::regex_match(reply.doc["messages"][0]["at"].get<std::string>(),
                                 std::regex("\\d\\d/\\d\\d \\d\\d:\\d\\d")))
        << reply.body;
}

// Each raw body is posted as is, and every case must give 422 with the same French text at the top
// level and under `errors.body`.
TEST_F(Directory, MessageBodiesAreValidated)
{
    const std::string path = "/messages/" + std::to_string(ben);
    const struct {
        std::string body;
        const char *message;
    } cases[] = {
        {R"({"body": ""})", "Le message ne peut pas être vide."},
        {R"({"body": "   \n\t "})", "Le message ne peut pas être vide."},
        {R"({"body": "\u00a0"})", "Le message ne peut pas être vide."},
        {R"({})", "Le message doit être un texte."},
        {R"({"body": null})", "Le message doit être un texte."},
        {R"({"body": 42})", "Le message doit être un texte."},
        {R"({"body": ["a"]})", "Le message doit être un texte."},
        {json{{"body", std::string(4001, 'a')}}.dump(), "Le message ne peut pas dépasser 4000 caractères."},
    };
    for (const auto &c : cases) {
        HttpReply reply = server.post(path, anaToken, c.body);
        EXPECT_EQ(reply.status, 422) << c.body.substr(0, 40);
        EXPECT_EQ(reply.doc["message"], c.message) << c.body.substr(0, 40);
        // The validation form: errors.body holds the same text.
        EXPECT_EQ(reply.doc["errors"]["body"], json::array({c.message})) << reply.body;
    }
    // The limit counts characters, not bytes.
    EXPECT_EQ(server.post(path, anaToken, json{{"body", std::string(4000, 'a')}}).status, 201);
    std::string accents;
    // 4000 "é" make 8000 bytes in UTF-8 but 4000 characters, so this post is accepted. The two
    // accepted posts make the 2 stored messages, and no rejected one was kept.
    for (int i = 0; i < 4000; ++i) accents += "é";
    EXPECT_EQ(server.post(path, anaToken, json{{"body", accents}}).status, 201);
    EXPECT_EQ(server.get(path, anaToken).doc["messages"].size(), 2u);
}

TEST_F(Directory, UnknownContactsAndOneselfAreNotConversations)
{
    // An unknown id, Ana's own id, 0 and a very large id all count as no contact, for reading and
    // for sending alike.
    for (const std::string &path : std::vector<std::string>{"/messages/999", "/messages/" + std::to_string(ana), "/messages/0",
                                   "/messages/99999999999999999"}) {
        HttpReply got = server.get(path, anaToken);
        EXPECT_EQ(got.status, 404) << path;
        EXPECT_EQ(got.doc["message"], "Contact introuvable.") << path;
        EXPECT_EQ(server.post(path, anaToken, json{{"body", "x"}}).status, 404) << path;
    }
    // Checked straight in the database file: none of the POSTs above stored a message.
    EXPECT_EQ(queryOne(server.databaseFile(), "SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(Directory, AConversationReturnsItsNewestMessages)
{
    const std::string path = "/messages/" + std::to_string(ben);
    // 205 messages go in, and only the newest 200 come back, oldest first: n5 (205 − 200) down to
    // n204.
    for (int i = 0; i < 205; ++i) server.post(path, anaToken, json{{"body", "n" + std::to_string(i)}});
    const json list = server.get(path, anaToken).doc["messages"];
    ASSERT_EQ(list.size(), 200u);
    EXPECT_EQ(list.front()["body"], "n5");
    EXPECT_EQ(list.back()["body"], "n204");
}

} // namespace
