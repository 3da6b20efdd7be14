/*
 * Sets up the test harness: a throw-away certificate authority and a `localhost` server
 * certificate, made with the `openssl` command the first time they are needed, and a `TestServer`
 * that runs a real `HttpServer` on a free loopback port in its own thread, with a temporary
 * database and a clock the tests move by hand. Requests go through `send`, which opens a new HTTPS
 * client each time, trusts only that authority and parses JSON replies. The destructor stops and
 * joins the server thread before removing its folder. `queryOne` reads the database file directly.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#ifndef OPENSSL_EXECUTABLE
#error "OPENSSL_EXECUTABLE must be defined by the build"
#endif

namespace tavo::server::test {

namespace fs = std::filesystem;

namespace {

// `mkdtemp` fills in the XXXXXX in place, hence the writable buffer from `data()`; the result is
// the path of the new folder, and a failure throws.
std::string tempDir(const char *prefix)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Runs in `dir` through the shell, writing the tool's output to openssl.log there. The single
// quotes around the paths mean `dir` must not contain a quote, and any non-zero exit throws.
void openssl(const std::string &dir, const std::string &arguments)
{
    const std::string command =
        "cd '" + dir + "' && '" OPENSSL_EXECUTABLE "' " + arguments + " >openssl.log 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + arguments);
}

Certificates makeCertificates()
{
    Certificates c;
    c.dir = tempDir("tavo-server-test-certs");
    std::FILE *ext = std::fopen((c.dir + "/ext.cnf").c_str(), "w");
    if (!ext) throw std::runtime_error("cannot write ext.cnf");
    std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n",
               ext);
    std::fclose(ext);
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    openssl(c.dir, "req -x509 " + ec + " -days 2 -subj '/CN=Tavo server test CA' -keyout ca.key -out ca.pem "
                   "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    openssl(c.dir, "req " + ec + " -subj /CN=localhost -keyout server.key -out server.csr");
    openssl(c.dir, "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
                   "-out server.pem");
    c.caFile = c.dir + "/ca.pem";
    c.certFile = c.dir + "/server.pem";
    c.keyFile = c.dir + "/server.key";
    return c;
}

} // namespace

const Certificates &Certificates::get()
{
    // The function-local static is built on the first call only, and that start-up is thread-safe;
    // if it throws, the next call tries again.
    static const Certificates certificates = makeCertificates();
    return certificates;
}

TestServer::TestServer(const std::function<void(Settings &)> &tune)
{
    const Certificates &certs = Certificates::get();
    _dir = tempDir("tavo-server-test");
    _settings.listen = "127.0.0.1";
    // Port 0 lets the system pick a free port; `bind` returns the one it got.
    _settings.port = 0;
    _settings.certFile = certs.certFile;
    _settings.keyFile = certs.keyFile;
    _settings.database = _dir + "/tavo.db";
    _settings.livekitUrl = kLivekitUrl;
    _settings.livekitApiKey = kLivekitKey;
    _settings.livekitApiSecret = kLivekitSecret;
    _settings.hashCost = HashCost::minimum();
    if (tune) tune(_settings);
    _server = std::make_unique<HttpServer>(_settings);
    // The clock is installed before the server thread starts, and the atomic makes `advance` on
    // the test thread visible to the server thread.
    _server->service().setClock([this] { return _now.load(); });
    _port = _server->bind();
    if (_port <= 0) throw std::runtime_error("the test server could not bind");
    _thread = std::thread([this] { _server->run(); });
}

TestServer::~TestServer()
{
    // Stop and join before `reset`, so that no thread is still using the server when it is
    // destroyed.
    _server->stop();
    _thread.join();
    _server.reset();
    std::error_code ignored;
    fs::remove_all(_dir, ignored);
}

HttpReply TestServer::send(const std::string &method, const std::string &path, const std::string &authorization,
                           const std::string &body)
{
    // A new connection for each request, which verifies the server against the test CA alone.
    httplib::SSLClient client("127.0.0.1", _port);
    client.set_ca_cert_path(Certificates::get().caFile.c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(30, 0);
    client.set_read_timeout(60, 0);
    httplib::Headers headers = {{"Accept", "application/json"}};
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    const std::string full = "/api/v1" + path;
    // Any method other than GET, POST or PUT is sent as DELETE.
    httplib::Result result = method == "GET"    ? client.Get(full, headers)
                             : method == "POST" ? client.Post(full, headers, body, "application/json")
                             : method == "PUT"  ? client.Put(full, headers, body, "application/json")
                                                : client.Delete(full, headers, body, "application/json");
    HttpReply reply;
    // On a transport failure the reply keeps status 0 and a null `doc`.
    if (!result) return reply;
    reply.status = result->status;
    reply.body = result->body;
    reply.contentType = result->get_header_value("Content-Type");
    reply.retryAfter = result->get_header_value("Retry-After");
    // Parsing without exceptions: a body that is not JSON comes back discarded and is turned into
    // null.
    reply.doc = json::parse(reply.body, nullptr, false);
    if (reply.doc.is_discarded()) reply.doc = nullptr;
    return reply;
}

HttpReply TestServer::get(const std::string &path, const std::string &token)
{
    // An empty token sends no Authorization header at all.
    return send("GET", path, token.empty() ? "" : "Bearer " + token, {});
}

HttpReply TestServer::post(const std::string &path, const std::string &token, const std::string &body)
{
    return send("POST", path, token.empty() ? "" : "Bearer " + token, body);
}

std::int64_t TestServer::addUser(const std::string &email, const std::string &name, const std::string &password)
{
    return _server->service().addUser(email, name, password, false);
}

std::string TestServer::login(const std::string &email, const std::string &password)
{
    HttpReply reply = post("/login", "", json{{"email", email}, {"password", password}, {"device", "windows"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    // After a failed sign-in the test has already been marked failed, and an empty token is
    // returned.
    if (reply.status != 200 || !reply.doc.is_object() || !reply.doc["token"].is_string()) return {};
    return reply.doc["token"].get<std::string>();
}

// Opens the file read-only, apart from the server. It gives nothing when opening or preparing
// fails or there is no row, and "" for a NULL value; `db` is closed even after a failed open.
std::optional<std::string> queryOne(const std::string &dbFile, const std::string &sql)
{
    sqlite3 *db = nullptr;
    std::optional<std::string> out;
    if (sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            out = text ? text : "";
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

} // namespace tavo::server::test
