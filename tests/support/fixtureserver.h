#pragma once

// A scripted HTTPS/1.1 server on 127.0.0.1 for tests: it answers each request with
// whatever status, headers, charset, body and delay the test sets, records every
// request it receives (headers in the order they arrived), and uses a certificate of
// a throw-away CA generated at test time.

#include "data/api.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslServer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

namespace tavo::test {

using Header = QPair<QByteArray, QByteArray>;

// The throw-away CA and a localhost/127.0.0.1 server certificate, made once per process.
struct TestCertificates {
    QString directory;   // holds ca.pem, server.pem, server.key ($TAVO_TEST_CERT_DIR if set)
    QString caFile;      // PEM of the CA

    static const TestCertificates &get();
};

struct RecordedRequest {
    QByteArray method;
    QByteArray path;          // as sent, e.g. "/api/v1/login"
    QList<Header> headers;    // in the order received, names as sent, values without the blank after the colon
    QByteArray body;

    // The value of the first header with this name (case-insensitive), or a null array.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
};

struct FixtureReply {
    int status = 200;
    QByteArray reason = "OK";
    QList<Header> headers;    // sent as given; Content-Length and Connection are added
    QByteArray body;
    std::chrono::milliseconds delay{0};  // before anything is sent
    bool neverAnswer = false;             // keep the connection open, send nothing
    bool hangUp = false;                  // close the connection without a reply (after `delay`)
    QByteArray raw;                       // when set, sent as is instead of a built reply

    // A reply with "Content-Type: application/json".
    static FixtureReply json(int status, const QByteArray &body);
    // A redirect with the given Location.
    static FixtureReply redirect(int status, const QByteArray &location);
};

class FixtureServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<FixtureReply(const RecordedRequest &)>;

    FixtureServer();
    ~FixtureServer() override;

    // Listens on 127.0.0.1, on a free port unless one is given; false when it cannot.
    bool start(quint16 port = 0);
    quint16 port() const;
    // https://127.0.0.1:<port>/api/v1
    QUrl baseUrl() const;
    // An ApiConfig pointing at this server and trusting the test CA.
    ApiConfig apiConfig(std::chrono::milliseconds timeLimit = Api::kTimeLimit) const;

    // Replies for a method and a full path ("/api/v1/me"); later calls replace earlier
    // ones for the same route. Unrouted requests get 404 with an empty body.
    void on(const QByteArray &method, const QByteArray &path, FixtureReply reply);
    void on(const QByteArray &method, const QByteArray &path, Handler handler);

    const QList<RecordedRequest> &requests() const;
    void clearRequests();
    // Connections accepted so far (each request should come on a new one).
    int connectionCount() const;

signals:
    void requestReceived(const tavo::test::RecordedRequest &request);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace tavo::test
