#pragma once

#include <QColor>
#include <QHash>
#include <QObject>
#include <QRgb>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace tavo {

// Colour for a presence state; exact, case-sensitive match, light grey otherwise.
QRgb stateColor(const QString &state);

// The program's one light theme: the tonal-spot scheme of the seed blue with primary
// and secondary fixed to the brand blue and green.
struct TavoTheme {
    QHash<QString, QRgb> colours; // colour roles by name ("primary", "onSurface", ...)
    QRgb pageBackground = 0;
    QString fontFamily;
    QStringList fontFamilies;     // preferred family first, then the fallbacks

    QRgb role(const QString &name) const { return colours.value(name); }
    bool operator==(const TavoTheme &) const = default;
};

TavoTheme tavoTheme();

// What QML reads of the theme: palette, scheme roles, font and presence colours.
class Theme : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor navy READ navy CONSTANT)
    Q_PROPERTY(QColor blue READ blue CONSTANT)
    Q_PROPERTY(QColor green READ green CONSTANT)
    Q_PROPERTY(QColor red READ red CONSTANT)
    Q_PROPERTY(QColor signalGreen READ signalGreen CONSTANT)
    Q_PROPERTY(QColor white80 READ white80 CONSTANT)
    Q_PROPERTY(QColor white READ white CONSTANT)
    Q_PROPERTY(QColor grey500 READ grey500 CONSTANT)
    Q_PROPERTY(QColor red500 READ red500 CONSTANT)
    Q_PROPERTY(QColor primary READ primary CONSTANT)
    Q_PROPERTY(QColor onPrimary READ onPrimary CONSTANT)
    Q_PROPERTY(QColor secondary READ secondary CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor onSurface READ onSurface CONSTANT)
    Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant CONSTANT)
    Q_PROPERTY(QColor outline READ outline CONSTANT)
    Q_PROPERTY(QColor error READ error CONSTANT)
    Q_PROPERTY(QColor pageBackground READ pageBackground CONSTANT)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)

public:
    explicit Theme(QObject *parent = nullptr);

    Q_INVOKABLE QColor stateColor(const QString &state) const;
    Q_INVOKABLE QColor role(const QString &name) const;

    QColor navy() const;
    QColor blue() const;
    QColor green() const;
    QColor red() const;
    QColor signalGreen() const;
    QColor white80() const;
    QColor white() const;
    QColor grey500() const;
    QColor red500() const;
    QColor primary() const { return role(QStringLiteral("primary")); }
    QColor onPrimary() const { return role(QStringLiteral("onPrimary")); }
    QColor secondary() const { return role(QStringLiteral("secondary")); }
    QColor surface() const { return role(QStringLiteral("surface")); }
    QColor onSurface() const { return role(QStringLiteral("onSurface")); }
    QColor onSurfaceVariant() const { return role(QStringLiteral("onSurfaceVariant")); }
    QColor outline() const { return role(QStringLiteral("outline")); }
    QColor error() const { return role(QStringLiteral("error")); }
    QColor pageBackground() const;
    // "Segoe UI" where installed, otherwise the first installed fallback.
    QString fontFamily() const { return _fontFamily; }

private:
    TavoTheme _theme;
    QString _fontFamily;
};

// The first of the theme's font families that this system has.
QString installedFontFamily(const TavoTheme &theme);

} // namespace tavo
