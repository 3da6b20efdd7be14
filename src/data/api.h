#pragma once

#include "data/errors.h"
#include "data/json.h"
#include "data/models.h"

#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace tavo {

// Where requests go and how long they may take. The built-in values are fixed when
// the program is built; tests point the same code at a loopback server.
struct ApiConfig {
    QUrl baseUrl;                            // https://host[:port]/api/v1, no trailing slash
    std::chrono::milliseconds timeLimit{};   // whole exchange, redirects included
    QList<QSslCertificate> extraCaCertificates; // trusted besides the system's

    static ApiConfig builtIn();
};

// A complete reply as it came off the wire, before anything is read from it.
struct RawReply {
    int status = 0;
    QByteArray body;
    std::optional<QByteArray> contentType;
};

// The program's only door to the organisation's server: stateless operations, one per
// endpoint, all going through `_req`.
class Api {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{20'000};
    static constexpr int kMaxRedirects = 5;

    static const ApiConfig &config();
    static void setConfig(ApiConfig config);

    // Sends one request and returns the reply's JSON, or none for an empty 2xx body.
    // Throws ApiError, TransportError, TimeoutError or MalformedReplyError.
    static QCoro::Task<std::optional<Json>> _req(QString method, QString path, std::optional<Json> body = std::nullopt);
    // The exchange itself: connection, redirects and time limit, up to the full body.
    static QCoro::Task<RawReply> _exchange(QString method, QString path, std::optional<Json> body = std::nullopt);
    // Turns a complete reply into its JSON (none for an empty 2xx body), or throws.
    static std::optional<Json> _readReply(int status, const QByteArray &body, const std::optional<QByteArray> &contentType);
    // The user-facing message of a refused request; never fails.
    static QString _err(const QString &body, std::int64_t status);

    static QCoro::Task<Me> login(QString email, QString password);
    static QCoro::Task<Me> me();
    static QCoro::Task<> logout();

    // Presence, directory, conversations and calls.
    static QCoro::Task<> ping();
    static QCoro::Task<QList<Contact>> contacts();
    static QCoro::Task<QList<Msg>> messages(std::int64_t contactId);
    static QCoro::Task<Msg> send(std::int64_t contactId, QString text);
    static QCoro::Task<CallJoin> startCall(std::int64_t calleeId, QString mode);
    static QCoro::Task<QString> callStatus(std::int64_t callId);
    static QCoro::Task<CallJoin> accept(std::int64_t callId);
    static QCoro::Task<> decline(std::int64_t callId);
    static QCoro::Task<> cancel(std::int64_t callId);
    static QCoro::Task<std::optional<Incoming>> incoming();

    // Readers of the list replies, shared by the endpoints and the benchmarks. The whole
    // reading of a raw reply (decoding, parsing, records) is what the endpoints run on a
    // worker thread, so that a large directory never stalls the UI thread.
    static QList<Contact> _readContacts(const std::optional<Json> &reply);
    static QList<Msg> _readMessages(const std::optional<Json> &reply);
    static QList<Contact> _readContacts(const RawReply &reply);
    static QList<Msg> _readMessages(const RawReply &reply);
};

} // namespace tavo
