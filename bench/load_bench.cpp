// Load on the organisation server from many polling clients: each simulated client
// signs in once, then every 3 seconds does what the client's poll tick does (a presence
// ping every 8th tick, the directory, its open conversation, the ringing-call check),
// one request after the other, each on a new HTTPS connection. The server runs in this
// process on a loopback port with a throw-away CA and database; the clients run on a
// few threads of their own.
//
//   tavo_load_bench [seconds=60] [clients=200] [burst]
//
// With "burst", every client ticks at the same instant, period after period (all of
// them coming back at once after a network outage, say), instead of spread over the
// period as clients that signed in at different times.
//
// Prints requests per second, latency percentiles, errors and late ticks.
#include "httpserver.h"
#include "settings.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef OPENSSL_EXECUTABLE
#error "OPENSSL_EXECUTABLE must be defined by the build"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavo::server::HttpServer;
using tavo::server::Request;
using tavo::server::Settings;

constexpr auto kPollPeriod = 3s;
constexpr int kClientThreads = 8;
constexpr int kMessagesPerConversation = 20;
// A tick that starts this much after its time means the load generator fell behind.
constexpr auto kLateTick = 100ms;

std::string tempDir()
{
    std::string pattern = (fs::temp_directory_path() / "tavo-load-bench.XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void openssl(const std::string &dir, const std::string &arguments)
{
    const std::string command = "cd '" + dir + "' && '" OPENSSL_EXECUTABLE "' " + arguments + " >openssl.log 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + arguments);
}

// A CA and a certificate for 127.0.0.1 signed by it, as a deployment would have.
void makeCertificates(const std::string &dir)
{
    std::FILE *ext = std::fopen((dir + "/ext.cnf").c_str(), "w");
    if (!ext) throw std::runtime_error("cannot write ext.cnf");
    std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", ext);
    std::fclose(ext);
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    openssl(dir, "req -x509 " + ec + " -days 2 -subj '/CN=Tavo load bench CA' -keyout ca.key -out ca.pem "
                 "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    openssl(dir, "req " + ec + " -subj /CN=localhost -keyout server.key -out server.csr");
    openssl(dir, "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
                 "-out server.pem");
}

struct SimClient {
    std::string token;
    std::int64_t peer = 0; // the contact whose conversation is open
    int tick = 0;
};

struct Figures {
    std::mutex mutex;
    std::vector<double> latenciesMs;
    std::map<std::string, int> errors; // "GET /contacts 500", "POST /presence/ping: no reply"...
    long lateTicks = 0;
    long ticks = 0;
};

class Load {
public:
    Load(int port, std::string caFile, std::vector<SimClient> clients, bool burst)
        : _port(port), _caFile(std::move(caFile)), _clients(std::move(clients)), _burst(burst)
    {
    }

    void run(std::chrono::seconds duration)
    {
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + duration;
        std::vector<std::thread> threads;
        for (int t = 0; t < kClientThreads; ++t)
            threads.emplace_back([this, t, start, end] { _thread(t, start, end); });
        for (std::thread &thread : threads) thread.join();
    }

    Figures &figures() { return _figures; }

private:
    // Each thread owns every kClientThreads-th client; the clients' first ticks are
    // spread evenly over one period unless they come in a burst.
    void _thread(int index, Clock::time_point start, Clock::time_point end)
    {
        using Due = std::pair<Clock::time_point, std::size_t>;
        std::priority_queue<Due, std::vector<Due>, std::greater<>> schedule;
        const Clock::duration period = kPollPeriod;
        const auto n = static_cast<Clock::rep>(_clients.size());
        for (std::size_t i = std::size_t(index); i < _clients.size(); i += kClientThreads)
            schedule.push({start + (_burst ? Clock::duration::zero() : period * static_cast<Clock::rep>(i) / n), i});
        std::vector<double> latencies;
        std::map<std::string, int> errors;
        long late = 0, ticks = 0;
        while (!schedule.empty()) {
            const auto [due, i] = schedule.top();
            schedule.pop();
            if (due >= end) continue;
            std::this_thread::sleep_until(due);
            if (Clock::now() - due > kLateTick) ++late;
            ++ticks;
            _tick(_clients[i], latencies, errors);
            schedule.push({due + kPollPeriod, i});
        }
        std::lock_guard lock(_figures.mutex);
        _figures.latenciesMs.insert(_figures.latenciesMs.end(), latencies.begin(), latencies.end());
        for (const auto &[what, count] : errors) _figures.errors[what] += count;
        _figures.lateTicks += late;
        _figures.ticks += ticks;
    }

    // One poll tick, in the client's order; a failed step does not stop the next ones
    // here, so that every request is counted.
    void _tick(SimClient &c, std::vector<double> &latencies, std::map<std::string, int> &errors)
    {
        if (c.tick % 8 == 0) _request("POST", "/presence/ping", c.token, latencies, errors);
        _request("GET", "/contacts", c.token, latencies, errors);
        _request("GET", "/messages/" + std::to_string(c.peer), c.token, latencies, errors);
        _request("GET", "/calls/incoming", c.token, latencies, errors);
        ++c.tick;
    }

    void _request(const char *method, const std::string &path, const std::string &token, std::vector<double> &latencies,
                  std::map<std::string, int> &errors)
    {
        const Clock::time_point t0 = Clock::now();
        // A new client and connection for every request, as the program does.
        httplib::SSLClient client("127.0.0.1", _port);
        client.set_ca_cert_path(_caFile.c_str());
        client.enable_server_certificate_verification(true);
        client.set_keep_alive(false);
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(20, 0);
        const httplib::Headers headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + token}};
        const std::string full = "/api/v1" + path;
        httplib::Result result = std::string(method) == "GET" ? client.Get(full, headers)
                                                              : client.Post(full, headers, "", "application/json");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        latencies.push_back(ms);
        const std::string route = std::string(method) + " " + (path.rfind("/messages/", 0) == 0 ? "/messages/{id}" : path);
        if (!result)
            ++errors[route + ": " + httplib::to_string(result.error())];
        else if (result->status < 200 || result->status >= 300)
            ++errors[route + " " + std::to_string(result->status)];
    }

    int _port;
    std::string _caFile;
    std::vector<SimClient> _clients;
    bool _burst;
    Figures _figures;
};

double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty()) return 0;
    const std::size_t rank = std::min(sorted.size() - 1, std::size_t(p / 100.0 * double(sorted.size())));
    return sorted[rank];
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int clientCount = argc > 2 ? std::atoi(argv[2]) : 200;
    const bool burst = argc > 3 && std::string(argv[3]) == "burst";
    if (seconds <= 0 || clientCount < 2 || (argc > 3 && !burst)) {
        std::fprintf(stderr, "usage: %s [seconds=60] [clients=200] [burst]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    const std::string dir = tempDir();
    makeCertificates(dir);
    Settings settings;
    settings.listen = "127.0.0.1";
    settings.port = 0;
    settings.certFile = dir + "/server.pem";
    settings.keyFile = dir + "/server.key";
    settings.database = dir + "/tavo.db";
    settings.livekitUrl = "ws://127.0.0.1:7880";
    settings.livekitApiKey = "bench-key";
    settings.livekitApiSecret = "bench-secret-0123456789abcdef";
    // Sign-in cost is not what is measured here: cheap Argon2id hashes keep set-up short.
    settings.hashCost = tavo::server::HashCost::minimum();

    try {
        HttpServer server(settings);
        const int port = server.bind();
        if (port <= 0) throw std::runtime_error("the server could not bind");
        std::thread serving([&server] { server.run(); });

        // The organisation: every simulated client is a member with one open conversation
        // (with the next member) that already holds some messages both ways.
        tavo::server::Service &service = server.service();
        std::vector<SimClient> clients(static_cast<std::size_t>(clientCount));
        std::vector<std::int64_t> ids;
        for (int i = 0; i < clientCount; ++i) {
            const std::string email = "member" + std::to_string(i) + "@example.org";
            ids.push_back(service.addUser(email, "Member " + std::to_string(i), "motdepasse1", false));
            const auto reply = service.handle(Request{
                "POST", "/login", "",
                R"({"email":")" + email + R"(","password":"motdepasse1","device":"windows"})", "127.0.0.1"});
            if (reply.status != 200 || !reply.body) throw std::runtime_error("sign-in failed during set-up");
            clients[std::size_t(i)].token = (*reply.body)["token"].get<std::string>();
        }
        for (int i = 0; i < clientCount; ++i) {
            SimClient &c = clients[std::size_t(i)];
            c.peer = ids[std::size_t((i + 1) % clientCount)];
            for (int m = 0; m < kMessagesPerConversation / 2; ++m)
                service.handle(Request{"POST", "/messages/" + std::to_string(c.peer), "Bearer " + c.token,
                                       R"({"body":"Message de charge numéro )" + std::to_string(m) + R"("})",
                                       "127.0.0.1"});
        }

        std::printf("load_bench: %d clients, one tick every %lld s each%s, %d s, server on https://127.0.0.1:%d, %d "
                    "client threads, %u cores\n",
                    clientCount, static_cast<long long>(kPollPeriod.count()), burst ? " (all at once)" : "", seconds, port, kClientThreads,
                    std::thread::hardware_concurrency());
        std::fflush(stdout);

        Load load(port, dir + "/ca.pem", std::move(clients), burst);
        load.run(std::chrono::seconds(seconds));
        server.stop();
        serving.join();

        Figures &f = load.figures();
        std::sort(f.latenciesMs.begin(), f.latenciesMs.end());
        long errorCount = 0;
        for (const auto &[what, count] : f.errors) errorCount += count;
        std::printf("requests       %zu (%.1f per second)\n", f.latenciesMs.size(), double(f.latenciesMs.size()) / seconds);
        std::printf("latency ms     p50 %.1f   p90 %.1f   p99 %.1f   max %.1f\n", percentile(f.latenciesMs, 50),
                    percentile(f.latenciesMs, 90), percentile(f.latenciesMs, 99),
                    f.latenciesMs.empty() ? 0.0 : f.latenciesMs.back());
        std::printf("errors         %ld\n", errorCount);
        for (const auto &[what, count] : f.errors) std::printf("  %6d  %s\n", count, what.c_str());
        std::printf("ticks          %ld, %ld started more than %lld ms late\n", f.ticks, f.lateTicks,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kLateTick).count()));
        const bool met = errorCount == 0 && percentile(f.latenciesMs, 99) < 50.0;
        std::printf("goal (no errors, p99 < 50 ms): %s\n", met ? "met" : "NOT met");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "load_bench: %s\n", e.what());
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
