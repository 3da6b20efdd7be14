/*
 * Fills Settings from a JSON settings file and from command-line flags, both driven by one table
 * that ties each setting's file key and flag name to a Settings member and its kind. Numbers from
 * either source go through the same range check in toInt, and any unknown key or flag is refused
 * with a SettingsError. loadFlags reads every --config file before applying the other flags, so
 * flags override file values. checkForServing is a separate last check that the values needed to
 * serve are present.
 */
#include "settings.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <fstream>
#include <sstream>

namespace tavo::server {

// libsodium's interactive limits for Argon2id, which take 64 MiB per run as the service header
// notes.
HashCost HashCost::interactive()
{
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

// libsodium's smallest accepted limits, far cheaper than interactive.
HashCost HashCost::minimum()
{
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

namespace {

using nlohmann::json;

// Accepts only text that std::stol consumes entirely and that lies in [min, max]. For example
// "80x" stops with used at 2, not 3, and is refused. Text beyond long's range makes stol throw,
// which is mapped to used = 0 and refused the same way. The range check comes before the narrowing
// cast, so the cast cannot overflow.
int toInt(const std::string &name, const std::string &text, int min, int max)
{
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < min || value > max)
        throw SettingsError(name + " : nombre entier de " + std::to_string(min) + " à " + std::to_string(max) +
                            " attendu, reçu « " + text + " »");
    return static_cast<int>(value);
}

// Matching is case-sensitive, so "On" or "TRUE" is refused.
bool toBool(const std::string &name, const std::string &text)
{
    if (text == "on" || text == "true" || text == "1" || text == "yes") return true;
    if (text == "off" || text == "false" || text == "0" || text == "no") return false;
    throw SettingsError(name + " : on ou off attendu, reçu « " + text + " »");
}

// Which member pointer is set depends on kind; min and max are read only for Number. Entries are
// filled by position, so Number and Flag rows pad the earlier pointers with nullptr.
struct Field {
    const char *key;  // config file member
    const char *flag; // command-line flag without its dashes
    enum Kind { Text, Number, Flag } kind;
    int min, max;
    std::string Settings::*text = nullptr;
    int Settings::*number = nullptr;
    bool Settings::*flagValue = nullptr;
};

// Built once on first use; lookups scan it linearly. File keys and flag names differ for some
// settings, such as "database" and "db".
const std::vector<Field> &fields()
{
    static const std::vector<Field> all = {
        {"listen", "listen", Field::Text, 0, 0, &Settings::listen},
        {"port", "port", Field::Number, 0, 65535, nullptr, &Settings::port},
        {"cert", "cert", Field::Text, 0, 0, &Settings::certFile},
        {"key", "key", Field::Text, 0, 0, &Settings::keyFile},
        {"database", "db", Field::Text, 0, 0, &Settings::database},
        {"livekit_url", "livekit-url", Field::Text, 0, 0, &Settings::livekitUrl},
        {"livekit_api_key", "livekit-key", Field::Text, 0, 0, &Settings::livekitApiKey},
        {"livekit_api_secret", "livekit-secret", Field::Text, 0, 0, &Settings::livekitApiSecret},
        {"call_timeout_seconds", "call-timeout", Field::Number, 1, 3600, nullptr, &Settings::callTimeoutSeconds},
        {"call_idle_seconds", "call-idle", Field::Number, 5, 3600, nullptr, &Settings::callIdleSeconds},
        {"livekit_token_seconds", "livekit-token-ttl", Field::Number, 60, 7 * 24 * 3600, nullptr,
         &Settings::livekitTokenSeconds},
        {"e2ee", "e2ee", Field::Flag, 0, 0, nullptr, nullptr, &Settings::e2ee},
        {"login_max_failures_per_account", "login-max-failures-account", Field::Number, 1, 1000, nullptr,
         &Settings::loginMaxFailuresPerAccount},
        {"login_max_failures_per_address", "login-max-failures-address", Field::Number, 1, 100000, nullptr,
         &Settings::loginMaxFailuresPerAddress},
        {"login_window_seconds", "login-window", Field::Number, 1, 7 * 24 * 3600, nullptr,
         &Settings::loginWindowSeconds},
        {"worker_threads", "threads", Field::Number, 2, 1024, nullptr, &Settings::workerThreads},
        {"log_requests", "log-requests", Field::Flag, 0, 0, nullptr, nullptr, &Settings::logRequests},
    };
    return all;
}

} // namespace

// Only keys present in the file are written; other members keep their current values.
void Settings::loadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SettingsError("impossible de lire le fichier de réglages " + path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Parsing with exceptions off yields a discarded value on malformed JSON, which is reported
    // below as not an object.
    const json doc = json::parse(buffer.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        throw SettingsError("le fichier de réglages " + path + " n'est pas un objet JSON");
    for (const auto &[key, value] : doc.items()) {
        const Field *field = nullptr;
        for (const Field &f : fields())
            if (key == f.key) field = &f;
        if (!field) throw SettingsError("réglage inconnu « " + key + " » dans " + path);
        switch (field->kind) {
        case Field::Text:
            if (!value.is_string()) throw SettingsError(key + " : texte attendu");
            this->*(field->text) = value.get<std::string>();
            break;
        case Field::Number:
            if (!value.is_number_integer()) throw SettingsError(key + " : nombre entier attendu");
            // The integer is turned back into text so files and flags share one range check: for
            // example "port": 70000 fails the 0–65535 bound. A value such as 80.0 is not an
            // integer and is refused above.
            this->*(field->number) = toInt(key, std::to_string(value.get<long long>()), field->min, field->max);
            break;
        case Field::Flag:
            if (!value.is_boolean()) throw SettingsError(key + " : true ou false attendu");
            this->*(field->flagValue) = value.get<bool>();
            break;
        }
    }
}

void Settings::loadFlags(const std::vector<std::string> &args)
{
    // First pass loads each --config file in the order given. As a result, "--port 8443 --config
    // a.json" still ends with port 8443, even if a.json sets a port.
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--config") {
            if (i + 1 >= args.size()) throw SettingsError("--config attend un fichier");
            loadFile(args[i + 1]);
        }
    // Second pass: every argument must be a --name followed by its value, consumed in pairs.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.rfind("--", 0) != 0) throw SettingsError("argument inattendu « " + arg + " »");
        const std::string name = arg.substr(2);
        if (i + 1 >= args.size()) throw SettingsError(arg + " attend une valeur");
        const std::string &value = args[++i];
        // Already applied in the first pass.
        if (name == "config") continue;
        const Field *field = nullptr;
        for (const Field &f : fields())
            if (name == f.flag) field = &f;
        if (!field) throw SettingsError("option inconnue : " + arg);
        switch (field->kind) {
        case Field::Text: this->*(field->text) = value; break;
        case Field::Number: this->*(field->number) = toInt(arg, value, field->min, field->max); break;
        case Field::Flag: this->*(field->flagValue) = toBool(arg, value); break;
        }
    }
}

// Checked only before serving; the admin commands can run without these values. size() counts
// bytes, so the secret needs at least 16 bytes.
void Settings::checkForServing() const
{
    if (certFile.empty()) throw SettingsError("il faut un fichier de certificat (cert / --cert)");
    if (keyFile.empty()) throw SettingsError("il faut le fichier de la clé privée (key / --key)");
    if (database.empty()) throw SettingsError("il faut un fichier de base de données (database / --db)");
    if (livekitUrl.empty()) throw SettingsError("il faut l'adresse du serveur LiveKit (livekit_url / --livekit-url)");
    if (livekitApiKey.empty()) throw SettingsError("il faut la clé d'API LiveKit (livekit_api_key / --livekit-key)");
    if (livekitApiSecret.size() < 16)
        throw SettingsError("il faut le secret d'API LiveKit, 16 caractères au moins (livekit_api_secret / --livekit-secret)");
}

} // namespace tavo::server
