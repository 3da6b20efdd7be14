#pragma once

// A real server on a free loopback port with a throw-away CA and database, and an HTTPS
// client that trusts that CA and nothing else. Time is a hand-moved clock.

#include "httpserver.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tavo::server::test {

using nlohmann::json;

struct Certificates {
    std::string dir, caFile, certFile, keyFile;
    // Made once per test program with the openssl command.
    static const Certificates &get();
};

struct HttpReply {
    int status = 0; // 0: the exchange failed
    std::string body;
    std::string contentType;
    std::string retryAfter;
    json doc; // the parsed body, null when empty or not JSON
};

constexpr const char *kLivekitKey = "test-key";
constexpr const char *kLivekitSecret = "test-secret-0123456789abcdef";
constexpr const char *kLivekitUrl = "ws://127.0.0.1:7880";

class TestServer {
public:
    // `tune` may change the settings before the server starts.
    explicit TestServer(const std::function<void(Settings &)> &tune = {});
    ~TestServer();

    HttpReply get(const std::string &path, const std::string &token = {});
    HttpReply post(const std::string &path, const std::string &token = {}, const std::string &body = {});
    HttpReply post(const std::string &path, const std::string &token, const json &body)
    {
        return post(path, token, body.dump());
    }
    // Any method, raw headers left to the caller.
    HttpReply send(const std::string &method, const std::string &path, const std::string &authorization,
                   const std::string &body);

    std::int64_t addUser(const std::string &email, const std::string &name, const std::string &password = "motdepasse1");
    // Signs in and returns the bearer token (fails the test when it cannot).
    std::string login(const std::string &email, const std::string &password = "motdepasse1");

    void advance(std::int64_t ms) { _now += ms; }
    std::int64_t now() const { return _now; }
    const Settings &settings() const { return _settings; }
    const std::string &databaseFile() const { return _settings.database; }
    int port() const { return _port; }

private:
    std::string _dir;
    Settings _settings;
    std::atomic<std::int64_t> _now{1'760'000'000'000};
    std::unique_ptr<HttpServer> _server;
    std::thread _thread;
    int _port = -1;
};

// Reads one value of the database file directly (first column of the first row).
std::optional<std::string> queryOne(const std::string &dbFile, const std::string &sql);

} // namespace tavo::server::test
