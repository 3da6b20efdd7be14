/*
 * Decodes a reply body into text using the charset named in its Content-Type header.
 * parseMediaType reads the header by hand into a lower-case type and the first charset parameter.
 * knownCharset maps that name through alias tables to one of three charsets. Decoding is strict: a
 * header that cannot be parsed, bytes above 0x7F under ASCII, or invalid UTF-8 all throw
 * MalformedReplyError rather than producing replacement text.
 */
#include "data/charset.h"

#include "data/errors.h"

#include <QStringDecoder>

#include <array>
#include <string_view>

namespace tavo {
namespace {

// Any charset name outside these three falls back to Latin1 in decodeBody.
enum class Charset { Utf8, Latin1, Ascii };

struct MediaType {
    QByteArray type;    // lower case "type/subtype"
    std::optional<QByteArray> charset;
};

bool isTokenChar(char c)
{
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

[[noreturn]] void badHeader(const QByteArray &value)
{
    throw MalformedReplyError(QStringLiteral("unparsable Content-Type: %1").arg(QString::fromLatin1(value)));
}

// media-type = type "/" subtype *( OWS ";" OWS [ parameter ] ), parameter values are
// tokens or quoted strings.
MediaType parseMediaType(const QByteArray &value)
{
    // Trimming means the walk starts at the first real character and trailing spaces need no
    // special case.
    const QByteArray s = value.trimmed();
    qsizetype i = 0;
    // Consuming zero characters throws, so an empty type, subtype, parameter name or unquoted
    // value is rejected.
    auto token = [&] {
        const qsizetype start = i;
        while (i < s.size() && isTokenChar(s[i])) ++i;
        if (i == start) badHeader(value);
        return s.mid(start, i - start);
    };
    auto skipOws = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };

    MediaType mt;
    const QByteArray type = token();
    if (i >= s.size() || s[i] != '/') badHeader(value);
    ++i;
    // Example: "Application/JSON; charset=UTF-8" gives type "application/json" and charset
    // "UTF-8"; the value keeps its case and knownCharset lowers it.
    mt.type = (type + '/' + token()).toLower();
    while (true) {
        skipOws();
        if (i == s.size()) break;
        if (s[i] != ';') badHeader(value);
        ++i;
        skipOws();
        // Empty parameters are accepted, as in "text/plain;;charset=x" or a trailing ";".
        if (i == s.size() || s[i] == ';') continue;
        const QByteArray name = token().toLower();
        if (i >= s.size() || s[i] != '=') badHeader(value);
        ++i;
        QByteArray paramValue;
        // Inside quotes a backslash takes the next byte literally; a missing closing quote, or a
        // backslash as the last byte, throws.
        if (i < s.size() && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                const char c = s[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (i == s.size()) badHeader(value);
                    paramValue += s[i++];
                } else {
                    paramValue += c;
                }
            }
            if (!closed) badHeader(value);
        } else {
            paramValue = token();
        }
        // Only the first charset counts; later charset parameters and other parameters are still
        // parsed, and can still throw, but are dropped.
        if (name == "charset" && !mt.charset) mt.charset = paramValue;
    }
    return mt;
}

// IANA's registered names and aliases of the three charsets the client reads.
std::optional<Charset> knownCharset(const QByteArray &name)
{
    static constexpr std::array<std::string_view, 2> utf8{"utf-8", "csutf8"};
    static constexpr std::array<std::string_view, 9> latin1{
        "iso_8859-1:1987", "iso-ir-100", "iso_8859-1", "iso-8859-1", "latin1", "l1", "ibm819", "cp819", "csisolatin1"};
    static constexpr std::array<std::string_view, 10> ascii{
        "us-ascii", "iso-ir-6", "ansi_x3.4-1968", "ansi_x3.4-1986", "iso_646.irv:1991",
        "iso646-us", "us", "ibm367", "cp367", "csascii"};
    // Lowering makes "UTF-8" and "Latin1" match the table entries.
    const QByteArray lower = name.toLower();
    const std::string_view n(lower.constData(), size_t(lower.size()));
    auto in = [n](const auto &names) {
        for (auto candidate : names)
            if (candidate == n) return true;
        return false;
    };
    if (in(utf8)) return Charset::Utf8;
    if (in(latin1)) return Charset::Latin1;
    if (in(ascii)) return Charset::Ascii;
    return std::nullopt;
}

} // namespace

QString decodeBody(const QByteArray &body, const std::optional<QByteArray> &contentType)
{
    // Examples: no header or "text/html" gives Latin1; "application/json" gives UTF-8;
    // "application/json; charset=koi8-r" gives Latin1, because an explicit but unknown charset
    // does not fall back to UTF-8.
    Charset charset = Charset::Latin1;
    if (contentType) {
        const MediaType mt = parseMediaType(*contentType);
        if (mt.charset) {
            charset = knownCharset(*mt.charset).value_or(Charset::Latin1);
        } else if (mt.type == "application/json") {
            charset = Charset::Utf8;
        }
    }

    switch (charset) {
    case Charset::Latin1:
        return QString::fromLatin1(body);
    case Charset::Ascii:
        // For bytes up to 0x7F, Latin1 and ASCII decode the same, so only the range needs
        // checking.
        for (const char c : body)
            if (static_cast<unsigned char>(c) > 0x7F) throw MalformedReplyError(QStringLiteral("reply is not US-ASCII"));
        return QString::fromLatin1(body);
    case Charset::Utf8: {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(body);
        // hasError reports any invalid sequence in the body, so the error is thrown rather than
        // text with replacement characters being returned.
        if (decoder.hasError()) throw MalformedReplyError(QStringLiteral("reply is not valid UTF-8"));
        return text;
    }
    }
    Q_UNREACHABLE();
}

} // namespace tavo
