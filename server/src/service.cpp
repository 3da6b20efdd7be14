/*
 * Answers the API requests. handle() splits the request path, matches one route and its method,
 * authenticates the bearer token and calls one handler; every HttpError thrown along the way
 * becomes a JSON error reply. Handlers read and write SQLite through _db while holding _mutex, and
 * most of them first run _sweep so that calls which have timed out are ended before anything is
 * answered. Login throttling keeps failure timestamps in _failed under the separate
 * _throttleMutex. Password verification runs outside both mutexes and is gated by the _hashing
 * semaphore. The admin commands call addUser and seedDemo directly.
 */
#include "service.h"

#include "crypto.h"
#include "text.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace tavo::server {

using nlohmann::json;

namespace {

// A refusal that becomes a JSON error reply; with a field it is a validation error.
struct HttpError {
    int status;
    std::string message;
    // Name of the offending body field; empty for errors that belong to no single field.
    std::string field;
};

[[noreturn]] void refuse(int status, std::string message, std::string field = {})
{
    throw HttpError{status, std::move(message), std::move(field)};
}

Reply errorReply(const HttpError &e)
{
    json body = {{"message", e.message}};
    // With a field the body is {"message": m, "errors": {field: [m]}}; without one it is just
    // {"message": m}.
    if (!e.field.empty()) body["errors"] = {{e.field, json::array({e.message})}};
    return {e.status, body, 0};
}

Reply ok(json body, int status = 200)
{
    return {status, std::move(body), 0};
}

const char *const kUnauthorized = "Session expirée ou invalide. Veuillez vous reconnecter.";
const char *const kContactNotFound = "Contact introuvable.";
const char *const kCallNotFound = "Appel introuvable.";

std::string lowerAscii(std::string text)
{
    // Only ASCII letters change. Every byte of a multi-byte UTF-8 character is 0x80 or above and
    // stays as it is.
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool plausibleEmail(const std::string &email)
{
    const auto at = email.find('@');
    // Requires exactly one '@', neither first nor last, at most 254 bytes, and no space, control
    // byte or DEL. "a@b" passes; "@b", "a@" and "a@b@c" do not.
    if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 >= email.size()) return false;
    if (email.find('@', at + 1) != std::string::npos) return false;
    return std::none_of(email.begin(), email.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; });
}

// The body of a request that needs one: a JSON object, or a 400 the client can show.
json parseObject(const std::string &body)
{
    // The third argument, false, makes parse return a discarded value instead of throwing on bad
    // JSON.
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded()) refuse(400, "Le corps de la requête n'est pas du JSON valide.");
    if (!value.is_object()) refuse(400, "Le corps de la requête doit être un objet JSON.");
    return value;
}

// A path segment of decimal digits naming an id; anything else names nothing.
std::optional<std::int64_t> parseId(const std::string &segment)
{
    // At most 18 digits keeps stoll within int64, since 999999999999999999 is below
    // 9223372036854775807. Leading zeros are allowed, so "007" names 7.
    if (segment.empty() || segment.size() > 18) return std::nullopt;
    if (!std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoll(segment);
}

std::vector<std::string> split(const std::string &path)
{
    // "/calls/12/accept" gives {"calls","12","accept"}. "/" gives {""} and "/me/" gives {"me",""},
    // which no route matches. An empty path, or one not starting with '/', gives no parts.
    std::vector<std::string> parts;
    std::size_t start = 1;
    if (path.empty() || path[0] != '/') return parts;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string presenceLabel(const std::string &state)
{
    if (state == "available") return "Disponible";
    if (state == "away") return "Absent";
    if (state == "in_meeting") return "En réunion";
    // Any state other than the three known ones is shown as offline.
    return "Hors ligne";
}

std::string demoPassword()
{
    // 31 characters: the letters without i, l and o, and the digits 2 to 9; sizeof - 1 leaves out
    // the terminating NUL. randombytes_uniform draws each index without modulo bias, and the
    // result has the form "xxxx-xxxx-xxxx".
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
    std::string out;
    for (int group = 0; group < 3; ++group) {
        if (group) out += '-';
        for (int i = 0; i < 4; ++i) out += alphabet[randombytes_uniform(sizeof alphabet - 1)];
    }
    return out;
}

} // namespace

struct Service::Call {
    std::int64_t id;
    std::int64_t callerId;
    std::int64_t calleeId;
    std::string mode;
    std::string room;
    std::string status;
    // Empty when the call is unencrypted or once the key has been cleared at the end of the call.
    std::optional<std::string> e2eeKey;
    // True while ended_at is null.
    bool live;
};

Service::Service(Settings settings)
    : _settings(std::move(settings)),
      _clock([] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
              .count();
      })
{
    // Must run before any crypto helper, including the hashing just below.
    initCrypto();
    _db = std::make_unique<Db>(_settings.database);
    // Hash of a random password nobody knows. _login verifies against it when the address is
    // unknown, so unknown and known addresses cost the same Argon2 work.
    _dummyHash = hashPassword(base64url(randomBytes(18)), _settings.hashCost);
}

Service::~Service() = default;

void Service::setClock(std::function<std::int64_t()> clock)
{
    // now() is called under either mutex, so both are taken. scoped_lock acquires the pair without
    // a lock-order deadlock.
    std::scoped_lock lock(_mutex, _throttleMutex);
    _clock = std::move(clock);
}

std::int64_t Service::now() const
{
    return _clock();
}

Reply Service::handle(const Request &request)
{
    try {
        // Bodies over kMaxBodyBytes are refused before any routing or parsing.
        if (request.body.size() > kMaxBodyBytes) refuse(413, "La requête est trop volumineuse.");
        const std::vector<std::string> p = split(request.path);
        const bool get = request.method == "GET";
        const bool post = request.method == "POST";
        // Throws 405 when the method does not fit. In the comma expressions below, the route is
        // assigned only once this check passes.
        const auto methodIs = [&](bool expected) {
            if (!expected) refuse(405, "Méthode non autorisée pour cette adresse.");
        };

        // Matched before the authentication step: login has no token yet, and logout authenticates
        // by itself.
        if (p.size() == 1 && p[0] == "login") {
            methodIs(post);
            return _login(request);
        }
        if (p.size() == 1 && p[0] == "logout") {
            methodIs(post);
            return _logout(request);
        }

        // Which route, before who: an unknown address is a 404 for everybody.
        enum class Route { Me, Ping, Contacts, Messages, Calls, Incoming, Status, Accept, Decline, Cancel };
        Route route{};
        std::optional<std::int64_t> id;
        bool known = true;
        if (p.size() == 1 && p[0] == "me") {
            methodIs(get), route = Route::Me;
        } else if (p.size() == 2 && p[0] == "presence" && p[1] == "ping") {
            methodIs(post), route = Route::Ping;
        } else if (p.size() == 1 && p[0] == "contacts") {
            methodIs(get), route = Route::Contacts;
        } else if (p.size() == 2 && p[0] == "messages" && (id = parseId(p[1]))) {
            methodIs(get || post), route = Route::Messages;
        } else if (p.size() == 1 && p[0] == "calls") {
            methodIs(post), route = Route::Calls;
        } else if (p.size() == 2 && p[0] == "calls" && p[1] == "incoming") {
            methodIs(get), route = Route::Incoming;
        } else if (p.size() == 2 && p[0] == "calls" && (id = parseId(p[1]))) {
            methodIs(get), route = Route::Status;
        } else if (p.size() == 3 && p[0] == "calls" && (id = parseId(p[1])) &&
                   (p[2] == "accept" || p[2] == "decline" || p[2] == "cancel")) {
            methodIs(post);
            route = p[2] == "accept" ? Route::Accept : p[2] == "decline" ? Route::Decline : Route::Cancel;
        } else {
            known = false;
        }
        if (!known) refuse(404, "Adresse inconnue.");

        // _authenticate takes _mutex itself, so it runs here, before any handler locks.
        const std::optional<User> me = _authenticate(request.authorization);
        if (!me) refuse(401, kUnauthorized);

        switch (route) {
        case Route::Me: return _me(*me);
        case Route::Ping: return _ping(*me);
        case Route::Contacts: return _contacts(*me);
        // Bodies are parsed only for the routes that use one, and only after authentication, so a
        // bad body without a valid token still gets 401.
        case Route::Messages: return get ? _messages(*me, *id) : _send(*me, *id, parseObject(request.body));
        case Route::Calls: return _startCall(*me, parseObject(request.body));
        case Route::Incoming: return _incoming(*me);
        case Route::Status: return _status(*me, *id);
        case Route::Accept: return _accept(*me, *id);
        case Route::Decline: return _decline(*me, *id);
        case Route::Cancel: return _cancel(*me, *id);
        }
        // Reached only if route holds a value outside the enum.
        refuse(404, "Adresse inconnue.");
    } catch (const HttpError &e) {
        Reply reply = errorReply(e);
        // Throttled logins are told to wait the whole login window, in seconds.
        if (e.status == 429) reply.retryAfterSeconds = _settings.loginWindowSeconds;
        return reply;
    }
}

// --- accounts -------------------------------------------------------------------------

json Service::_userJson(const User &user)
{
    return {{"id", user.id},           {"name", user.name},      {"email", user.email},
            {"is_admin", user.isAdmin}, {"avatar", nullptr},      {"initials", initialsOf(user.name)}};
}

std::optional<Service::User> Service::_user(std::int64_t id)
{
    // Does not lock. Each caller here already holds _mutex.
    Stmt s = _db->prepare("SELECT id, name, email, is_admin, is_external FROM users WHERE id = ?1");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return User{s.i64(0), s.text(1), s.text(2), s.i64(3) != 0, s.i64(4) != 0};
}

std::optional<Service::User> Service::_authenticate(const std::string &authorization)
{
    static const std::string scheme = "bearer ";
    // The scheme match ignores case ("Bearer " and "BEARER " both pass), and at least one
    // character must follow it.
    if (authorization.size() <= scheme.size() || lowerAscii(authorization.substr(0, scheme.size())) != scheme)
        return std::nullopt;
    const std::string token = authorization.substr(scheme.size());
    // A longer value cannot be a token from newBearerToken, so it is refused without hashing.
    if (token.size() > 512) return std::nullopt;
    const std::string hash = sha256Hex(token);

    std::lock_guard lock(_mutex);
    const std::int64_t t = now();
    Stmt s = _db->prepare("SELECT u.id, u.name, u.email, u.is_admin, u.is_external, t.last_used "
                          "FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.hash = ?1");
    s.bind(1, hash);
    if (!s.step()) return std::nullopt;
    User user{s.i64(0), s.text(1), s.text(2), s.i64(3) != 0, s.i64(4) != 0};
    // Last use is kept to the minute: a write on every poll would buy nothing.
    if (t - s.i64(5) > 60'000) _db->prepare("UPDATE tokens SET last_used = ?1 WHERE hash = ?2").bind(1, t).bind(2, hash).run();
    return user;
}

// Caller holds _throttleMutex. Drops from the front every timestamp at or before now minus the
// window, counts what remains, and erases a key left empty. With loginWindowSeconds = 300 and now
// = 1 000 000 ms, since is 700 000, so an attempt at 700 000 no longer counts and one at 700 001
// does.
int Service::_failures(const std::string &key, std::int64_t now)
{
    auto it = _failed.find(key);
    if (it == _failed.end()) return 0;
    const std::int64_t since = now - std::int64_t{_settings.loginWindowSeconds} * 1000;
    while (!it->second.empty() && it->second.front() <= since) it->second.pop_front();
    if (it->second.empty()) {
        _failed.erase(it);
        return 0;
    }
    return static_cast<int>(it->second.size());
}

Reply Service::_login(const Request &request)
{
    const json body = parseObject(request.body);
    const auto email = body.find("email");
    const auto password = body.find("password");
    const auto device = body.find("device");
    // Validation faults are 422 with the field name. The email is trimmed before its empty check;
    // the password is not.
    if (email == body.end() || !email->is_string() || trim(email->get<std::string>()).empty())
        refuse(422, "L'adresse e-mail est obligatoire.", "email");
    if (password == body.end() || !password->is_string() || password->get<std::string>().empty())
        refuse(422, "Le mot de passe est obligatoire.", "password");
    if (device != body.end() && !device->is_null() && !device->is_string())
        refuse(422, "L'appareil doit être un texte.", "device");
    const std::string address = lowerAscii(trim(email->get<std::string>()));
    const std::string secret = password->get<std::string>();
    // Oversized values get the same 401 as a wrong password, before any throttling or hashing.
    if (address.size() > 254 || secret.size() > 1024) refuse(401, "Adresse e-mail ou mot de passe incorrect.");
    std::string deviceName = device != body.end() && device->is_string() ? device->get<std::string>() : "";
    // A missing, empty or over-64-byte device name is stored as "inconnu".
    if (deviceName.empty() || deviceName.size() > 64) deviceName = "inconnu";

    // Failures are counted per account and per client address, each against its own limit.
    const std::string accountKey = "account:" + address;
    const std::string addressKey = "address:" + request.address;
    std::int64_t attemptAt = 0;
    {
        // The attempt counts as a failure until it succeeds, so parallel guesses are
        // held to the limit as well.
        std::lock_guard lock(_throttleMutex);
        attemptAt = now();
        if (_failures(accountKey, attemptAt) >= _settings.loginMaxFailuresPerAccount ||
            _failures(addressKey, attemptAt) >= _settings.loginMaxFailuresPerAddress)
            refuse(429, "Trop de tentatives de connexion. Réessayez dans quelques minutes.");
        _failed[accountKey].push_back(attemptAt);
        _failed[addressKey].push_back(attemptAt);
        // Keys of long-gone attempts are dropped now and then so the map stays small.
        if (_failed.size() > 10'000)
            for (auto it = _failed.begin(); it != _failed.end();) {
                const std::int64_t since = attemptAt - std::int64_t{_settings.loginWindowSeconds} * 1000;
                // Timestamps are pushed at the back, so a key whose newest entry is outside the
                // window holds nothing that still counts.
                if (it->second.empty() || it->second.back() <= since)
                    it = _failed.erase(it);
                else
                    ++it;
            }
    }

    std::optional<User> user;
    std::string hash;
    {
        // Only the row lookup holds _mutex. The verification below runs without it, so slow
        // hashing does not stall other requests.
        std::lock_guard lock(_mutex);
        Stmt s = _db->prepare("SELECT id, password_hash FROM users WHERE email = ?1");
        s.bind(1, address);
        if (s.step()) {
            user = _user(s.i64(0));
            hash = s.text(1);
        }
    }
    bool good = false;
    {
        // The semaphore bounds how many Argon2 verifications run at once.
        _hashing.acquire();
        good = verifyPassword(user ? hash : _dummyHash, secret);
        _hashing.release();
    }
    // An unknown address and a wrong password get the same message, so the reply does not tell
    // which one it was.
    if (!user || !good) refuse(401, "Adresse e-mail ou mot de passe incorrect.");

    {
        std::lock_guard lock(_throttleMutex);
        // The account's whole failure list goes. On the address list only this attempt is removed,
        // found by its timestamp, so failures against other accounts from the same address still
        // count.
        _failed.erase(accountKey);
        auto it = _failed.find(addressKey);
        if (it != _failed.end()) {
            auto mine = std::find(it->second.begin(), it->second.end(), attemptAt);
            if (mine != it->second.end()) it->second.erase(mine);
        }
    }

    // The plain token leaves the server only in this reply; the database keeps just its hash.
    const std::string token = newBearerToken();
    {
        std::lock_guard lock(_mutex);
        const std::int64_t t = now();
        // The token row and the presence update commit together or not at all.
        Db::Tx tx(*_db);
        _db->prepare("INSERT INTO tokens (hash, user_id, device, created_at, last_used) VALUES (?1, ?2, ?3, ?4, ?4)")
            .bind(1, sha256Hex(token))
            .bind(2, user->id)
            .bind(3, deviceName)
            .bind(4, t)
            .run();
        // Signing in is a sign of life: colleagues see the user at once.
        _db->prepare("UPDATE users SET last_ping = ?1 WHERE id = ?2").bind(1, t).bind(2, user->id).run();
        tx.commit();
    }
    return ok({{"token", token}, {"user", _userJson(*user)}});
}

Reply Service::_me(const User &me)
{
    return ok({{"user", _userJson(me)}});
}

Reply Service::_logout(const Request &request)
{
    const std::optional<User> me = _authenticate(request.authorization);
    if (!me) refuse(401, kUnauthorized);
    // 7 is the length of "bearer ", the scheme that _authenticate has just checked.
    const std::string hash = sha256Hex(request.authorization.substr(7));
    std::lock_guard lock(_mutex);
    Db::Tx tx(*_db);
    // Only this token is removed; the user's other devices stay signed in.
    _db->prepare("DELETE FROM tokens WHERE hash = ?1").bind(1, hash).run();
    // Signed out everywhere means offline; another device's next ping brings it back.
    Stmt others = _db->prepare("SELECT 1 FROM tokens WHERE user_id = ?1 LIMIT 1");
    others.bind(1, me->id);
    if (!others.step()) _db->prepare("UPDATE users SET last_ping = NULL WHERE id = ?1").bind(1, me->id).run();
    tx.commit();
    return ok(json::object());
}

std::int64_t Service::addUser(const std::string &email, const std::string &name, const std::string &password,
                              bool admin)
{
    // Addresses are stored trimmed and lower-cased, and login normalizes the same way, so the
    // lookup finds them.
    const std::string address = lowerAscii(trim(email));
    const std::string fullName = trim(name);
    if (!plausibleEmail(address)) throw AdminError("adresse e-mail invalide : " + email);
    // utf8Length gives no value for invalid UTF-8, which is refused like a bad length. The limit
    // of 100 counts characters, not bytes.
    const auto nameLength = utf8Length(fullName);
    if (!nameLength || *nameLength == 0 || *nameLength > 100)
        throw AdminError("le nom doit compter de 1 à 100 caractères (UTF-8)");
    // Password length is counted in bytes.
    if (password.size() < 8 || password.size() > 1024)
        throw AdminError("le mot de passe doit compter au moins 8 caractères");
    // Hashed before taking _mutex, so the slow Argon2 work does not hold up requests.
    const std::string hash = hashPassword(password, _settings.hashCost);

    std::lock_guard lock(_mutex);
    Stmt exists = _db->prepare("SELECT 1 FROM users WHERE email = ?1");
    exists.bind(1, address);
    // The check and the insert run under the same lock. The UNIQUE column would also refuse a
    // duplicate, but with a DbError instead of this message.
    if (exists.step()) throw AdminError("un membre a déjà l'adresse " + address);
    _db->prepare("INSERT INTO users (email, name, password_hash, is_admin, created_at) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, address)
        .bind(2, fullName)
        .bind(3, hash)
        .bind(4, std::int64_t{admin ? 1 : 0})
        .bind(5, now())
        .run();
    return _db->lastInsertId();
}

std::vector<Credentials> Service::seedDemo()
{
    {
        std::lock_guard lock(_mutex);
        Stmt any = _db->prepare("SELECT 1 FROM users LIMIT 1");
        // Any existing user blocks the seed, so demo accounts never mix with a real organisation.
        if (any.step()) throw AdminError("la base a déjà des membres : l'organisation de démonstration n'est créée "
                                         "que dans une base vide");
    }
    const std::vector<std::pair<std::string, std::string>> people = {
        {"Camille Laurent", "camille.laurent@demo.tavo.test"}, {"Julien Moreau", "julien.moreau@demo.tavo.test"},
        {"Léa Dubois", "lea.dubois@demo.tavo.test"},           {"Thomas Petit", "thomas.petit@demo.tavo.test"},
        {"Inès Garnier", "ines.garnier@demo.tavo.test"},
    };
    std::vector<Credentials> out;
    std::vector<std::int64_t> ids;
    // addUser locks _mutex itself, which is why the check above released it first. The first
    // person (i = 0) is made admin.
    for (std::size_t i = 0; i < people.size(); ++i) {
        Credentials c{people[i].second, people[i].first, demoPassword()};
        ids.push_back(addUser(c.email, c.name, c.password, i == 0));
        out.push_back(std::move(c));
    }
    // A few words already exchanged, so the first conversations are not empty.
    std::lock_guard lock(_mutex);
    const std::int64_t t = now();
    // Each line is a text message dated ago ms before t. read_at stays null, so it counts as
    // unread for its recipient.
    const auto say = [&](std::int64_t from, std::int64_t to, const char *body, std::int64_t ago) {
        _db->prepare("INSERT INTO messages (sender_id, recipient_id, type, body, created_at) VALUES (?1, ?2, 'text', ?3, ?4)")
            .bind(1, from)
            .bind(2, to)
            .bind(3, std::string_view(body))
            .bind(4, t - ago)
            .run();
    };
    // The lock is taken before the transaction, so the transaction ends before the lock is
    // released.
    Db::Tx tx(*_db);
    say(ids[1], ids[0], "Bonjour Camille, tu as un moment pour faire le point sur le projet ?", 5 * 60'000);
    say(ids[0], ids[1], "Oui, appelle-moi quand tu veux.", 4 * 60'000);
    say(ids[2], ids[0], "La réunion de demain est décalée à 10 h.", 2 * 60'000);
    tx.commit();
    return out;
}

// --- presence and directory -----------------------------------------------------------

Reply Service::_ping(const User &me)
{
    std::lock_guard lock(_mutex);
    // Only the time is recorded; _contacts turns its age into a state.
    _db->prepare("UPDATE users SET last_ping = ?1 WHERE id = ?2").bind(1, now()).bind(2, me.id).run();
    return ok(json::object());
}

Reply Service::_contacts(const User &me)
{
    std::lock_guard lock(_mutex);
    const std::int64_t t = now();
    // Sweeping first keeps a call that has already timed out from still showing its participants
    // as in a meeting.
    _sweep(t);
    Stmt s = _db->prepare(
        "SELECT u.id, u.name, u.email, u.is_external, u.last_ping, "
        " (SELECT COUNT(*) FROM messages m WHERE m.recipient_id = ?1 AND m.sender_id = u.id AND m.read_at IS NULL), "
        " EXISTS (SELECT 1 FROM calls c WHERE c.ended_at IS NULL AND c.status = 'accepted' "
        "         AND (c.caller_id = u.id OR c.callee_id = u.id)) "
        "FROM users u WHERE u.id <> ?1 ORDER BY u.name COLLATE NOCASE, u.id");
    s.bind(1, me.id);
    json list = json::array();
    while (s.step()) {
        std::string state = "offline";
        // Column 6 is 1 when the contact has a live accepted call, which outranks any ping.
        if (s.i64(6)) {
            state = "in_meeting";
        } else if (!s.isNull(4)) {
            const std::int64_t since = t - s.i64(4);
            // With no ping recorded, or one cleared at sign-out, the state stays offline.
            // Otherwise the ping's age picks available up to kAvailableMs, away up to kAwayMs, and
            // offline beyond that.
            state = since <= kAvailableMs ? "available" : since <= kAwayMs ? "away" : "offline";
        }
        const std::string name = s.text(1);
        list.push_back({{"id", s.i64(0)},
                        {"name", name},
                        {"email", s.text(2)},
                        {"is_external", s.i64(3) != 0},
                        {"initials", initialsOf(name)},
                        {"avatar", nullptr},
                        {"state", state},
                        {"label", presenceLabel(state)},
                        {"unread", s.i64(5)}});
    }
    return ok({{"contacts", list}});
}

// --- conversations --------------------------------------------------------------------

Reply Service::_messages(const User &me, std::int64_t contactId)
{
    std::lock_guard lock(_mutex);
    const std::int64_t t = now();
    // Oneself and an unknown id both get 404.
    if (contactId == me.id || !_user(contactId)) refuse(404, kContactNotFound);
    _sweep(t);
    // Opening a conversation marks every unread message from this contact to me as read, before
    // listing.
    _db->prepare("UPDATE messages SET read_at = ?1 WHERE recipient_id = ?2 AND sender_id = ?3 AND read_at IS NULL")
        .bind(1, t)
        .bind(2, me.id)
        .bind(3, contactId)
        .run();
    // The inner query takes the newest kConversationWindow messages by id; the outer one puts them
    // back in sending order.
    Stmt s = _db->prepare("SELECT id, sender_id, type, body, created_at FROM ("
                          " SELECT * FROM messages WHERE (sender_id = ?1 AND recipient_id = ?2)"
                          "  OR (sender_id = ?2 AND recipient_id = ?1) ORDER BY id DESC LIMIT ?3"
                          ") ORDER BY id");
    s.bind(1, me.id).bind(2, contactId).bind(3, std::int64_t{kConversationWindow});
    json list = json::array();
    // "at" is formatted relative to the current time t; "ts" is the raw millisecond time.
    while (s.step())
        list.push_back({{"id", s.i64(0)},
                        {"mine", s.i64(1) == me.id},
                        {"type", s.text(2)},
                        {"body", s.text(3)},
                        {"at", shortTime(s.i64(4), t)},
                        {"ts", s.i64(4)}});
    return ok({{"messages", list}});
}

Reply Service::_send(const User &me, std::int64_t contactId, const json &body)
{
    const auto text = body.find("body");
    // The body is checked before taking _mutex; only the contact lookup and the writes need the
    // lock.
    if (text == body.end() || !text->is_string()) refuse(422, "Le message doit être un texte.", "body");
    const std::string message = trim(text->get<std::string>());
    if (message.empty()) refuse(422, "Le message ne peut pas être vide.", "body");
    // The limit counts UTF-8 characters of the trimmed text.
    if (utf8Length(message).value_or(0) > kMaxMessageLength)
        refuse(422, "Le message ne peut pas dépasser " + std::to_string(kMaxMessageLength) + " caractères.", "body");

    std::lock_guard lock(_mutex);
    const std::int64_t t = now();
    if (contactId == me.id || !_user(contactId)) refuse(404, kContactNotFound);
    Db::Tx tx(*_db);
    _db->prepare("INSERT INTO messages (sender_id, recipient_id, type, body, created_at) VALUES (?1, ?2, 'text', ?3, ?4)")
        .bind(1, me.id)
        .bind(2, contactId)
        .bind(3, message)
        .bind(4, t)
        .run();
    // Read straight after the INSERT while _mutex is held, so no other insert on the connection
    // can come between.
    const std::int64_t id = _db->lastInsertId();
    // Answering is reading: what the contact wrote before is no longer unread.
    _db->prepare("UPDATE messages SET read_at = ?1 WHERE recipient_id = ?2 AND sender_id = ?3 AND read_at IS NULL")
        .bind(1, t)
        .bind(2, me.id)
        .bind(3, contactId)
        .run();
    tx.commit();
    // Answers 201 with the stored message, in the same shape as _messages lists it.
    return ok({{"message",
                {{"id", id}, {"mine", true}, {"type", "text"}, {"body", message}, {"at", shortTime(t, t)}, {"ts", t}}}},
              201);
}

// --- calls ----------------------------------------------------------------------------

void Service::_systemLine(const Call &call, const char *type, const char *body, bool read, std::int64_t now)
{
    // System lines always go from caller to callee, whoever caused them, with the call's outcome
    // as the type. read decides whether the callee sees the line as unread. Caller must hold
    // _mutex.
    Stmt s = _db->prepare(
        "INSERT INTO messages (sender_id, recipient_id, type, body, created_at, read_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    s.bind(1, call.callerId).bind(2, call.calleeId).bind(3, std::string_view(type)).bind(4, std::string_view(body));
    s.bind(5, now);
    if (read)
        s.bind(6, now);
    else
        s.bindNull(6);
    s.run();
}

// Ends what time has ended: ringing calls nobody answered become "missed", accepted
// calls that neither side has asked about for a while are over (the clients poll a
// call's status all along, and never say when they hang up an accepted call).
void Service::_sweep(std::int64_t t)
{
    // With callTimeoutSeconds = 30 and t = 100 000, ringingSince is 70 000, so a call ringing
    // since 70 000 or earlier becomes missed.
    const std::int64_t ringingSince = t - std::int64_t{_settings.callTimeoutSeconds} * 1000;
    const std::int64_t idleSince = t - std::int64_t{_settings.callIdleSeconds} * 1000;
    // An accepted call is idle only when both caller_seen and callee_seen are at or before
    // idleSince. With idleSince = 70 000, seen times of 80 000 and 65 000 keep the call live.
    Stmt s = _db->prepare("SELECT id, caller_id, callee_id, status FROM calls WHERE ended_at IS NULL AND "
                          "((status = 'ringing' AND created_at <= ?1) OR "
                          " (status = 'accepted' AND MAX(caller_seen, callee_seen) <= ?2))");
    s.bind(1, ringingSince).bind(2, idleSince);
    std::vector<Call> due;
    while (s.step()) due.push_back(Call{s.i64(0), s.i64(1), s.i64(2), {}, {}, s.text(3), std::nullopt, true});
    // When nothing is due, no write transaction is opened.
    if (due.empty()) return;
    Db::Tx tx(*_db);
    for (const Call &call : due) {
        const bool missed = call.status == "ringing";
        // An idle accepted call keeps the status "accepted" and only gets ended_at. Every call
        // ended here loses its E2EE key.
        _db->prepare("UPDATE calls SET status = ?1, ended_at = ?2, e2ee_key = NULL WHERE id = ?3")
            .bind(1, std::string_view(missed ? "missed" : "accepted"))
            .bind(2, t)
            .bind(3, call.id)
            .run();
        // A missed call leaves an unread line for the callee.
        if (missed) _systemLine(call, "call_missed", "Appel manqué", false, t);
    }
    tx.commit();
}

Service::Call Service::_participantCall(const User &me, std::int64_t callId)
{
    // The last column is 1 while the call is live.
    Stmt s = _db->prepare("SELECT id, caller_id, callee_id, mode, room, status, e2ee_key, ended_at IS NULL "
                          "FROM calls WHERE id = ?1");
    s.bind(1, callId);
    // Somebody else's call is answered as if it did not exist.
    if (!s.step() || (s.i64(1) != me.id && s.i64(2) != me.id)) refuse(404, kCallNotFound);
    return Call{s.i64(0), s.i64(1),  s.i64(2),
                s.text(3), s.text(4), s.text(5),
                s.isNull(6) ? std::nullopt : std::optional<std::string>(s.text(6)), s.i64(7) != 0};
}

json Service::_callJoin(const Call &call, const User &me, const User &other, bool isCaller)
{
    // LiveKit token times are in seconds.
    const std::int64_t seconds = now() / 1000;
    // LiveKit access-token claims: issued under the API key, valid from now for
    // livekitTokenSeconds, and granting join, publish and subscribe in this call's room only.
    const json claims = {
        {"iss", _settings.livekitApiKey},
        {"sub", "user-" + std::to_string(me.id)},
        {"name", me.name},
        {"nbf", seconds},
        {"exp", seconds + _settings.livekitTokenSeconds},
        {"video", {{"room", call.room}, {"roomJoin", true}, {"canPublish", true}, {"canSubscribe", true}}},
    };
    return {
        {"call_id", call.id},
        {"room", call.room},
        {"mode", call.mode},
        {"is_caller", isCaller},
        {"url", _settings.livekitUrl},
        {"token", signJwtHs256(claims, _settings.livekitApiSecret)},
        {"e2ee_key", call.e2eeKey ? json(*call.e2eeKey) : json(nullptr)},
        {"other", {{"name", other.name}, {"initials", initialsOf(other.name)}}},
    };
}

Reply Service::_startCall(const User &me, const json &body)
{
    const auto callee = body.find("callee_id");
    // is_number_integer accepts signed and unsigned JSON integers, but not 3.0 or "3".
    if (callee == body.end() || !callee->is_number_integer())
        refuse(422, "Le destinataire de l'appel doit être un identifiant entier.", "callee_id");
    std::string mode = "video";
    const auto modeField = body.find("mode");
    if (modeField != body.end() && !modeField->is_null()) {
        if (!modeField->is_string() || (*modeField != "audio" && *modeField != "video"))
            refuse(422, "Le mode d'appel doit être « audio » ou « video ».", "mode");
        mode = modeField->get<std::string>();
    }
    // A positive value beyond the int64 range cannot be a user id, so it is answered as not found
    // instead of being converted. A negative value passes here and then matches no user.
    if (callee->is_number_unsigned() && callee->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        refuse(404, kContactNotFound);
    const std::int64_t calleeId = callee->get<std::int64_t>();
    if (calleeId == me.id) refuse(422, "Vous ne pouvez pas vous appeler vous-même.", "callee_id");

    std::lock_guard lock(_mutex);
    const std::int64_t t = now();
    const std::optional<User> other = _user(calleeId);
    if (!other) refuse(404, kContactNotFound);
    // Runs inside the lock and before the busy test, so that test sees only calls that are still
    // live.
    _sweep(t);

    // If the busy check refuses, the Tx destructor rolls back the two updates below, leaving the
    // caller's previous calls as they were.
    Db::Tx tx(*_db);
    // Placing a call means the caller's previous one is over on their side: a call they
    // still ring is withdrawn, an accepted one has ended.
    _db->prepare("UPDATE calls SET status = 'cancelled', ended_at = ?1, e2ee_key = NULL "
                 "WHERE ended_at IS NULL AND status = 'ringing' AND caller_id = ?2")
        .bind(1, t)
        .bind(2, me.id)
        .run();
    _db->prepare("UPDATE calls SET ended_at = ?1, e2ee_key = NULL "
                 "WHERE ended_at IS NULL AND status = 'accepted' AND (caller_id = ?2 OR callee_id = ?2)")
        .bind(1, t)
        .bind(2, me.id)
        .run();
    Stmt busy = _db->prepare("SELECT 1 FROM calls WHERE ended_at IS NULL AND (caller_id = ?1 OR callee_id = ?1) LIMIT 1");
    busy.bind(1, calleeId);
    // Any live call of the callee, ringing or accepted, on either side, makes them busy.
    if (busy.step()) refuse(409, other->name + " est déjà en communication. Réessayez plus tard.");

    // The room is "tavo-" plus 16 base64url characters from 12 random bytes, and the schema makes
    // it unique. The optional E2EE key is 32 random bytes in padded base64, 44 characters.
    Call call{0, me.id, calleeId, mode, "tavo-" + base64url(randomBytes(12)), "ringing",
              _settings.e2ee ? std::optional<std::string>(base64(randomBytes(32))) : std::nullopt, true};
    // Both seen times start at the creation time.
    _db->prepare("INSERT INTO calls (caller_id, callee_id, mode, room, status, e2ee_key, created_at, caller_seen, "
                 "callee_seen) VALUES (?1, ?2, ?3, ?4, 'ringing', ?5, ?6, ?6, ?6)")
        .bind(1, me.id)
        .bind(2, calleeId)
        .bind(3, mode)
        .bind(4, call.room)
        .bind(5, call.e2eeKey)
        .bind(6, t)
        .run();
    call.id = _db->lastInsertId();
    tx.commit();
    // The caller gets the join data at once, while the call is still ringing.
    return ok(_callJoin(call, me, *other, true), 201);
}

Reply Service::_incoming(const User &me)
{
    std::lock_guard lock(_mutex);
    _sweep(now());
    // Only the newest ringing call is offered; any older one rings on until it is swept or ended.
    Stmt s = _db->prepare("SELECT c.id, c.mode, u.name, u.id FROM calls c JOIN users u ON u.id = c.caller_id "
                          "WHERE c.callee_id = ?1 AND c.status = 'ringing' AND c.ended_at IS NULL "
                          "ORDER BY c.id DESC LIMIT 1");
    s.bind(1, me.id);
    // When no call is ringing, the reply is a 200 with no body at all.
    if (!s.step()) return Reply{200, std::nullopt, 0};
    return ok({{"id", s.i64(0)}, {"mode", s.text(1)}, {"from", s.text(2)}, {"from_id", s.i64(3)}});
}

Reply Service::_status(const User &me, std::int64_t callId)
{
    std::lock_guard lock(_mutex);
    const std::int64_t t = now();
    _sweep(t);
    const Call call = _participantCall(me, callId);
    // Polling is what keeps an accepted call alive: each poll refreshes the asking side's seen
    // time, which _sweep checks. Calls that have ended are left untouched.
    if (call.live)
        _db->prepare(me.id == call.callerId ? "UPDATE calls SET caller_seen = ?1 WHERE id = ?2"
                                            : "UPDATE calls SET callee_seen = ?1 WHERE id = ?2")
            .bind(1, t)
            .bind(2, call.id)
            .run();
    return ok({{"id", call.id}, {"status", call.status}, {"mode", call.mode}});
}

Reply Service::_accept(const User &me, std::int64_t callId)
{
    std::lock_guard lock(_mutex);
    const std::int64_t t = now();
    _sweep(t);
    Call call = _participantCall(me, callId);
    // A non-participant has already got 404 from _participantCall. The caller gets 403 here, and a
    // call that is no longer ringing gets 409.
    if (me.id != call.calleeId) refuse(403, "Seule la personne appelée peut répondre à cet appel.");
    if (call.status != "ringing" || !call.live) refuse(409, "Cet appel n'est plus en attente.");
    // Seen times restart at answering, so the idle count runs from the accept rather than from the
    // ring.
    _db->prepare("UPDATE calls SET status = 'accepted', answered_at = ?1, caller_seen = ?1, callee_seen = ?1 "
                 "WHERE id = ?2")
        .bind(1, t)
        .bind(2, call.id)
        .run();
    call.status = "accepted";
    const std::optional<User> caller = _user(call.callerId);
    if (!caller) refuse(404, kCallNotFound);
    // The callee gets a LiveKit token of its own and the same E2EE key the caller received.
    return ok(_callJoin(call, me, *caller, false));
}

Reply Service::_decline(const User &me, std::int64_t callId)
{
    std::lock_guard lock(_mutex);
    const std::int64_t t = now();
    _sweep(t);
    const Call call = _participantCall(me, callId);
    if (me.id != call.calleeId) refuse(403, "Seule la personne appelée peut refuser cet appel.");
    if (call.status != "ringing" || !call.live) refuse(409, "Cet appel n'est plus en attente.");
    // The status change and the system line commit together.
    Db::Tx tx(*_db);
    _db->prepare("UPDATE calls SET status = 'declined', ended_at = ?1, e2ee_key = NULL WHERE id = ?2")
        .bind(1, t)
        .bind(2, call.id)
        .run();
    // The callee refused it themselves: nothing unread for them.
    _systemLine(call, "call_declined", "Appel refusé", true, t);
    tx.commit();
    return ok({{"id", call.id}, {"status", "declined"}});
}

Reply Service::_cancel(const User &me, std::int64_t callId)
{
    std::lock_guard lock(_mutex);
    const std::int64_t t = now();
    _sweep(t);
    const Call call = _participantCall(me, callId);
    if (me.id != call.callerId) refuse(403, "Seule la personne qui appelle peut annuler cet appel.");
    if (call.status != "ringing" || !call.live) refuse(409, "Cet appel n'est plus en attente.");
    // A cancelled call writes no line in the conversation, unlike a declined or missed one.
    _db->prepare("UPDATE calls SET status = 'cancelled', ended_at = ?1, e2ee_key = NULL WHERE id = ?2")
        .bind(1, t)
        .bind(2, call.id)
        .run();
    return ok({{"id", call.id}, {"status", "cancelled"}});
}

} // namespace tavo::server
