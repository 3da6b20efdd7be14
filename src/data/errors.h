#pragma once

#include <QString>

#include <cstdint>
#include <exception>
#include <string>

namespace tavo {

// Every way a request to the server can fail. Callers catch `ApiError` when they
// need the server's own message and `ApiFailure` for everything else.
class ApiFailure : public std::exception {
public:
    explicit ApiFailure(QString detail) : _detail(std::move(detail)), _what(_detail.toStdString()) {}
    const char *what() const noexcept override { return _what.c_str(); }
    // Diagnostic text for tests and debugging; never shown to the user.
    const QString &detail() const { return _detail; }

private:
    QString _detail;
    std::string _what;
};

// The server answered with a status outside 200..299.
class ApiError : public ApiFailure {
public:
    ApiError(std::int64_t status, QString message)
        : ApiFailure(QStringLiteral("HTTP %1: %2").arg(status).arg(message)), status(status), message(std::move(message)) {}
    std::int64_t status;
    QString message;
};

// Could not connect, send or receive, or the redirect chain was too long or unsafe.
class TransportError : public ApiFailure {
public:
    using ApiFailure::ApiFailure;
};

// The whole exchange did not finish within the time limit.
class TimeoutError : public ApiFailure {
public:
    using ApiFailure::ApiFailure;
};

// The reply body could not be decoded, its Content-Type could not be parsed,
// or a 2xx body was not valid JSON.
class MalformedReplyError : public ApiFailure {
public:
    using ApiFailure::ApiFailure;
};

// The reply decoded fine but does not have the shape the client reads.
class ShapeError : public ApiFailure {
public:
    using ApiFailure::ApiFailure;
};

} // namespace tavo
