// The program itself, started exactly as `tavo` starts, reporting its first frame.
#include "app/startup.h"
#include "firstframe.h"

#include <QGuiApplication>
#include <QQuickWindow>

int main(int, char *argv[])
{
    return tavo::run(argv[0], [] {
        for (QWindow *window : QGuiApplication::topLevelWindows())
            if (auto *quick = qobject_cast<QQuickWindow *>(window)) tavo::bench::reportFirstFrame(quick);
    });
}
