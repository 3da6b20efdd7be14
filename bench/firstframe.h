#pragma once

// Reports the first frame a Qt Quick window puts on screen: wall-clock time in
// microseconds and resident memory at that moment, on one line, then quits.

#include <QCoreApplication>
#include <QFile>
#include <QQuickWindow>

#include <cstdio>
#include <ctime>

namespace tavo::bench {

inline long long realtimeMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

inline long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

inline void reportFirstFrame(QQuickWindow *window)
{
    // frameSwapped comes from the render thread; the context object queues the
    // report to the GUI thread (grabbing or quitting from the render thread deadlocks).
    QObject::connect(window, &QQuickWindow::frameSwapped, qApp, [] {
        static bool reported = false;
        if (reported) return;
        reported = true;
        std::printf("first_frame_us=%lld rss_kib=%ld\n", realtimeMicros(), residentKiB());
        std::fflush(stdout);
        QCoreApplication::exit(0);
    }, Qt::QueuedConnection);
}

} // namespace tavo::bench
