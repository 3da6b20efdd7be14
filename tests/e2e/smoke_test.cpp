// The whole product once, as a person meets it: the real client executable in a real
// window under a window manager, the real tavo-server executable on the loopback address
// the client was built for, a member added with the server's admin command. The person
// types the e-mail address and password and lands on the contacts screen.
#include "desktop.h"
#include "support/fixtureserver.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavo::test;

namespace {

constexpr auto kEmail = "ada@example.org";
constexpr auto kPassword = "motdepasse-smoke-1";

class Smoke : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X display with a window manager";
        ASSERT_TRUE(profile.isValid());
        ASSERT_TRUE(serverDir.isValid());
        // The CA the client was built to trust, and a certificate for 127.0.0.1 from it.
        const TestCertificates &certs = TestCertificates::get();
        ASSERT_FALSE(certs.caFile.isEmpty()) << "no test certificates (is TAVO_TEST_CERT_DIR set?)";

        const QString db = serverDir.filePath(QStringLiteral("tavo.db"));
        for (const auto &[email, name] : {std::pair{kEmail, "Ada Lovelace"}, std::pair{"grace@example.org", "Grace Hopper"},
                                          std::pair{"alan@example.org", "Alan Turing"}}) {
            QProcess add;
            add.start(QStringLiteral(TAVO_SERVER_EXECUTABLE),
                      {"add-user", "--db", db, "--email", email, "--name", name, "--password", kPassword});
            ASSERT_TRUE(add.waitForFinished(30000));
            ASSERT_EQ(add.exitCode(), 0) << add.readAllStandardError().toStdString();
        }

        server.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&server, &QProcess::readyReadStandardError, [this] { serverLog += server.readAllStandardError(); });
        const QStringList arguments = {"serve", "--listen", "127.0.0.1", "--port", QString::number(TAVO_E2E_PORT),
                                       "--cert", certs.directory + "/server.pem", "--key",
                                       certs.directory + "/server.key", "--db", db, "--livekit-url",
                                       "ws://127.0.0.1:7880", "--livekit-key", "smoke-key", "--livekit-secret",
                                       "smoke-secret-0123456789abcdef", "--log-requests", "on"};
        // The port may still hold connections in TIME_WAIT from the test before (this
        // server's listener does not reuse such an address): try again until they expire.
        QByteArray banner;
        QDeadlineTimer portFree(75s);
        for (;;) {
            banner.clear();
            serverLog.clear();
            server.start(QStringLiteral(TAVO_SERVER_EXECUTABLE), arguments);
            ASSERT_TRUE(server.waitForStarted());
            waitUntil([&] {
                banner += server.readAllStandardOutput();
                return banner.contains("https://") || server.state() == QProcess::NotRunning;
            }, 15s);
            if (server.state() == QProcess::Running || portFree.hasExpired()) break;
            server.waitForFinished();
            spin(2s);
        }
        ASSERT_EQ(server.state(), QProcess::Running)
            << "the server did not start (port " << TAVO_E2E_PORT << " taken?): " << serverLog.toStdString();
        ASSERT_TRUE(banner.contains("https://127.0.0.1:" + QByteArray::number(TAVO_E2E_PORT)));
    }

    void TearDown() override
    {
        if (client.state() != QProcess::NotRunning) {
            client.kill();
            client.waitForFinished();
        }
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            if (!server.waitForFinished(5000)) {
                server.kill();
                server.waitForFinished();
            }
        }
    }

    void startClient()
    {
        tavo::test::startClient(client, profile, QStringLiteral(TAVO_E2E_CLIENT));
        ASSERT_TRUE(client.waitForStarted());
    }

    static QString visibleWindow() { return visibleClientWindow(); }

    // Whether the server answered `method path` with `status` (its request log).
    bool served(const QByteArray &method, const QByteArray &path, int status) const
    {
        return serverLog.contains(' ' + method + ' ' + path + ' ' + QByteArray::number(status) + '\n');
    }

    static QString saveScreenshot(const QString &window, const QString &name) { return saveWindowShot(window, name); }

    // GET /me with `token` through a client that trusts only the system and the test CA.
    int statusOfMe(const QString &token, QJsonObject *user)
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1/me").arg(TAVO_E2E_PORT)));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(TestCertificates::get().caFile);
        request.setSslConfiguration(tls);
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QNetworkReply *reply = manager.get(request);
        if (!waitUntil([&] { return reply->isFinished(); }, 15s)) return 0;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        *user = QJsonDocument::fromJson(reply->readAll()).object().value("user").toObject();
        reply->deleteLater();
        return status;
    }

    QTemporaryDir profile;
    QTemporaryDir serverDir;
    QProcess server;
    QByteArray serverLog;
    QProcess client;
};

TEST_F(Smoke, SignInByTypingShowsTheContacts)
{
    startClient();
    QString window;
    ASSERT_TRUE(waitUntil([&] { return !(window = visibleWindow()).isEmpty(); }, 20s)) << "the window never showed";
    spin(1s); // the login screen's first frames
    // Nothing signed in yet: a fresh profile starts at the login screen without asking.
    EXPECT_FALSE(serverLog.contains("/api/v1/me")) << serverLog.toStdString();
    saveScreenshot(window, QStringLiteral("smoke_login.png"));

    // As a keyboard user: into the form, the address, Tab, the password, Enter.
    runTool(QStringLiteral("xdotool"), {"windowactivate", "--sync", window});
    ASSERT_TRUE(waitUntil([&] { return runTool(QStringLiteral("xdotool"), {"getactivewindow"}) == window; }, 5s));
    runTool(QStringLiteral("xdotool"), {"key", "Tab"});
    runTool(QStringLiteral("xdotool"), {"type", "--delay", "30", kEmail});
    runTool(QStringLiteral("xdotool"), {"key", "Tab"});
    runTool(QStringLiteral("xdotool"), {"type", "--delay", "30", kPassword});
    saveScreenshot(window, QStringLiteral("smoke_typed.png"));
    runTool(QStringLiteral("xdotool"), {"key", "Return"});

    ASSERT_TRUE(waitUntil([&] { return served("POST", "/api/v1/login", 200); }, 15s))
        << "no successful sign-in; server log:\n" << serverLog.toStdString();
    // The contacts screen polls the directory with the new token (401 without one).
    ASSERT_TRUE(waitUntil([&] { return served("GET", "/api/v1/contacts", 200); }, 15s))
        << "the directory was never fetched; server log:\n" << serverLog.toStdString();
    EXPECT_TRUE(served("POST", "/api/v1/presence/ping", 200)) << serverLog.toStdString();
    EXPECT_FALSE(serverLog.contains(" 401\n")) << serverLog.toStdString();
    spin(1s); // the rows' first frames
    ASSERT_EQ(visibleWindow(), window) << "the window went away after signing in";
    const QString shot = saveScreenshot(window, QStringLiteral("smoke_contacts.png"));
    EXPECT_TRUE(shot.isEmpty() || QFile::exists(shot));

    // The token the client kept (in its preferences file: this profile has no secret
    // store) is the one the server issued to Ada.
    QFile prefs(profile.filePath(QStringLiteral("data/Tavo/Tavo/preferences.json")));
    ASSERT_TRUE(waitUntil([&] { return prefs.exists(); }, 5s));
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    const QString token = QJsonDocument::fromJson(prefs.readAll()).object().value("tavo.token").toString();
    ASSERT_FALSE(token.isEmpty()) << "no token was kept";
    EXPECT_EQ(prefs.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    QJsonObject user;
    EXPECT_EQ(statusOfMe(token, &user), 200);
    EXPECT_EQ(user.value("email").toString(), QString::fromLatin1(kEmail));
}

} // namespace
