/*
 * Turns presence-state names and the brand palette into the colours QML reads. tavoTheme() fills a
 * table of role colours from generated tonal roles, then overwrites two of them with brand
 * colours. installedFontFamily() checks the preferred font list against the fonts on this system.
 * Theme builds both once, at construction, and its getters wrap the raw ARGB values in QColor.
 */
#include "theme/theme.h"

#include "theme/palette.h"
#include "theme/tonal_scheme.h"

#include <QFontDatabase>


namespace tavo {

// Matches exact strings in order: "in_meeting" and "busy" both give red, while "Available" or an
// empty string falls through to light grey.
QRgb stateColor(const QString &state)
{
    if (state == QLatin1String("available")) return palette::signalGreen;
    if (state == QLatin1String("in_meeting")) return palette::red;
    if (state == QLatin1String("busy")) return palette::red;
    if (state == QLatin1String("dnd")) return palette::darkRed;
    if (state == QLatin1String("away")) return palette::amber;
    return palette::lightGrey;
}

TavoTheme tavoTheme()
{
    TavoTheme theme;
    // QHash::insert replaces an existing key, so later inserts for the same role win over these
    // generated tones.
    for (const auto &role : generated::kTonalSpotLight) theme.colours.insert(QString::fromLatin1(role.name), role.argb);
    // The brand colours win over the generated tones for these two roles.
    theme.colours.insert(QStringLiteral("primary"), palette::blue);
    theme.colours.insert(QStringLiteral("secondary"), palette::green);
    theme.pageBackground = palette::white;
    theme.fontFamily = QStringLiteral("Segoe UI");
    // Where Segoe UI is missing, a humanist sans of similar metrics stands in.
    theme.fontFamilies = {QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")};
    return theme;
}

// Returns the theme's own spelling of the first family found, even when the font database spells
// it with different case.
QString installedFontFamily(const TavoTheme &theme)
{
    const QStringList installed = QFontDatabase::families();
    for (const QString &family : theme.fontFamilies) {
        if (installed.contains(family, Qt::CaseInsensitive)) return family;
    }
    // None installed: the font matcher picks its own stand-in for the preferred name.
    return theme.fontFamily;
}

// _theme must be declared before _fontFamily, because installedFontFamily reads the already-built
// _theme.
Theme::Theme(QObject *parent) : QObject(parent), _theme(tavoTheme()), _fontFamily(installedFontFamily(_theme)) {}

QColor Theme::stateColor(const QString &state) const { return QColor::fromRgba(tavo::stateColor(state)); }
// An unknown role name gives 0 from the hash, which becomes fully transparent black.
QColor Theme::role(const QString &name) const { return QColor::fromRgba(_theme.role(name)); }
QColor Theme::navy() const { return QColor::fromRgba(palette::navy); }
QColor Theme::blue() const { return QColor::fromRgba(palette::blue); }
QColor Theme::green() const { return QColor::fromRgba(palette::green); }
QColor Theme::red() const { return QColor::fromRgba(palette::red); }
QColor Theme::signalGreen() const { return QColor::fromRgba(palette::signalGreen); }
QColor Theme::white80() const { return QColor::fromRgba(palette::white80); }
QColor Theme::white() const { return QColor::fromRgba(palette::white); }
QColor Theme::grey500() const { return QColor::fromRgba(palette::grey500); }
QColor Theme::red500() const { return QColor::fromRgba(palette::red500); }
QColor Theme::pageBackground() const { return QColor::fromRgba(_theme.pageBackground); }

} // namespace tavo
