#include "app/tavoappstate.h"

#include "app/windowshell.h"
#include "state/appstate.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace tavo {

TavoAppState::TavoAppState(WindowShell *shell, AppState *state, QObject *parent)
    : QObject(parent), _shell(shell), _state(state)
{
}

TavoAppState::~TavoAppState() { dispose(); }

void TavoAppState::initState()
{
    // A close request hides the window only where the tray can bring it back;
    // otherwise it is minimised, so that it always stays reachable.
    _shell->setCloseHides([this] { return trayUsable(); });
    _initTray();
    connect(_state, &AppState::changed, this, &TavoAppState::_onState);
}

void TavoAppState::dispose()
{
    if (_state) disconnect(_state, nullptr, this, nullptr);
    if (_shell) _shell->setCloseHides({});
}

QString TavoAppState::_trayIconPath()
{
    const QString besideExecutable = QDir(QCoreApplication::applicationDirPath()).filePath(kTrayIconFile);
    if (QFileInfo::exists(besideExecutable)) return besideExecutable;
    const QString inWorkingFolder = QDir::current().filePath(kTrayIconFile);
    if (QFileInfo::exists(inWorkingFolder)) return inWorkingFolder;
    return {};
}

bool TavoAppState::_initTray()
{
    const QString path = _trayIconPath();
    const QIcon icon(path);
    if (path.isEmpty() || icon.availableSizes().isEmpty()) return false; // no tray entry at all

    _tray = std::make_unique<QSystemTrayIcon>(icon);
    _tray->setToolTip(kTooltip);

    _menu = std::make_unique<QMenu>();
    QAction *show = _menu->addAction(QStringLiteral("Ouvrir Tavo"));
    show->setData(QStringLiteral("show"));
    _menu->addSeparator();
    QAction *quit = _menu->addAction(QStringLiteral("Quitter"));
    quit->setData(QStringLiteral("quit"));
    // Choices are told apart by key, never by label.
    connect(_menu.get(), &QMenu::triggered, this, [this](QAction *action) { onTrayMenuItemClick(action->data().toString()); });
    _tray->setContextMenu(_menu.get());

    connect(_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) onTrayIconMouseDown();
        if (reason == QSystemTrayIcon::Context) onTrayIconRightMouseDown();
    });
    _tray->show();
    return true;
}

bool TavoAppState::trayUsable() const
{
    return _tray && _tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TavoAppState::onTrayMenuItemClick(const QString &key)
{
    if (key == QLatin1String("show")) {
        _surface();
    } else if (key == QLatin1String("quit")) {
        // Ends the program as it stands: still signed in, nothing sent to the server.
        if (_shell) _shell->quit();
    }
}

void TavoAppState::onTrayIconMouseDown() { _surface(); }

void TavoAppState::onTrayIconRightMouseDown()
{
    // The tray pops the context menu up by itself (or its host draws it); nothing to add.
}

void TavoAppState::_surface()
{
    if (_shell) _shell->surface();
}

void TavoAppState::_onState()
{
    const std::optional<Incoming> &incoming = _state->incoming();
    if (incoming && incoming->id != _lastIncomingId) {
        _lastIncomingId = incoming->id;
        _surface();
    }
    if (!incoming) _lastIncomingId.reset();
}

} // namespace tavo
