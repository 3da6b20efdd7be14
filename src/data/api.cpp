#include "data/api.h"

#include "data/charset.h"
#include "data/store.h"

#include <QCoro/QCoroNetworkReply>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>


namespace tavo {
namespace {

ApiConfig &currentConfig()
{
    static ApiConfig config = ApiConfig::builtIn();
    return config;
}

QSslConfiguration tlsFor(const ApiConfig &config)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Certificates are always verified; an extra CA only widens whom we trust.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!config.extraCaCertificates.isEmpty()) {
        static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        tls.setCaCertificates(system + config.extraCaCertificates);
    }
    return tls;
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port(443) == b.port(443);
}

bool followable(int status, bool isGet)
{
    if (isGet) return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    return status == 303;
}

// Errors below 200 are the network and proxy layers; a reply that never got a usable
// status line is a transport failure too. Everything else carries an HTTP status that
// the status rules handle.
bool isTransportFailure(const QNetworkReply &reply)
{
    const auto error = reply.error();
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return error != QNetworkReply::NoError;
    return (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) ||
           error == QNetworkReply::ProtocolFailure || error == QNetworkReply::ProtocolUnknownError;
}

std::optional<QByteArray> header(const QNetworkReply &reply, const QByteArray &name)
{
    if (!reply.hasRawHeader(name)) return std::nullopt;
    return reply.rawHeader(name);
}

QString jsonToText(const Json &value)
{
    if (value.is_string()) return fromStd(value.get_ref<const std::string &>());
    return fromStd(value.dump());
}

// The coroutine resumes from inside the reply's own signals (finished, or abort() from
// the deadline), so nothing of the exchange may be deleted while those are on the stack.
struct LaterDeleter {
    void operator()(QObject *object) const { object->deleteLater(); }
};

} // namespace

const ApiConfig &Api::config() { return currentConfig(); }

void Api::setConfig(ApiConfig config) { currentConfig() = std::move(config); }

QCoro::Task<std::optional<Json>> Api::_req(QString method, QString path, std::optional<Json> body)
{
    const RawReply reply = co_await _exchange(std::move(method), std::move(path), std::move(body));
    co_return _readReply(reply.status, reply.body, reply.contentType);
}

QCoro::Task<RawReply> Api::_exchange(QString method, QString path, std::optional<Json> body)
{
    const ApiConfig config = currentConfig();
    const QUrl base = config.baseUrl;
    QUrl target(base.toString() + path, QUrl::StrictMode);
    if (!target.isValid()) throw TransportError(QStringLiteral("invalid address: %1").arg(target.errorString()));

    // The token is read once, when the request starts.
    const std::optional<QString> token = Store::token();
    bool isGet = method == QLatin1String("GET");
    const QByteArray payload = (!isGet && body) ? QByteArray::fromStdString(body->dump()) : QByteArray();
    const QSslConfiguration tls = tlsFor(config);

    // One client, and so one connection, per request: it goes away with this frame.
    const std::unique_ptr<QNetworkAccessManager, LaterDeleter> client(new QNetworkAccessManager);
    client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    client->setAutoDeleteReplies(false);

    bool timedOut = false;
    QPointer<QNetworkReply> inFlight;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, client.get(), [&] {
        timedOut = true;
        // Aborting finishes the reply and resumes this coroutine at once, which ends
        // this frame and its timer: do it from the event loop, not from the timer.
        if (inFlight) QMetaObject::invokeMethod(inFlight.data(), &QNetworkReply::abort, Qt::QueuedConnection);
    });
    deadline.start(config.timeLimit);

    for (int redirects = 0;; ++redirects) {
        QNetworkRequest request(target);
        request.setSslConfiguration(tls);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        request.setRawHeader("Accept", "application/json");
        // The bearer token never leaves the server's own origin, even through a redirect.
        if (token && sameOrigin(target, base)) request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
        if (!isGet) request.setRawHeader("Content-Type", "application/json");

        std::unique_ptr<QNetworkReply, LaterDeleter> reply(isGet ? client->get(request) : client->post(request, payload));
        inFlight = reply.get();
        co_await reply.get();
        if (timedOut) throw TimeoutError(QStringLiteral("no complete reply within %1 ms").arg(config.timeLimit.count()));
        if (isTransportFailure(*reply)) throw TransportError(reply->errorString());

        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 300 && status < 400 && followable(status, isGet) && reply->hasRawHeader("Location")) {
            if (redirects == kMaxRedirects) throw TransportError(QStringLiteral("more than %1 redirects").arg(kMaxRedirects));
            const QUrl next = target.resolved(QUrl(QString::fromUtf8(reply->rawHeader("Location")), QUrl::StrictMode));
            if (!next.isValid() || (next.scheme() != QLatin1String("https") && next.scheme() != QLatin1String("http")))
                throw TransportError(QStringLiteral("redirect to an unusable address"));
            if (target.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https"))
                throw TransportError(QStringLiteral("redirect from HTTPS to HTTP refused"));
            if (status == 303) isGet = true;
            target = next;
            continue;
        }

        co_return RawReply{status, reply->readAll(), header(*reply, "Content-Type")};
    }
}

std::optional<Json> Api::_readReply(int status, const QByteArray &body, const std::optional<QByteArray> &contentType)
{
    // Decoding comes before the status: an undecodable body fails whatever the status.
    const QString text = decodeBody(body, contentType);
    if (status < 200 || status > 299) throw ApiError(status, _err(text, status));
    if (text.isEmpty()) return std::nullopt;
    Json json = Json::parse(text.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) throw MalformedReplyError(QStringLiteral("reply is not valid JSON"));
    return json;
}

QString Api::_err(const QString &body, std::int64_t status)
{
    const QString fallback = QStringLiteral("Erreur %1").arg(status);
    try {
        const Json json = Json::parse(body.toStdString(), nullptr, /*allow_exceptions=*/false);
        if (!json.is_object()) return fallback;
        if (const auto message = json.find("message"); message != json.end() && !message->is_null())
            return jsonToText(*message);
        if (const auto errors = json.find("errors"); errors != json.end() && errors->is_object() && !errors->empty()) {
            const Json &first = errors->begin().value();
            if (first.is_array() && !first.empty()) return jsonToText(first.front());
        }
    } catch (const std::exception &) {
        // Anything unexpected in the body falls back to the status text.
    }
    return fallback;
}

QCoro::Task<Me> Api::login(QString email, QString password)
{
    Json body = {{"email", toStd(email)}, {"password", toStd(password)}, {"device", "windows"}};
    const std::optional<Json> reply = co_await _req(QStringLiteral("POST"), QStringLiteral("/login"), std::move(body));
    if (!reply) throw ShapeError(QStringLiteral("empty sign-in reply"));
    const Json &obj = jsonread::object(*reply, "sign-in reply");
    // The token is kept as soon as it is read, even if the user record turns out bad.
    Store::setToken(jsonread::text(obj, "token"));
    co_return Me::fromJson(jsonread::objectMember(obj, "user"));
}

QCoro::Task<Me> Api::me()
{
    const std::optional<Json> reply = co_await _req(QStringLiteral("GET"), QStringLiteral("/me"));
    if (!reply) throw ShapeError(QStringLiteral("empty reply"));
    co_return Me::fromJson(jsonread::objectMember(jsonread::object(*reply, "reply"), "user"));
}

QCoro::Task<> Api::logout()
{
    try {
        co_await _req(QStringLiteral("POST"), QStringLiteral("/logout"));
    } catch (const std::exception &) {
        // Signing out always succeeds locally.
    }
    Store::clear();
}

} // namespace tavo
