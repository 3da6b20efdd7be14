// The program living in the tray, for real: the client executable on an X display with
// a window manager and a tray host, signed in against the loopback fixture server.
#include "desktop.h"
#include "support/fixtureserver.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavo::test;

namespace {

constexpr auto kMe = R"({"user":{"id":1,"name":"Ada","email":"ada@example.org","initials":"A"}})";
constexpr auto kNoContacts = R"({"contacts":[]})";

class Residency : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display with a window manager";
        ASSERT_TRUE(profile.isValid());
        ASSERT_TRUE(server.start(TAVO_E2E_PORT)) << "port " << TAVO_E2E_PORT << " is taken";
        server.on("GET", "/api/v1/me", FixtureReply::json(200, kMe));
        server.on("GET", "/api/v1/contacts", FixtureReply::json(200, kNoContacts));
        server.on("POST", "/api/v1/presence/ping", FixtureReply::json(200, "{}"));
        server.on("GET", "/api/v1/calls/incoming", FixtureReply::json(200, ""));

        // A stored sign-in, in the form used where no secret store answers.
        const QString data = profile.filePath(QStringLiteral("data/Tavo/Tavo"));
        ASSERT_TRUE(QDir().mkpath(data));
        QFile prefs(data + QStringLiteral("/preferences.json"));
        ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
        prefs.write(R"({"tavo.token":"tok-e2e"})");
        prefs.close();
        prefs.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        trayer.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                                "32", "--SetDockType", "true", "--transparent", "false"});
        ASSERT_TRUE(trayer.waitForStarted());
        spin(700ms);
    }

    void TearDown() override
    {
        for (QProcess *p : {&client, &trayer}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished();
            }
        }
    }

    void startClient()
    {
        tavo::test::startClient(client, profile, QStringLiteral(TAVO_E2E_CLIENT));
        ASSERT_TRUE(client.waitForStarted());
    }

    static QString visibleWindow() { return visibleClientWindow(); }

    bool signedInWithStoredToken() const
    {
        for (const RecordedRequest &r : server.requests())
            if (r.method == "GET" && r.path == "/api/v1/me" && r.header("Authorization") == "Bearer tok-e2e") return true;
        return false;
    }

    static void saveScreenshot(const QString &window, const QString &name) { saveWindowShot(window, name); }

    QTemporaryDir profile;
    FixtureServer server;
    QProcess trayer;
    QProcess client;
};

TEST_F(Residency, LivesInTheTrayAndComesBackForARingingCall)
{
    startClient();
    ASSERT_TRUE(waitUntil([&] { return signedInWithStoredToken(); }, 15s)) << "no sign-in with the stored token";
    QString window;
    ASSERT_TRUE(waitUntil([&] { return !(window = visibleWindow()).isEmpty(); }, 15s)) << "the window never showed";
    spin(800ms); // let the tray entry embed in the tray host

    // A close request hides the window; the program goes on.
    runTool(QStringLiteral("wmctrl"), {"-c", "Tavo Quendra"});
    ASSERT_TRUE(waitUntil([&] { return visibleWindow().isEmpty(); }, 5s)) << "close did not hide the window";
    spin(500ms);
    EXPECT_EQ(client.state(), QProcess::Running);

    // A call starts ringing: the next poll brings the window forward, focused.
    server.on("GET", "/api/v1/calls/incoming",
              FixtureReply::json(200, R"({"id":7,"mode":"audio","from":"Grace Hopper","from_id":3})"));
    ASSERT_TRUE(waitUntil([&] { return !(window = visibleWindow()).isEmpty(); }, 10s)) << "a ringing call did not surface the window";
    EXPECT_TRUE(waitUntil([&] { return runTool(QStringLiteral("xdotool"), {"getactivewindow"}) == window; }, 3s))
        << "the surfaced window did not get the focus";
    saveScreenshot(window, QStringLiteral("residency_ringing.png"));

    // Hidden again while the same call rings: it stays hidden (once per call).
    runTool(QStringLiteral("wmctrl"), {"-c", "Tavo Quendra"});
    ASSERT_TRUE(waitUntil([&] { return visibleWindow().isEmpty(); }, 5s));
    spin(4s); // more than one poll period
    EXPECT_TRUE(visibleWindow().isEmpty()) << "the same ringing call surfaced the window twice";
}

TEST_F(Residency, TrayBringsTheWindowBackAndQuitKeepsTheSignIn)
{
    startClient();
    ASSERT_TRUE(waitUntil([&] { return signedInWithStoredToken(); }, 15s));
    ASSERT_TRUE(waitUntil([&] { return !visibleWindow().isEmpty(); }, 15s));
    spin(800ms);

    // The tray entry sits in the tray host at the top right; its menu is keyed.
    const QString host = runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--class", "trayer"}).section('\n', 0, 0);
    ASSERT_FALSE(host.isEmpty()) << "no tray host window";
    const QString geometry = runTool(QStringLiteral("xdotool"), {"getwindowgeometry", "--shell", host});
    int x = 0, y = 0, w = 0, h = 0;
    for (const QString &line : geometry.split('\n')) {
        if (line.startsWith("X=")) x = line.mid(2).toInt();
        if (line.startsWith("Y=")) y = line.mid(2).toInt();
        if (line.startsWith("WIDTH=")) w = line.mid(6).toInt();
        if (line.startsWith("HEIGHT=")) h = line.mid(7).toInt();
    }
    ASSERT_GT(w, 0) << "tray host has no size (is the tray entry missing?)";
    const QString cx = QString::number(x + w / 2), cy = QString::number(y + h / 2);

    // A left click on the tray icon brings a hidden window back.
    runTool(QStringLiteral("wmctrl"), {"-c", "Tavo Quendra"});
    ASSERT_TRUE(waitUntil([&] { return visibleWindow().isEmpty(); }, 5s));
    runTool(QStringLiteral("xdotool"), {"mousemove", cx, cy, "click", "1"});
    EXPECT_TRUE(waitUntil([&] { return !visibleWindow().isEmpty(); }, 5s)) << "a left click on the tray icon did not show the window";

    // So does "Ouvrir Tavo", the first entry of the menu.
    runTool(QStringLiteral("wmctrl"), {"-c", "Tavo Quendra"});
    ASSERT_TRUE(waitUntil([&] { return visibleWindow().isEmpty(); }, 5s));
    runTool(QStringLiteral("xdotool"), {"mousemove", cx, cy, "click", "3"});
    spin(700ms);
    runTool(QStringLiteral("xdotool"), {"key", "Down", "Return"});
    EXPECT_TRUE(waitUntil([&] { return !visibleWindow().isEmpty(); }, 5s)) << "\"Ouvrir Tavo\" did not show the window";

    runTool(QStringLiteral("xdotool"), {"mousemove", cx, cy, "click", "3"});
    spin(700ms);
    runTool(QStringLiteral("xdotool"), {"key", "Up", "Return"}); // the last entry: "Quitter"
    ASSERT_TRUE(client.waitForFinished(10000)) << "Quitter did not end the program";
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0);
    for (const RecordedRequest &r : server.requests()) EXPECT_NE(r.path, "/api/v1/logout") << "quitting signed out";

    // The next start signs in again with the stored token, no password asked.
    server.clearRequests();
    startClient();
    ASSERT_TRUE(waitUntil([&] { return signedInWithStoredToken(); }, 15s)) << "the next start did not sign in";
    QString window;
    ASSERT_TRUE(waitUntil([&] { return !(window = visibleWindow()).isEmpty(); }, 15s));
    spin(500ms);
    saveScreenshot(window, QStringLiteral("residency_restart.png"));
}

} // namespace
