#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace tavo {

// Where the preferences live and where the token is kept.
struct StoreOptions {
    QString directory;        // folder of the preferences file, created when missing
    QString keychainService;  // service name in the OS secret store; empty: no secret store
    std::chrono::milliseconds keychainTimeLimit{5000};

    // The per-user roaming application-data folder and the OS secret store.
    static StoreOptions defaults();
};

// The one persisted piece of state, the access token. The preferences file is a JSON
// object with prefixed keys, loaded once by `init` and rewritten whole, off the UI
// thread, after every change. The token itself lives in the OS secret store; only when
// none is available does it go into the preferences file, readable by this user only.
class Store {
public:
    static constexpr const char *kFileName = "preferences.json";
    static constexpr const char *kKeyPrefix = "tavo.";

    static QCoro::Task<> init();
    static QCoro::Task<> init(StoreOptions options);

    static std::optional<QString> token();
    static void setToken(const QString &token);
    static bool loggedIn();
    // Removes the token at once in memory; the returned task completes when the
    // removal has reached the disk and the secret store.
    static QCoro::Task<> clear();

    // For tests and orderly shutdown: completes when every change so far is written.
    static QCoro::Task<> flushed();
    static QString filePath();
    // Forgets the opened store (tests open several profiles in one process). Anyone
    // still waiting in `flushed` is released.
    static void close();

    // Whether the secret store of `options` answers, by reading an entry that does not
    // exist: none when it does, otherwise a short reason. Bounded by the time limit.
    static QCoro::Task<std::optional<QString>> probeSecretStore(StoreOptions options);
};

} // namespace tavo
