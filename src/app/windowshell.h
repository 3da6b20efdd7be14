#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWindow>

#include <functional>

class QScreen;

namespace tavo {

// Show, focus, hide and close of the main window, in one place.
class WindowShell : public QObject {
    Q_OBJECT
public:
    static constexpr QSize kSize{1100, 720};
    static inline const QString kTitle = QStringLiteral("Tavo Quendra");

    explicit WindowShell(QWindow *window, QObject *parent = nullptr);

    // Start-up window settings: normal state, size, centred on the display under the
    // mouse pointer, title; then show and focus without waiting.
    void prepare();

    // While set, a close request hides the window instead of closing it.
    void setPreventClose(bool prevent) { _preventClose = prevent; }
    bool preventClose() const { return _preventClose; }

    // Brings the window back: restores a minimised one, shows it and gives it focus.
    void surface();
    void hide();
    // Clears the prevent-close flag and closes the window for good; the program ends.
    void quit();
    // Whether a close request may hide the window (something can bring it back); when
    // it may not, the window is minimised instead. Unset: it hides.
    void setCloseHides(std::function<bool()> closeHides) { _closeHides = std::move(closeHides); }

    QWindow *window() const { return _window; }

    // The rectangle a window of `size` takes when centred in `area`.
    static QRect centredIn(const QRect &area, const QSize &size);
    // The display holding the mouse pointer, else the primary one.
    static QScreen *screenForNewWindow();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWindow> _window;
    bool _preventClose = false;
    std::function<bool()> _closeHides;
};

} // namespace tavo
