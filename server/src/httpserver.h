#pragma once

#include "service.h"
#include "settings.h"

#include <memory>

namespace httplib {
class SSLServer;
}

namespace tavo::server {

// The API over HTTPS: every address under /api/v1 goes to the Service; every reply,
// errors included, is JSON (or the empty incoming-call reply).
class HttpServer {
public:
    // Opens the database and loads the certificate; throws SettingsError when it cannot.
    explicit HttpServer(const Settings &settings);
    ~HttpServer();

    // Binds the listening socket; port 0 takes any free port. Returns the port.
    int bind();
    // Serves until stop(); returns false when serving could not start.
    bool run();
    void stop();

    Service &service() { return *_service; }

private:
    Settings _settings;
    std::unique_ptr<Service> _service;
    std::unique_ptr<httplib::SSLServer> _http;
};

} // namespace tavo::server
