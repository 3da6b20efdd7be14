#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tavo {

// Decodes a reply body by its Content-Type header, strictly: UTF-8, ISO-8859-1 and
// US-ASCII under any of their registered names; "application/json" without a charset
// is UTF-8; everything else is read as ISO-8859-1. Bytes that are not valid in the
// chosen encoding, or a header that does not parse as a media type, throw
// MalformedReplyError.
QString decodeBody(const QByteArray &body, const std::optional<QByteArray> &contentType);

} // namespace tavo
