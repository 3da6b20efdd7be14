// Settings from a file and flags, and the admin commands of the executable.
#include "harness.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

using tavo::server::Settings;
using tavo::server::SettingsError;
using namespace tavo::server::test;

namespace {

namespace fs = std::filesystem;

// A unique temporary folder that is removed with its contents on destruction; `write` creates a
// file in it and returns the file's path.
struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "tavo-settings.XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string write(const std::string &name, const std::string &content) const
    {
        std::ofstream(path / name) << content;
        return (path / name).string();
    }
};

// `--port 9555` comes before `--config`, yet it still beats the file's 9443, and `--e2ee on`
// overrides the file's false: the flags win whatever their order.
TEST(Settings, FileThenFlagsWithFlagsWinning)
{
    TempDir dir;
    const std::string file = dir.write("tavo.json", R"({
        "listen": "127.0.0.1", "port": 9443, "cert": "c.pem", "key": "k.pem", "database": "d.db",
        "livekit_url": "ws://127.0.0.1:7880", "livekit_api_key": "k", "livekit_api_secret": "s0123456789abcdef",
        "call_timeout_seconds": 45, "e2ee": false })");
    Settings s;
    s.loadFlags({"--port", "9555", "--config", file, "--e2ee", "on"});
    EXPECT_EQ(s.port, 9555);
    EXPECT_EQ(s.certFile, "c.pem");
    EXPECT_EQ(s.database, "d.db");
    EXPECT_EQ(s.livekitApiSecret, "s0123456789abcdef");
    EXPECT_EQ(s.callTimeoutSeconds, 45);
    EXPECT_TRUE(s.e2ee);
    EXPECT_NO_THROW(s.checkForServing());
}

// Each case must throw a `SettingsError` whose text contains the name of the culprit. Cases with
// file content replace the flags with `--config` pointing at bad.json, rewritten each time.
TEST(Settings, UnusableSettingsAreRefusedWithTheirName)
{
    TempDir dir;
    const struct {
        std::vector<std::string> flags;
        std::string content; // config file, when not empty
        const char *mentions;
    } cases[] = {
        {{"--port", "70000"}, "", "--port"},
        {{"--port", "12ab"}, "", "--port"},
        {{"--e2ee", "maybe"}, "", "--e2ee"},
        {{"--colour", "blue"}, "", "--colour"},
        {{"--db"}, "", "--db"},
        {{"stray"}, "", "stray"},
        {{"--config"}, "", "--config"},
        {{}, "[1, 2]", "objet JSON"},
        {{}, "{ not json", "objet JSON"},
        {{}, R"({"port": "8443"})", "port"},
        {{}, R"({"e2ee": 1})", "e2ee"},
        {{}, R"({"call_timeout_seconds": 0})", "call_timeout_seconds"},
        {{}, R"({"secret_sauce": 1})", "secret_sauce"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> flags = c.flags;
        if (!c.content.empty()) flags = {"--config", dir.write("bad.json", c.content)};
        Settings s;
        try {
            s.loadFlags(flags);
            ADD_FAILURE() << "accepted: " << c.mentions;
        } catch (const SettingsError &e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
    }
    Settings missing;
    // A missing config file throws. The same object still lacks a certificate and the LiveKit
    // settings, so `checkForServing` must refuse it too.
    EXPECT_THROW(missing.loadFlags({"--config", (dir.path / "absent.json").string()}), SettingsError);
    // Serving needs the certificate, the LiveKit settings and a secret of some length.
    EXPECT_THROW(missing.checkForServing(), SettingsError);
    Settings shortSecret;
    // Every other setting that serving needs is given, so only the five-character secret can cause
    // the refusal.
    shortSecret.loadFlags({"--cert", "c", "--key", "k", "--livekit-url", "ws://x", "--livekit-key", "k",
                           "--livekit-secret", "short"});
    EXPECT_THROW(shortSecret.checkForServing(), SettingsError);
}

struct CommandRun {
    int exitCode;
    std::string output;
};

// Runs the built executable through the shell with its error output merged in. Without input,
// stdin is /dev/null, so any prompt reads end of file; with input, `printf` pipes it in with a
// newline, and a quote in the input would break the command. The exit code is -1 when the process
// did not exit normally or `popen` failed.
CommandRun run(const std::string &arguments, const std::string &input = {})
{
    const std::string command = std::string("'") + TAVO_SERVER_EXECUTABLE + "' " + arguments + " 2>&1" +
                                (input.empty() ? " </dev/null" : "");
    FILE *pipe = popen(input.empty() ? command.c_str() : ("printf '%s\\n' '" + input + "' | " + command).c_str(), "r");
    CommandRun r{-1, {}};
    if (!pipe) return r;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) r.output += buffer.data();
    const int status = pclose(pipe);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(Commands, SeedDemoPrintsWorkingAccountsOnceAndAddUserAddsMembers)
{
    TempDir dir;
    const std::string db = (dir.path / "demo.db").string();
    // The demo seeding makes 5 users and prints at least one of their addresses.
    const CommandRun seeded = run("seed-demo --db '" + db + "'");
    ASSERT_EQ(seeded.exitCode, 0) << seeded.output;
    EXPECT_NE(seeded.output.find("camille.laurent@demo.tavo.test"), std::string::npos) << seeded.output;
    EXPECT_EQ(queryOne(db, "SELECT COUNT(*) FROM users"), "5");
    // A second seeding refuses rather than duplicating the organisation.
    const CommandRun again = run("seed-demo --db '" + db + "'");
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(queryOne(db, "SELECT COUNT(*) FROM users"), "5");

    EXPECT_EQ(run("add-user --db '" + db + "' --email Zoe@Example.test --name 'Zoé Blanc' --password motdepasse9 --admin")
                  .exitCode,
              0);
    EXPECT_EQ(queryOne(db, "SELECT is_admin || ' ' || name FROM users WHERE email = 'zoe@example.test'"), "1 Zoé Blanc");
    // The password may come on standard input, kept off the command line.
    EXPECT_EQ(run("add-user --db '" + db + "' --email yan@example.test --name Yan", "secret-stdin-1").exitCode, 0);

    const struct {
        std::string arguments;
        int exitCode;
    } refused[] = {
        {"add-user --db '" + db + "' --email zoe@example.test --name Other --password motdepasse9", 1},
        {"add-user --db '" + db + "' --email not-an-email --name X --password motdepasse9", 1},
        {"add-user --db '" + db + "' --email x@example.test --name X --password short", 1},
        {"add-user --db '" + db + "' --email x@example.test --name '   ' --password motdepasse9", 1},
        {"add-user --db '" + db + "' --name X --password motdepasse9", 2},
        {"add-user --email x@example.test --name X --password motdepasse9", 2},
        {"serve --db '" + db + "'", 2},
        {"serve --port", 2},
        {"launch", 2},
        {"", 2},
    };
    for (const auto &c : refused) {
        const CommandRun r = run(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find("tavo-server"), std::string::npos) << r.output;
    }
    // 5 seeded users plus Zoé and Yan; none of the refused runs added anyone.
    EXPECT_EQ(queryOne(db, "SELECT COUNT(*) FROM users"), "7");
}

TEST(Commands, ServeRefusesACertificateItCannotLoad)
{
    TempDir dir;
    const std::string junk = dir.write("junk.pem", "not a certificate");
    // The settings are otherwise complete, so only the unloadable certificate stops `serve`, with
    // exit 2 and a message mentioning "certificat".
    const CommandRun r = run("serve --port 0 --db '" + (dir.path / "x.db").string() + "' --cert '" + junk + "' --key '" + junk +
                      "' --livekit-url ws://127.0.0.1:7880 --livekit-key k --livekit-secret 0123456789abcdef");
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find("certificat"), std::string::npos) << r.output;
}

} // namespace
