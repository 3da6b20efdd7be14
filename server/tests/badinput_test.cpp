// Bad input gets a clear 4xx JSON message; the server keeps serving and the database
// stays whole.
#include "harness.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace tavo::server::test;

namespace {

// Two accounts and a signed-in token for Ana are set up fresh for each test.
class BadInput : public ::testing::Test {
protected:
    TestServer server;
    std::int64_t ana = server.addUser("ana@example.test", "Ana Lopez");
    std::int64_t ben = server.addUser("ben@example.test", "Ben Morel");
    std::string token = server.login("ana@example.test");
};

TEST_F(BadInput, EveryRefusalIsAFrenchJsonMessage)
{
    const std::string bearer = "Bearer " + token;
    // These 60000 bytes of nested arrays are smaller than the 70 KiB bodies refused with 413
    // below, so the case expects the JSON parser itself to refuse them with 400.
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    // 400 means the body is not a JSON object or not valid UTF-8. 422 means a well-formed object
    // with a missing, blank or wrongly typed field. 413 means the body is too big, 404 an unknown
    // path, and 405 a known path with another method.
    const struct {
        const char *method;
        std::string path;
        std::string authorization;
        std::string body;
        int status;
    } cases[] = {
        // sign-in bodies
        {"POST", "/login", "", "{\"email\": ", 400},
        {"POST", "/login", "", "", 400},
        {"POST", "/login", "", "[]", 400},
        {"POST", "/login", "", "\"ana@example.test\"", 400},
        {"POST", "/login", "", deep, 400},
        {"POST", "/login", "", "{\"email\": \"ana@example.test\", \"password\": \"\xff\xfe\"}", 400},
        {"POST", "/login", "", R"({"email": 12, "password": "x"})", 422},
        {"POST", "/login", "", R"({"password": "x"})", 422},
        {"POST", "/login", "", R"({"email": "   ", "password": "x"})", 422},
        {"POST", "/login", "", R"({"email": "ana@example.test"})", 422},
        {"POST", "/login", "", R"({"email": "ana@example.test", "password": ["motdepasse1"]})", 422},
        {"POST", "/login", "", R"({"email": "ana@example.test", "password": "motdepasse1", "device": 7})", 422},
        // too big for any endpoint
        {"POST", "/login", "", std::string(70 * 1024, ' '), 413},
        {"POST", "/messages/2", bearer, "{\"body\": \"" + std::string(70 * 1024, 'a') + "\"}", 413},
        // unknown addresses and methods
        {"GET", "/nothing", bearer, "", 404},
        {"GET", "", bearer, "", 404},
        {"GET", "/messages/abc", bearer, "", 404},
        {"GET", "/messages/2/3", bearer, "", 404},
        {"GET", "/messages/-2", bearer, "", 404},
        {"POST", "/calls/1/explode", bearer, "", 404},
        {"GET", "/calls/1/accept", bearer, "", 405},
        {"GET", "/login", "", "", 405},
        {"PUT", "/contacts", bearer, "{}", 405},
        {"DELETE", "/messages/2", bearer, "", 405},
        // bodies of the other endpoints
        {"POST", "/messages/2", bearer, "not json", 400},
        {"POST", "/messages/2", bearer, "{\"body\": \"\xc3\x28\"}", 400},
        {"POST", "/calls", bearer, "null", 400},
    };
    for (const auto &c : cases) {
        HttpReply reply = server.send(c.method, c.path, c.authorization, c.body);
        // The body is cut to 50 characters so the huge cases do not flood the failure output.
        const std::string label = std::string(c.method) + " " + c.path + " " + c.body.substr(0, 50);
        EXPECT_EQ(reply.status, c.status) << label << " -> " << reply.body;
        // Every refusal, whatever its status, must be a JSON object with a non-empty string
        // message and the JSON content type.
        ASSERT_TRUE(reply.doc.is_object()) << label << " -> " << reply.body;
        EXPECT_TRUE(reply.doc["message"].is_string()) << label;
        EXPECT_FALSE(reply.doc["message"].get<std::string>().empty()) << label;
        EXPECT_EQ(reply.contentType, "application/json; charset=utf-8") << label;
    }
    // Outside the API too.
    HttpReply outside = server.send("GET", "/../../etc/passwd", "", "");
    // A path that climbs out of the API only has to be refused with a status of 400 or more; its
    // body is not checked.
    EXPECT_GE(outside.status, 400);

    // After all those refusals, the server still answers a signed-in request and the database
    // passes SQLite's integrity check.
    EXPECT_EQ(server.get("/me", token).status, 200);
    EXPECT_EQ(queryOne(server.databaseFile(), "PRAGMA integrity_check"), "ok");
    // None of the refused message posts stored a row.
    EXPECT_EQ(queryOne(server.databaseFile(), "SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(BadInput, AValidationErrorNamesItsField)
{
    // A body missing only the password gives that field's message twice: as the top-level message
    // and as the sole entry under errors.password.
    HttpReply reply = server.post("/login", "", std::string(R"({"email": "ana@example.test"})"));
    EXPECT_EQ(reply.doc, json({{"message", "Le mot de passe est obligatoire."},
                               {"errors", {{"password", {"Le mot de passe est obligatoire."}}}}}));
}

TEST_F(BadInput, ParallelWritersLoseNothing)
{
    // Four threads post 15 messages each. Even-numbered writers send as Ana to Ben and odd ones as
    // Ben to Ana, and each post is followed by a contacts read.
    const std::string benToken = server.login("ben@example.test");
    std::vector<std::thread> writers;
    // Each writer has its own counter, so no two threads ever write the same element.
    std::vector<int> failures(4, 0);
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 15; ++i) {
                const bool fromAna = w % 2 == 0;
                HttpReply r = server.post("/messages/" + std::to_string(fromAna ? ben : ana),
                                                fromAna ? token : benToken, json{{"body", "m"}});
                if (r.status != 201) ++failures[static_cast<std::size_t>(w)];
                server.get("/contacts", fromAna ? token : benToken);
            }
        });
    for (std::thread &t : writers) t.join();
    for (int f : failures) EXPECT_EQ(f, 0);
    // All 4 × 15 = 60 messages must land in the one conversation, read here from Ana's side.
    EXPECT_EQ(server.get("/messages/" + std::to_string(ben), token).doc["messages"].size(), 60u);
    EXPECT_EQ(queryOne(server.databaseFile(), "PRAGMA integrity_check"), "ok");
}

} // namespace
