/*
 * Wraps the main QWindow and installs itself as that window's event filter, so close requests can
 * be intercepted. prepare is called once at start. surface, hide and quit are the later controls.
 * While preventClose is set, a close request is swallowed and either hides or minimises the
 * window, as the closeHides callback decides at that moment.
 */
#include "app/windowshell.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace tavo {

WindowShell::WindowShell(QWindow *window, QObject *parent) : QObject(parent), _window(window)
{
    window->installEventFilter(this);
}

QRect WindowShell::centredIn(const QRect &area, const QSize &size)
{
    // Example: area (0,0) 1920×1040 and size 1100×720 give top-left (410,160); integer division
    // drops the odd pixel.
    QRect rect(QPoint(0, 0), size);
    rect.moveCenter(area.center());
    // QRect::center rounds down; keep the window inside the area when sizes are odd.
    rect.moveTopLeft(QPoint(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2));
    return rect;
}

QScreen *WindowShell::screenForNewWindow()
{
    if (QScreen *underPointer = QGuiApplication::screenAt(QCursor::pos())) return underPointer;
    return QGuiApplication::primaryScreen();
}

void WindowShell::prepare()
{
    QWindow *w = _window;
    // Whatever state the window manager or a shortcut asked for, start normal.
    w->setWindowStates(Qt::WindowNoState);
    w->resize(kSize);
    // With no screen at all, screen and position are left untouched but the window is still shown.
    if (QScreen *screen = screenForNewWindow()) {
        w->setScreen(screen);
        QRect area = screen->availableGeometry();
        // An empty available area falls back to the full screen geometry.
        if (area.isEmpty()) area = screen->geometry();
        w->setPosition(centredIn(area, kSize).topLeft());
    }
    w->setTitle(kTitle);
    w->show();
    w->requestActivate();
}

void WindowShell::surface()
{
    if (!_window) return;
    // Only the minimised bit is cleared, so a maximised or full-screen state survives.
    if (_window->windowStates() & Qt::WindowMinimized) _window->setWindowStates(_window->windowStates() & ~Qt::WindowMinimized);
    _window->show();
    _window->raise();
    _window->requestActivate();
}

void WindowShell::hide()
{
    if (_window) _window->hide();
}

void WindowShell::quit()
{
    // Cleared first so the close() below passes through eventFilter instead of being turned into a
    // hide.
    _preventClose = false;
    if (_window) {
        _window->close();
        _window->deleteLater();
    }
    QCoreApplication::quit();
}

bool WindowShell::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _window && event->type() == QEvent::Close && _preventClose) {
        event->ignore();
        // The callback runs on each close, so tray availability is judged at that moment.
        if (!_closeHides || _closeHides())
            hide();
        else
            _window->showMinimized();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace tavo
