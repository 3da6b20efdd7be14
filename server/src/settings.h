#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavo::server {

// A setting that cannot be used; the message is meant for the operator.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Cost of one Argon2id password hash (libsodium limits).
struct HashCost {
    unsigned long long ops;
    std::size_t mem;
    static HashCost interactive();
    static HashCost minimum(); // tests only: the hash is still Argon2id, just cheap
};

struct Settings {
    std::string listen = "127.0.0.1";
    int port = 8443;
    std::string certFile;
    std::string keyFile;
    std::string database = "tavo.db";
    std::string livekitUrl;
    std::string livekitApiKey;
    std::string livekitApiSecret;
    int callTimeoutSeconds = 30;    // a ringing call nobody answers becomes "missed"
    int callIdleSeconds = 20;       // an accepted call nobody asks about any more is over
    int livekitTokenSeconds = 6 * 3600;
    bool e2ee = true;
    int loginMaxFailuresPerAccount = 5;
    int loginMaxFailuresPerAddress = 20;
    int loginWindowSeconds = 15 * 60;
    bool logRequests = false;
    int workerThreads = 32;
    HashCost hashCost = HashCost::interactive();

    // Reads the members present in a JSON config file over the current values.
    void loadFile(const std::string &path);
    // Reads "--name value" flags over the current values; "--config F" is read first,
    // wherever it stands, so flags win over the file.
    void loadFlags(const std::vector<std::string> &args);
    // Throws SettingsError naming the first missing or unusable setting for `serve`.
    void checkForServing() const;
};

} // namespace tavo::server
