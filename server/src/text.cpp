/*
 * Checks and reshapes UTF-8 text for the server. decode reads one code point at a time and rejects
 * any malformed sequence, and every public helper except shortTime is built on it. codePoints
 * turns a whole string into code points, or into an empty vector as soon as one sequence is
 * invalid, and append writes code points back as UTF-8. Because of that, trim gives an empty
 * string and initialsOf gives "?" for invalid input, just as they do for empty input. shortTime
 * stands apart and formats with the server's local time zone.
 */
#include "text.h"

#include <ctime>
#include <vector>

namespace tavo::server {

namespace {

// Decodes one code point at `i`, advancing it; -1 for an invalid sequence.
long decode(std::string_view s, std::size_t &i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    int extra = 0;
    long cp = 0;
    if (b < 0x80) {
        ++i;
        return b;
    }
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so the two-byte range
    // begins at 0xC2. Bytes 0xF5 and above would go past U+10FFFF, and they fall to the error
    // branch.
    if (b >= 0xC2 && b <= 0xDF) {
        extra = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        extra = 2;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        extra = 3;
        cp = b & 0x07;
    } else {
        return -1;
    }
    // The last continuation byte sits at i + extra, so that index must be below s.size(). For
    // example, a lone 0xE2 as a 1-byte string gives 0 + 2 >= 1 and fails.
    if (i + static_cast<std::size_t>(extra) >= s.size()) return -1;
    for (int k = 1; k <= extra; ++k) {
        const unsigned char c = byte(i + static_cast<std::size_t>(k));
        if ((c & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

void append(std::string &out, long cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isSpace(long cp)
{
    return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// Upper case for the letters names are written with here: ASCII and Latin-1.
long upper(long cp)
{
    if (cp >= 'a' && cp <= 'z') return cp - 32;
    // Latin-1 small letters sit 32 above their capitals, so é U+00E9 becomes É U+00C9. U+00F7 is
    // the division sign and is left as it is.
    if (cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) return cp - 32;
    if (cp == 0xFF) return 0x178;
    if (cp == 0x153) return 0x152; // œ
    return cp;
}

std::vector<long> codePoints(std::string_view s)
{
    std::vector<long> out;
    for (std::size_t i = 0; i < s.size();) {
        const long cp = decode(s, i);
        if (cp < 0) return {};
        out.push_back(cp);
    }
    return out;
}

} // namespace

std::optional<std::size_t> utf8Length(std::string_view text)
{
    std::size_t n = 0;
    // n counts decode calls, not bytes: "é" is two bytes but one iteration, so its length is 1.
    for (std::size_t i = 0; i < text.size(); ++n)
        if (decode(text, i) < 0) return std::nullopt;
    return n;
}

std::string trim(std::string_view text)
{
    const std::vector<long> cps = codePoints(text);
    std::size_t begin = 0, end = cps.size();
    while (begin < end && isSpace(cps[begin])) ++begin;
    while (end > begin && isSpace(cps[end - 1])) --end;
    std::string out;
    for (std::size_t k = begin; k < end; ++k) append(out, cps[k]);
    return out;
}

std::string initialsOf(std::string_view name)
{
    std::string out;
    int taken = 0;
    bool inWord = false;
    for (const long cp : codePoints(name)) {
        if (isSpace(cp)) {
            inWord = false;
            continue;
        }
        // Only the first code point after a run of blanks is taken, and at most two of them, so
        // "jean  paul marie" gives "JP".
        if (!inWord && taken < 2) {
            append(out, upper(cp));
            ++taken;
        }
        inWord = true;
    }
    return out.empty() ? "?" : out;
}

std::string shortTime(std::int64_t atMs, std::int64_t nowMs)
{
    const std::time_t at = static_cast<std::time_t>(atMs / 1000);
    const std::time_t now = static_cast<std::time_t>(nowMs / 1000);
    std::tm a{}, n{};
    localtime_r(&at, &a);
    localtime_r(&now, &n);
    char buffer[32];
    // Days are compared by year and day of year in local time, so 23:59 and 00:01 on the next day
    // differ and the later call gets the date form.
    const bool today = a.tm_year == n.tm_year && a.tm_yday == n.tm_yday;
    std::strftime(buffer, sizeof buffer, today ? "%H:%M" : "%d/%m %H:%M", &a);
    return buffer;
}

} // namespace tavo::server
