#pragma once

#include <QRgb>

// The brand colours the screens share (ARGB, alpha in the highest byte).
namespace tavo::palette {

inline constexpr QRgb navy = 0xFF142A4E;
inline constexpr QRgb blue = 0xFF18A5C9;
inline constexpr QRgb green = 0xFF6CBE45;
inline constexpr QRgb red = 0xFFEF4444;
inline constexpr QRgb signalGreen = 0xFF22C55E;
inline constexpr QRgb white80 = 0xCCFFFFFF;
inline constexpr QRgb white = 0xFFFFFFFF;

// Presence colours beyond the palette.
inline constexpr QRgb darkRed = 0xFFB91C1C;
inline constexpr QRgb amber = 0xFFF59E0B;
inline constexpr QRgb lightGrey = 0xFFCBD5E1;

// Material Design palette tones used by the login screen.
inline constexpr QRgb grey500 = 0xFF9E9E9E;
inline constexpr QRgb red500 = 0xFFF44336;

} // namespace tavo::palette
