#include "support/fixtureserver.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <map>
#include <utility>

#ifndef OPENSSL_EXECUTABLE
#error "OPENSSL_EXECUTABLE must be defined by the build"
#endif

namespace tavo::test {
namespace {

// Runs one openssl command in `dir`; false (with its output on stderr) when it fails.
bool openssl(const QString &dir, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(OPENSSL_EXECUTABLE), arguments);
    // The wait is at most 60 s, and a time-out, a crash or a non-zero exit code all count as
    // failure. Channels are merged so that readAll prints stdout and stderr together in the
    // message.
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "openssl %s failed: %s\n", qPrintable(arguments.join(QLatin1Char(' '))),
                     process.readAll().constData());
        return false;
    }
    return true;
}

// Any failed step returns a TestCertificates whose caFile is empty; start and get callers treat
// that as "no certificates".
TestCertificates makeCertificates()
{
    // Kept for the whole process: every server of every test uses the same files.
    // A test whose client is built to trust a CA at a fixed place names that folder.
    static QTemporaryDir dir;
    TestCertificates certs;
    // With TAVO_TEST_CERT_DIR set, the files go to that folder and stay after the run; otherwise
    // they live in the process-wide temporary folder.
    QString d = qEnvironmentVariable("TAVO_TEST_CERT_DIR");
    if (!d.isEmpty()) {
        if (!QDir().mkpath(d)) return certs;
    } else {
        if (!dir.isValid()) return certs;
        d = dir.path();
    }
    QFile ext(d + QStringLiteral("/ext.cnf"));
    if (!ext.open(QIODevice::WriteOnly)) return certs;
    ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    ext.close();
    // There are three steps: a self-signed CA valid for two days, then a server key and CSR, then
    // the CSR signed by that CA with ext.cnf. The && chain skips the later steps once one fails.
    const bool ok =
        openssl(d, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Tavo test CA",
                    "-keyout", "ca.key", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign"}) &&
        openssl(d, {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key", "-out",
                    "server.csr"}) &&
        openssl(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                    "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem"});
    if (!ok) return certs;
    // directory and caFile are filled only after all three commands succeed.
    certs.directory = d;
    certs.caFile = d + QStringLiteral("/ca.pem");
    return certs;
}

// Room for a test's whole request; anything bigger is a fault of the client under test.
constexpr qsizetype kMaxRequest = 8 * 1024 * 1024;

} // namespace

// The function-local static runs makeCertificates once, on first use. A failed result is cached
// too, so later calls never retry.
const TestCertificates &TestCertificates::get()
{
    static const TestCertificates certs = makeCertificates();
    return certs;
}

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    // The scan is linear and the first match wins, so a repeated header reports its first value.
    for (const Header &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const Header &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

FixtureReply FixtureReply::json(int status, const QByteArray &body)
{
    // The reason is "OK" only for 200 and "Fixture" for every other status. The header list is
    // exactly one Content-Type.
    FixtureReply reply;
    reply.status = status;
    reply.reason = status == 200 ? QByteArray("OK") : QByteArray("Fixture");
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body;
    return reply;
}

FixtureReply FixtureReply::redirect(int status, const QByteArray &location)
{
    // There is no body, so the sent reply carries "Content-Length: 0" next to Location.
    FixtureReply reply;
    reply.status = status;
    reply.reason = "Redirect";
    reply.headers = {{"Location", location}};
    return reply;
}

// owner is the QObject used as context for every signal connection and as the emitter of
// requestReceived. routes match method and raw path exactly, query included. requests keeps
// arrival order, and connections counts started handshakes.
struct FixtureServer::Impl {
    FixtureServer *owner = nullptr;
    QSslServer server;
    std::map<std::pair<QByteArray, QByteArray>, Handler> routes;
    QList<RecordedRequest> requests;
    int connections = 0;

    // Per connection: bytes so far and whether its one request has been read.
    struct Conn {
        QByteArray buffer;
        bool done = false;
    };
    QHash<QSslSocket *, Conn> conns;

    void accept(QSslSocket *socket);
    void readFrom(QSslSocket *socket);
    void answer(QSslSocket *socket, const RecordedRequest &request);
};

// The entry is inserted before anything can call readFrom, because readFrom drops input from
// unknown sockets. The closing readFrom picks up bytes that were buffered before readyRead was
// connected.
void FixtureServer::Impl::accept(QSslSocket *socket)
{
    conns.insert(socket, {});
    QObject::connect(socket, &QSslSocket::readyRead, owner, [this, socket] { readFrom(socket); });
    // The socket is deleted later rather than at once because this runs inside the socket's own
    // disconnected signal.
    QObject::connect(socket, &QSslSocket::disconnected, owner, [this, socket] {
        conns.remove(socket);
        socket->deleteLater();
    });
    readFrom(socket);
}

void FixtureServer::Impl::readFrom(QSslSocket *socket)
{
    auto it = conns.find(socket);
    // Unknown sockets and sockets whose request is done are drained and ignored, so a second
    // request on one connection is never answered.
    if (it == conns.end() || it->done) {
        socket->readAll();
        return;
    }
    it->buffer += socket->readAll();
    const qsizetype headEnd = it->buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        // A head with no blank line yet is waited for, unless it already exceeds 8 MiB (8,388,608
        // bytes); then the connection is aborted.
        if (it->buffer.size() > kMaxRequest) socket->abort();
        return;
    }

    RecordedRequest request;
    // Lines are split on '\n' alone. The request line is trimmed, and header lines lose their
    // trailing '\r' below.
    const QList<QByteArray> lines = it->buffer.left(headEnd).split('\n');
    // "GET /api/v1/me HTTP/1.1" splits into three parts; a line with fewer than two parts is
    // aborted.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() < 2) {
        socket->abort();
        return;
    }
    request.method = requestLine[0];
    request.path = requestLine[1];
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        // A line without a colon, or with the colon first, is skipped and not recorded.
        if (colon <= 0) continue;
        // Only the blank after the colon goes: a value's trailing blanks are part of the test.
        qsizetype start = colon + 1;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        Header h{line.left(colon), line.mid(start)};
        // If Content-Length repeats, the last one counts. A value that does not parse gives 0, so
        // no body is read.
        if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0) contentLength = h.second.trimmed().toLongLong();
        request.headers.append(h);
    }
    const qsizetype bodyStart = headEnd + 4;
    // Example: head end at 40 with Content-Length 5 needs at least 49 buffered bytes. Fewer means
    // waiting for more, and a declared length above 8 MiB aborts instead.
    if (it->buffer.size() - bodyStart < contentLength) {
        if (contentLength > kMaxRequest) socket->abort();
        return;
    }
    // Bytes past the declared length are dropped with the buffer clear.
    request.body = it->buffer.mid(bodyStart, contentLength);
    it->done = true;
    it->buffer.clear();

    requests.append(request);
    // The signal goes out before any reply, so a slot sees the request while the client is still
    // waiting.
    emit owner->requestReceived(request);
    // A slot connected to requestReceived may have stopped the server.
    if (conns.contains(socket)) answer(socket, request);
}

void FixtureServer::Impl::answer(QSslSocket *socket, const RecordedRequest &request)
{
    // An unrouted request gets 404 "Not Found" with no extra headers and an empty body.
    const auto route = routes.find({request.method, request.path});
    FixtureReply reply;
    if (route != routes.end()) {
        reply = route->second(request);
    } else {
        reply.status = 404;
        reply.reason = "Not Found";
    }
    // With neverAnswer, nothing is written and the socket stays open until the client gives up.
    if (reply.neverAnswer) return;

    // reply is captured by value because a delayed send runs after answer has returned. hangUp
    // beats raw, and raw beats a built reply.
    const auto send = [reply, socket] {
        if (reply.hangUp) {
            socket->disconnectFromHost();
            return;
        }
        if (!reply.raw.isEmpty()) {
            socket->write(reply.raw);
            socket->disconnectFromHost();
            return;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reply.reason + "\r\n";
        for (const Header &h : reply.headers) out += h.first + ": " + h.second + "\r\n";
        // Content-Length is always computed from the body.
        out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        out += reply.body;
        socket->write(out);
        socket->disconnectFromHost();
    };
    // The delay holds back all three forms alike: hang-up, raw bytes and the built reply.
    if (reply.delay.count() > 0) {
        // Owned by the socket, so it never fires for a connection that is gone.
        auto *timer = new QTimer(socket);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, socket, send);
        timer->start(reply.delay);
    } else {
        send();
    }
}

FixtureServer::FixtureServer() : d(std::make_unique<Impl>())
{
    d->owner = this;
    // Each TCP connection counts, whether or not its handshake succeeds.
    connect(&d->server, &QSslServer::startedEncryptionHandshake, this, [this] { ++d->connections; });
    // All pending sockets are taken in one pass, since one signal may stand for several. A
    // QSslServer hands out QSslSocket objects, which is why the static_cast holds.
    connect(&d->server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = d->server.nextPendingConnection()) d->accept(static_cast<QSslSocket *>(socket));
    });
}

FixtureServer::~FixtureServer()
{
    // Sockets are children of the server; drop our bookkeeping before they go.
    d->server.disconnect(this);
    // Each live socket's connections to this object are cut, so a disconnected signal fired while
    // the sockets are torn down cannot reach the lambdas that use conns.
    for (auto it = d->conns.begin(); it != d->conns.end(); ++it) QObject::disconnect(it.key(), nullptr, this, nullptr);
    d->conns.clear();
    d->server.close();
}

bool FixtureServer::start(quint16 port)
{
    const TestCertificates &certs = TestCertificates::get();
    // start returns false when certificates are missing, the key file cannot be read, the key or
    // certificate does not parse, or listen fails.
    if (certs.caFile.isEmpty()) return false;
    QFile keyFile(certs.directory + QStringLiteral("/server.key"));
    if (!keyFile.open(QIODevice::ReadOnly)) return false;
    const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certs.directory + QStringLiteral("/server.pem"));
    if (key.isNull() || chain.isEmpty()) return false;

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(chain.first());
    tls.setPrivateKey(key);
    // VerifyNone means the server never asks the client for a certificate.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    d->server.setSslConfiguration(tls);
    // Port 0 lets the system pick a free port, which port() then reports.
    return d->server.listen(QHostAddress::LocalHost, port);
}

// This is 0 while the server is not listening.
quint16 FixtureServer::port() const { return d->server.serverPort(); }

// The URL names the IP literal, so it differs in origin from the same server reached as localhost.
QUrl FixtureServer::baseUrl() const { return QUrl(QStringLiteral("https://127.0.0.1:%1/api/v1").arg(port())); }

ApiConfig FixtureServer::apiConfig(std::chrono::milliseconds timeLimit) const
{
    ApiConfig config;
    config.baseUrl = baseUrl();
    config.timeLimit = timeLimit;
    // The test CA is added as an extra CA, so the client accepts this server's certificate.
    config.extraCaCertificates = QSslCertificate::fromPath(TestCertificates::get().caFile);
    return config;
}

void FixtureServer::on(const QByteArray &method, const QByteArray &path, FixtureReply reply)
{
    // The fixed reply is wrapped in a handler that returns a copy for every request.
    on(method, path, Handler([reply](const RecordedRequest &) { return reply; }));
}

void FixtureServer::on(const QByteArray &method, const QByteArray &path, Handler handler)
{
    // operator[] overwrites, so a later on() for the same method and path replaces the earlier
    // handler.
    d->routes[{method, path}] = std::move(handler);
}

const QList<RecordedRequest> &FixtureServer::requests() const { return d->requests; }

// Only the recorded list is cleared; routes and the connection count stay.
void FixtureServer::clearRequests() { d->requests.clear(); }

int FixtureServer::connectionCount() const { return d->connections; }

} // namespace tavo::test
