#include "data/store.h"

#include "data/json.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>

#include <qt6keychain/keychain.h>

#include <memory>

namespace tavo {
namespace {

constexpr const char *kTokenKey = "tavo.token";
// Present (true) while the token is kept in the OS secret store.
constexpr const char *kTokenInSecretStoreKey = "tavo.tokenInSecretStore";
constexpr const char *kSecretKey = "token";

// One-shot completion signal for a job that may finish before we start waiting.
class Completion : public QObject {
    Q_OBJECT
public:
    bool done = false;
    void finish()
    {
        done = true;
        emit finished();
    }
signals:
    void finished();
};

enum class SecretResult { Ok, NotFound, Failed };

struct SecretOutcome {
    SecretResult result = SecretResult::Failed;
    QString value;
    QString error; // why it failed; never holds the secret
};

// Runs one secret-store job with a time limit. A job that outlives the limit is left
// to finish on its own and deletes itself; nothing here touches it afterwards.
QCoro::Task<SecretOutcome> runSecretJob(QKeychain::Job *job, std::chrono::milliseconds limit)
{
    job->setAutoDelete(true);
    auto completion = std::make_unique<Completion>();
    auto outcome = std::make_shared<SecretOutcome>();
    QPointer<Completion> guard(completion.get());
    QObject::connect(job, &QKeychain::Job::finished, job, [outcome, guard](QKeychain::Job *finished) {
        if (finished->error() == QKeychain::NoError) {
            outcome->result = SecretResult::Ok;
            if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
                outcome->value = read->textData();
        } else if (finished->error() == QKeychain::EntryNotFound) {
            outcome->result = SecretResult::NotFound;
        } else {
            outcome->error = finished->errorString();
            if (outcome->error.isEmpty()) outcome->error = QStringLiteral("error %1").arg(int(finished->error()));
        }
        if (guard) guard->finish();
    });
    job->start();
    if (!completion->done) {
        const auto fired = co_await qCoro(completion.get(), &Completion::finished, limit);
        if (!fired) co_return SecretOutcome{SecretResult::Failed, {}, QStringLiteral("no answer within %1 ms").arg(limit.count())};
    }
    co_return *outcome;
}

// Atomic rewrite: a crash mid-write leaves the previous file, never a truncated one.
bool writeFileAtomically(const QString &path, const QByteArray &content)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // The file may hold the token when no secret store is available: owner only.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

class OpenStore : public QObject {
    Q_OBJECT
public:
    StoreOptions options;
    QString path;
    Json entries = Json::object(); // the file's members, without the token's own
    std::optional<QString> token;
    quint64 changes = 0;  // serial of the latest in-memory change
    quint64 written = 0;  // serial of the latest change that reached the disk
    bool writerRunning = false;
    bool closed = false;  // set by Store::close, releases whoever waits in flushed()

    void changed()
    {
        ++changes;
        if (!writerRunning) writeBehind();
    }

signals:
    void wrote();

private:
    // Writes every change in order, one at a time, until the file matches memory.
    // Nobody awaits this task, so nothing may escape it: a lost exception would leave
    // writerRunning set and stop every later write.
    QCoro::Task<> writeBehind()
    {
        writerRunning = true;
        QPointer<OpenStore> self(this);
        while (self && written < changes) {
            const quint64 serial = changes;
            try {
                co_await writeSnapshot();
            } catch (...) {
                // The file keeps its previous content; the next change tries again.
            }
            if (!self) co_return;
            written = serial;
            emit wrote();
        }
        if (self) writerRunning = false;
    }

    // One rewrite of the whole file from the current memory, the token first.
    QCoro::Task<> writeSnapshot()
    {
        QPointer<OpenStore> self(this);
        const std::optional<QString> snapshot = token;
        bool inSecretStore = false;
        if (!options.keychainService.isEmpty()) {
            if (snapshot) {
                auto *job = new QKeychain::WritePasswordJob(options.keychainService);
                job->setKey(QString::fromLatin1(kSecretKey));
                job->setTextData(*snapshot);
                inSecretStore = (co_await runSecretJob(job, options.keychainTimeLimit)).result == SecretResult::Ok;
            } else {
                auto *job = new QKeychain::DeletePasswordJob(options.keychainService);
                job->setKey(QString::fromLatin1(kSecretKey));
                co_await runSecretJob(job, options.keychainTimeLimit);
            }
            if (!self) co_return;
        }
        Json file = entries;
        if (snapshot) {
            if (inSecretStore)
                file[kTokenInSecretStoreKey] = true;
            else
                file[kTokenKey] = toStd(*snapshot);
        }
        // Entries read from the file were valid UTF-8 and QString converts to valid
        // UTF-8: replacing only guards against a throw here.
        const QByteArray content = QByteArray::fromStdString(file.dump(2, ' ', false, Json::error_handler_t::replace));
        // g++ 12 destroys a lambda that is a temporary of a co_await expression twice
        // (the copy of `path` inside it took the member's buffer with it): name both.
        const auto write = [target = path, content] { writeFileAtomically(target, content); };
        QFuture<void> done = QtConcurrent::run(write);
        co_await done;
    }
};

std::unique_ptr<OpenStore> &opened()
{
    static std::unique_ptr<OpenStore> store;
    return store;
}

// A file we cannot use is kept beside the new one for inspection, never overwritten:
// a name already taken (two bad files in one second) gets a counter.
void setAside(const QString &path)
{
    const QString base = path + QStringLiteral(".bad-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString aside = base;
    for (int n = 1; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n) aside = base + QLatin1Char('-') + QString::number(n);
    // QDir::rename also moves a folder that sits where the file should be.
    QDir().rename(path, aside);
}

} // namespace

StoreOptions StoreOptions::defaults()
{
    StoreOptions options;
    // <roaming app data>/<organisation>/<application>, from the names main() sets.
    options.directory = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    options.keychainService = QStringLiteral("Tavo Quendra");
    return options;
}

QCoro::Task<> Store::init() { return init(StoreOptions::defaults()); }

QCoro::Task<> Store::init(StoreOptions options)
{
    auto store = std::make_unique<OpenStore>();
    store->options = std::move(options);
    QDir().mkpath(store->options.directory);
    store->path = QDir(store->options.directory).filePath(QString::fromLatin1(kFileName));

    bool tokenInSecretStore = false;
    QFile file(store->path);
    if (file.exists()) {
        QByteArray content;
        bool usable = file.open(QIODevice::ReadOnly);
        if (usable) content = file.readAll();
        file.close();
        if (usable && !content.trimmed().isEmpty()) {
            Json json = Json::parse(content.toStdString(), nullptr, /*allow_exceptions=*/false);
            const auto token = json.is_object() ? json.find(kTokenKey) : json.end();
            usable = json.is_object() && (token == json.end() || token->is_string());
            if (usable) {
                if (token != json.end()) {
                    store->token = fromStd(token->get<std::string>());
                    // A token in clear is for this user's eyes only, whoever wrote the file.
                    QFile::setPermissions(store->path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
                }
                const auto marker = json.find(kTokenInSecretStoreKey);
                tokenInSecretStore = marker != json.end() && marker->is_boolean() && marker->get<bool>();
                json.erase(kTokenKey);
                json.erase(kTokenInSecretStoreKey);
                store->entries = std::move(json);
            }
        }
        if (!usable) setAside(store->path);
    }

    if (!store->token && tokenInSecretStore && !store->options.keychainService.isEmpty()) {
        auto *job = new QKeychain::ReadPasswordJob(store->options.keychainService);
        job->setKey(QString::fromLatin1(kSecretKey));
        const SecretOutcome outcome = co_await runSecretJob(job, store->options.keychainTimeLimit);
        if (outcome.result == SecretResult::Ok) store->token = outcome.value;
    }
    close(); // a store opened before is released the same way
    opened() = std::move(store);
}

std::optional<QString> Store::token()
{
    const auto &store = opened();
    if (!store) return std::nullopt;
    return store->token;
}

void Store::setToken(const QString &token)
{
    const auto &store = opened();
    if (!store) return;
    store->token = token;
    store->changed();
}

bool Store::loggedIn()
{
    const std::optional<QString> current = token();
    return current && !current->isEmpty();
}

QCoro::Task<> Store::clear()
{
    OpenStore *store = opened().get();
    if (!store) co_return;
    store->token.reset();
    store->changed();
    co_await flushed();
}

QCoro::Task<> Store::flushed()
{
    QPointer<OpenStore> store(opened().get());
    if (!store) co_return;
    const quint64 target = store->changes;
    while (store && !store->closed && store->written < target) co_await qCoro(store.data(), &OpenStore::wrote);
}

QString Store::filePath()
{
    const auto &store = opened();
    return store ? store->path : QString();
}

void Store::close()
{
    auto &store = opened();
    if (!store) return;
    store->closed = true;
    emit store->wrote();
    // Waiters resume through a queued call on the store itself, which deleting it now
    // would drop, leaving them suspended for ever: let the queue reach them first.
    store.release()->deleteLater();
}

QCoro::Task<std::optional<QString>> Store::probeSecretStore(StoreOptions options)
{
    if (options.keychainService.isEmpty()) co_return QStringLiteral("no secret store configured");
    auto *job = new QKeychain::ReadPasswordJob(options.keychainService);
    // A key this program never writes: "not found" is the answer of a working store.
    job->setKey(QStringLiteral("probe"));
    const SecretOutcome outcome = co_await runSecretJob(job, options.keychainTimeLimit);
    if (outcome.result == SecretResult::Failed) co_return outcome.error;
    co_return std::nullopt;
}

} // namespace tavo

#include "store.moc"
