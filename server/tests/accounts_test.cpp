// Sign-in, the signed-in user, sign-out and what protects them.
#include "harness.h"

#include <gtest/gtest.h>

#include <regex>

using namespace tavo::server::test;

namespace {

// Each test gets a fresh server with these two accounts. The tests sign in with "motdepasse1" as
// the right password.
class Accounts : public ::testing::Test {
protected:
    TestServer server;
    std::int64_t alice = server.addUser("alice.martin@example.test", "Alice Martin");
    std::int64_t bob = server.addUser("bob@example.test", "bob");
};

// The members the client reads, with the kinds its readers enforce.
void expectUserShape(json user, std::int64_t id, const std::string &name, const std::string &initials)
{
    // Stops the check at once when user is not an object, so the member checks below never run on
    // another kind of value.
    ASSERT_TRUE(user.is_object());
    EXPECT_TRUE(user["id"].is_number_integer());
    EXPECT_EQ(user["id"], id);
    EXPECT_EQ(user["name"], name);
    EXPECT_TRUE(user["email"].is_string());
    EXPECT_TRUE(user["is_admin"].is_boolean());
    EXPECT_TRUE(user["avatar"].is_null());
    EXPECT_EQ(user["initials"], initials);
}

TEST_F(Accounts, SignInGivesATokenAndTheUserThatMeReturnsToo)
{
    HttpReply reply =
        server.post("/login", "", json{{"email", "alice.martin@example.test"}, {"password", "motdepasse1"}, {"device", "windows"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
    ASSERT_TRUE(reply.doc["token"].is_string());
    // The token must be 43 URL-safe characters: 32 bytes hold 256 bits, and 43 characters of 6
    // bits hold 258, which is the shortest base64 form without padding.
    const std::string token = reply.doc["token"];
    // 32 random bytes in base64url without padding.
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
    expectUserShape(reply.doc["user"], alice, "Alice Martin", "AM");
    EXPECT_EQ(reply.doc["user"]["email"], "alice.martin@example.test");
    EXPECT_EQ(reply.doc["user"]["is_admin"], false);

    // /me must return the same user shape as the sign-in reply, which shows the token just issued
    // is accepted.
    HttpReply me = server.get("/me", token);
    ASSERT_EQ(me.status, 200) << me.body;
    expectUserShape(me.doc["user"], alice, "Alice Martin", "AM");

    // A second sign-in gets a token of its own.
    EXPECT_NE(server.login("alice.martin@example.test"), token);
}

TEST_F(Accounts, EmailIsMatchedWithoutCaseAndSurroundingBlanks)
{
    // Blanks at both ends and mixed case in the address still find Alice's account.
    HttpReply reply = server.post("/login", "", json{{"email", "  Alice.MARTIN@example.test "}, {"password", "motdepasse1"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST_F(Accounts, PasswordsAreArgon2idHashesAndTokensAreKeptOnlyAsHashes)
{
    const std::string token = server.login("bob@example.test");
    const auto hash = queryOne(server.databaseFile(), "SELECT password_hash FROM users WHERE email = 'bob@example.test'");
    ASSERT_TRUE(hash);
    // The stored hash must begin with the Argon2id prefix and must not contain the plain password.
    EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u) << *hash;
    EXPECT_EQ(hash->find("motdepasse1"), std::string::npos);
    // Nowhere in the tokens table is the token itself.
    const auto count = queryOne(server.databaseFile(),
                                "SELECT COUNT(*) FROM tokens WHERE hash = '" + token + "' OR device = '" + token + "'");
    // Neither the hash column nor the device column holds the raw token string.
    EXPECT_EQ(count, "0");
    EXPECT_EQ(queryOne(server.databaseFile(), "SELECT COUNT(*) FROM tokens"), "1");
    // One sign-in leaves exactly one token row, and its stored hash is 64 characters long, not the
    // token's 43.
    EXPECT_EQ(queryOne(server.databaseFile(), "SELECT length(hash) FROM tokens"), "64");
}

TEST_F(Accounts, WrongCredentialsAreRefusedAlikeForAKnownOrUnknownAccount)
{
    const struct {
        const char *email;
        const char *password;
    } cases[] = {
        {"alice.martin@example.test", "mauvais"},
        {"alice.martin@example.test", "MOTDEPASSE1"},
        {"personne@example.test", "motdepasse1"},
    };
    // A wrong password, a password that differs only in case, and an unknown address all get the
    // same 401 and message, and never a token.
    for (const auto &c : cases) {
        HttpReply reply = server.post("/login", "", json{{"email", c.email}, {"password", c.password}});
        EXPECT_EQ(reply.status, 401) << c.email << " " << c.password;
        EXPECT_EQ(reply.doc["message"], "Adresse e-mail ou mot de passe incorrect.");
        EXPECT_FALSE(reply.doc.contains("token"));
    }
}

TEST_F(Accounts, EveryEndpointButLoginNeedsAValidToken)
{
    const std::string token = server.login("alice.martin@example.test");
    const struct {
        const char *method;
        std::string path;
    } endpoints[] = {
        {"GET", "/me"},           {"POST", "/logout"},         {"POST", "/presence/ping"},  {"GET", "/contacts"},
        {"GET", "/messages/1"},   {"POST", "/messages/1"},     {"POST", "/calls"},          {"GET", "/calls/incoming"},
        {"GET", "/calls/1"},      {"POST", "/calls/1/accept"}, {"POST", "/calls/1/decline"}, {"POST", "/calls/1/cancel"},
    };
    // The six headers are: empty, the scheme with no token, an unknown token, a valid token with
    // one extra character, the valid token under Basic, and the bare token with no scheme.
    const std::string headers[] = {"", "Bearer ", "Bearer nope", "Bearer " + token + "x", "Basic " + token,
                                   token};
    // 12 endpoints times 6 headers make 72 requests. Each must get 401 rather than a 404 or 422,
    // which shows the token is checked before the path or the body.
    for (const auto &e : endpoints)
        for (const std::string &authorization : headers) {
            HttpReply reply = server.send(e.method, e.path, authorization, "{}");
            EXPECT_EQ(reply.status, 401) << e.method << " " << e.path << " with [" << authorization << "]";
            EXPECT_TRUE(reply.doc["message"].is_string()) << reply.body;
        }
    // The scheme is not case-sensitive.
    EXPECT_EQ(server.send("GET", "/me", "bearer " + token, "").status, 200);
}

TEST_F(Accounts, LogoutRevokesOnlyItsOwnToken)
{
    const std::string first = server.login("alice.martin@example.test");
    const std::string second = server.login("alice.martin@example.test");
    // Only the first token is revoked. The second token of the same account must still work
    // afterwards.
    HttpReply out = server.post("/logout", first);
    EXPECT_EQ(out.status, 200) << out.body;
    HttpReply after = server.get("/me", first);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.doc["message"], "Session expirée ou invalide. Veuillez vous reconnecter.");
    // A revoked token cannot be used to log out again.
    EXPECT_EQ(server.post("/logout", first).status, 401);
    EXPECT_EQ(server.get("/me", second).status, 200);
}

TEST_F(Accounts, RepeatedFailuresOnOneAccountAreRefusedUntilTheWindowHasPassed)
{
    // With the default limit of 5, five wrong passwords get 401, and the next attempt is refused
    // even with the right password.
    const int limit = server.settings().loginMaxFailuresPerAccount;
    for (int i = 0; i < limit; ++i)
        EXPECT_EQ(server.post("/login", "", json{{"email", "bob@example.test"}, {"password", "faux"}}).status, 401);
    // Now even the right password is refused, with a message and a delay to wait.
    HttpReply refused = server.post("/login", "", json{{"email", "BOB@example.test"}, {"password", "motdepasse1"}});
    // The address is written in upper case here and the refusal still applies, so failures count
    // against the account, matched without case as at sign-in.
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.doc["message"], "Trop de tentatives de connexion. Réessayez dans quelques minutes.");
    EXPECT_FALSE(refused.retryAfter.empty());
    // Another account from the same address is not held up.
    server.login("alice.martin@example.test");

    // With the default 15-minute window this advances 900001 ms, one past the window, after which
    // the right password works again.
    server.advance(std::int64_t{server.settings().loginWindowSeconds} * 1000 + 1);
    server.login("bob@example.test");
}

TEST_F(Accounts, ASuccessfulSignInClearsTheAccountsFailures)
{
    const int limit = server.settings().loginMaxFailuresPerAccount;
    // Four failures stay one under the default limit of 5. The sign-in that follows clears them,
    // so four more failures still get 401 and not 429, and the last sign-in succeeds.
    for (int i = 0; i < limit - 1; ++i)
        server.post("/login", "", json{{"email", "bob@example.test"}, {"password", "faux"}});
    server.login("bob@example.test");
    for (int i = 0; i < limit - 1; ++i)
        EXPECT_EQ(server.post("/login", "", json{{"email", "bob@example.test"}, {"password", "faux"}}).status, 401);
    server.login("bob@example.test");
}

TEST(AccountsThrottle, RepeatedFailuresFromOneAddressAreRefusedForEveryAccount)
{
    // A per-address limit of 6 is used, and each guessed account sees only one failure, far under
    // its own limit, so only the address count can cause a refusal.
    TestServer server([](tavo::server::Settings &s) { s.loginMaxFailuresPerAddress = 6; });
    server.addUser("carla@example.test", "Carla");
    // Guessing across many accounts, each below its own limit.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(server.post("/login", "", json{{"email", "x" + std::to_string(i) + "@example.test"}, {"password", "p"}}).status,
                  401);
    // The seventh attempt is for a real account with the right password, yet it gets 429 because
    // the address has used up its six failures.
    HttpReply refused = server.post("/login", "", json{{"email", "carla@example.test"}, {"password", "motdepasse1"}});
    EXPECT_EQ(refused.status, 429) << refused.body;
}

} // namespace
