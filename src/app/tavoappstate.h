#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace tavo {

class AppState;
class WindowShell;

// The root view's own state: the tray entry, what a close request does, and bringing
// the window forward once for each newly ringing call.
class TavoAppState : public QObject {
    Q_OBJECT
public:
    static inline const QString kTrayIconFile = QStringLiteral("assets/tray.ico");
    static inline const QString kTooltip = QStringLiteral("Tavo Quendra");

    TavoAppState(WindowShell *shell, AppState *state, QObject *parent = nullptr);
    ~TavoAppState() override;

    // Listens to the window, the tray and the state; sets up the tray entry.
    void initState();
    void dispose();

    // Tray and window events.
    void onTrayMenuItemClick(const QString &key);
    void onTrayIconMouseDown();
    void onTrayIconRightMouseDown();
    // Every notification of the state.
    void _onState();
    void _surface();

    // The tray entry exists and a tray host shows it: only then may a close request
    // hide the window, which the tray can bring back.
    bool trayUsable() const;
    // "assets/tray.ico" beside the executable, else relative to the working folder;
    // empty when neither exists.
    static QString _trayIconPath();

    QSystemTrayIcon *trayIcon() const { return _tray.get(); }
    QMenu *trayMenu() const { return _menu.get(); }
    std::optional<qint64> lastIncomingId() const { return _lastIncomingId; }

private:
    bool _initTray();

    QPointer<WindowShell> _shell;
    QPointer<AppState> _state;
    std::unique_ptr<QMenu> _menu;
    std::unique_ptr<QSystemTrayIcon> _tray;
    std::optional<qint64> _lastIncomingId;
};

} // namespace tavo
