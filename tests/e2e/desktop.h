#pragma once

// Driving the real client executable on an X display: short X tools, the client's
// process in a throw-away profile, its window, screenshots.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>

namespace tavo::test {

// Output of a short command; empty on failure or when it outlives the limit.
inline QString runTool(const QString &program, const QStringList &arguments,
                       std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(int(limit.count()))) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Starts the client executable with its own home, data and runtime folders and no
// session bus, so it keeps its sign-in in that profile's preferences file.
inline void startClient(QProcess &client, const QTemporaryDir &profile, const QString &executable)
{
    const QString runtime = profile.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), profile.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), profile.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), profile.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(executable, {});
}

// The id of the client's window while it is mapped, else empty.
inline QString visibleClientWindow()
{
    return runTool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "^Tavo Quendra$"}).section('\n', 0, 0);
}

// Saves a picture of the window under $TAVO_TEST_OUTPUT/screens; its path, or empty.
inline QString saveWindowShot(const QString &window, const QString &name)
{
    const QString dir = qEnvironmentVariable("TAVO_TEST_OUTPUT") + QStringLiteral("/screens");
    if (!dir.startsWith('/') || !QDir().mkpath(dir)) return {};
    runTool(QStringLiteral("import"), {"-window", window, dir + '/' + name});
    return dir + '/' + name;
}

} // namespace tavo::test
