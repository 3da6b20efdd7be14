#pragma once

#include "db.h"
#include "settings.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavo::server {

// Largest request body accepted; the client's requests are a few hundred bytes.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Longest message, in characters.
constexpr std::size_t kMaxMessageLength = 4000;
// Messages returned for one conversation (the newest ones).
constexpr int kConversationWindow = 200;
// Presence: "available" within this long of the last ping, "away" up to kAwayMs.
constexpr std::int64_t kAvailableMs = 60'000;
constexpr std::int64_t kAwayMs = 10 * 60'000;

// One request as the HTTP layer hands it over; `path` is below "/api/v1".
struct Request {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
    std::string address;
};

// A reply: a status and a JSON body, or no body at all (the empty incoming-call reply).
struct Reply {
    int status = 200;
    std::optional<nlohmann::json> body;
    int retryAfterSeconds = 0;
};

// A refusal of an admin command (bad e-mail, duplicate account...), for the operator.
class AdminError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Credentials {
    std::string email;
    std::string name;
    std::string password;
};

// The organisation: accounts, presence, conversations and calls over one SQLite file.
// Thread-safe: the HTTP server calls it from its worker threads.
class Service {
public:
    explicit Service(Settings settings);
    ~Service();

    // Tests move time by hand; everything time-based reads this clock (ms since epoch).
    void setClock(std::function<std::int64_t()> clock);
    std::int64_t now() const;

    Reply handle(const Request &request);

    std::int64_t addUser(const std::string &email, const std::string &name, const std::string &password,
                         bool admin);
    // A handful of colleagues with generated passwords; refuses a database that has members.
    std::vector<Credentials> seedDemo();

    const Settings &settings() const { return _settings; }

private:
    struct User {
        std::int64_t id;
        std::string name;
        std::string email;
        bool isAdmin;
        bool isExternal;
    };
    struct Call;

    Reply _login(const Request &request);
    Reply _me(const User &me);
    Reply _logout(const Request &request);
    Reply _ping(const User &me);
    Reply _contacts(const User &me);
    Reply _messages(const User &me, std::int64_t contactId);
    Reply _send(const User &me, std::int64_t contactId, const nlohmann::json &body);
    Reply _startCall(const User &me, const nlohmann::json &body);
    Reply _incoming(const User &me);
    Reply _status(const User &me, std::int64_t callId);
    Reply _accept(const User &me, std::int64_t callId);
    Reply _decline(const User &me, std::int64_t callId);
    Reply _cancel(const User &me, std::int64_t callId);

    std::optional<User> _authenticate(const std::string &authorization);
    std::optional<User> _user(std::int64_t id);
    Call _participantCall(const User &me, std::int64_t callId);
    void _sweep(std::int64_t now);
    void _systemLine(const Call &call, const char *type, const char *body, bool read, std::int64_t now);
    nlohmann::json _callJoin(const Call &call, const User &me, const User &other, bool isCaller);
    nlohmann::json _userJson(const User &user);

    // Failed sign-ins in the sliding window, per account and per address.
    int _failures(const std::string &key, std::int64_t now);

    Settings _settings;
    std::function<std::int64_t()> _clock;
    std::mutex _mutex; // guards the database
    std::unique_ptr<Db> _db;
    std::mutex _throttleMutex;
    std::unordered_map<std::string, std::deque<std::int64_t>> _failed;
    // Argon2id takes 64 MiB a run at the interactive cost: at most two at once.
    std::counting_semaphore<2> _hashing{2};
    std::string _dummyHash; // verified against for unknown e-mails, so they take as long
};

} // namespace tavo::server
