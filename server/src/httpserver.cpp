#include "httpserver.h"

#include <sys/socket.h>

#include <httplib.h>

#include <cstdio>

namespace tavo::server {

namespace {

constexpr const char *kPrefix = "/api/v1";

void sendJson(httplib::Response &res, int status, const nlohmann::json &body)
{
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

const char *messageFor(int status)
{
    switch (status) {
    case 400: return "Requête invalide.";
    case 404: return "Adresse inconnue.";
    case 405: return "Méthode non autorisée pour cette adresse.";
    case 413: return "La requête est trop volumineuse.";
    case 414: return "L'adresse de la requête est trop longue.";
    default: return status >= 500 ? "Erreur interne du serveur." : "Requête refusée.";
    }
}

} // namespace

HttpServer::HttpServer(const Settings &settings) : _settings(settings)
{
    _http = std::make_unique<httplib::SSLServer>(_settings.certFile.c_str(), _settings.keyFile.c_str());
    if (!_http->is_valid())
        throw SettingsError("impossible de charger le certificat " + _settings.certFile + " et sa clé " +
                            _settings.keyFile);
    _service = std::make_unique<Service>(_settings);

    // Every client request comes on a connection of its own, and a slow or idle peer
    // holds a worker until its time-out: more workers than cores keeps the others served.
    const int workers = _settings.workerThreads;
    _http->new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<std::size_t>(workers)); };
    // The library sets only SO_REUSEPORT on Linux, which does not let a restarted server
    // bind while the last run's connections sit in TIME_WAIT: ask for SO_REUSEADDR too.
    _http->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    });
    _http->set_payload_max_length(kMaxBodyBytes);
    _http->set_read_timeout(10, 0);
    _http->set_write_timeout(10, 0);

    const auto api = [this](const httplib::Request &req, httplib::Response &res) {
        Request request;
        request.method = req.method;
        request.path = req.path.substr(std::char_traits<char>::length(kPrefix));
        request.authorization = req.get_header_value("Authorization");
        request.body = req.body;
        request.address = req.remote_addr;
        const Reply reply = _service->handle(request);
        if (reply.retryAfterSeconds > 0) res.set_header("Retry-After", std::to_string(reply.retryAfterSeconds));
        if (reply.body) {
            sendJson(res, reply.status, *reply.body);
        } else {
            res.status = reply.status;
        }
    };
    const std::string pattern = std::string(kPrefix) + "(/.*)?";
    // Every method reaches the Service, which answers 405 where one does not belong.
    _http->Get(pattern, api).Post(pattern, api).Put(pattern, api).Patch(pattern, api).Delete(pattern, api);

    // What the library answers by itself (unknown address, body too big) gets a JSON body too.
    _http->set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) sendJson(res, res.status, {{"message", messageFor(res.status)}});
    });
    _http->set_exception_handler([](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        // Method and path only: headers and bodies may hold passwords and tokens.
        std::fprintf(stderr, "tavo-server: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), what.c_str());
        sendJson(res, 500, {{"message", messageFor(500)}});
    });
    if (_settings.logRequests)
        _http->set_logger([](const httplib::Request &req, const httplib::Response &res) {
            std::fprintf(stderr, "%s %s %s %d\n", req.remote_addr.c_str(), req.method.c_str(), req.path.c_str(),
                         res.status);
        });
}

HttpServer::~HttpServer()
{
    stop();
}

int HttpServer::bind()
{
    if (_settings.port == 0) return _http->bind_to_any_port(_settings.listen);
    return _http->bind_to_port(_settings.listen, _settings.port) ? _settings.port : -1;
}

bool HttpServer::run()
{
    return _http->listen_after_bind();
}

void HttpServer::stop()
{
    if (_http) _http->stop();
}

} // namespace tavo::server
