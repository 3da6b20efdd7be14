// The token store against real temporary profiles: the preferences file alone, bad
// files, atomic rewrites, and the OS secret store as the wrappers of this folder set
// it up (a real GNOME Keyring, no bus, a bus without any Secret Service, a Secret
// Service that never answers).

#include "data/json.h"
#include "data/store.h"
#include "support/testsupport.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tavo {
namespace {

using namespace std::chrono_literals;
using test::blockOn;
using test::waitUntil;

// Keys of the preferences file: the token itself when it is kept in the file, or a true marker
// when it lives in the secret store instead.
constexpr const char *kTokenKey = "tavo.token";
constexpr const char *kMarkerKey = "tavo.tokenInSecretStore";

// Which secret store the wrapper scripts put this process in front of.
QString secretServiceEnvironment() { return qEnvironmentVariable("TAVO_TEST_SECRET_SERVICE"); }

// An unopenable or missing file reads as empty bytes, which Json parsing then rejects.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Its ASSERTs return only from this helper, so the calling test runs on after a failed write, with
// the failure recorded.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    ASSERT_EQ(file.write(bytes), bytes.size());
}

Json readJson(const QString &path)
{
    // With exceptions off, bad bytes give a discarded value rather than a throw, so a comparison
    // with an expected object simply fails.
    return Json::parse(readBytes(path).toStdString(), nullptr, /*allow_exceptions=*/false);
}

unsigned permissionBits(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    // The mask keeps the permission and special bits and drops the file type; a failed stat gives
    // 0, which never matches 0600.
    return st.st_mode & 07777;
}

// A throw-away profile; the store's folder is a sub-folder that does not exist yet.
class Profile {
public:
    // QTemporaryDir deletes the folder and its contents when the Profile goes.
    Profile() { EXPECT_TRUE(dir.isValid()); }
    // Closes the process-wide store before the member folder is removed, so no later test inherits
    // a store bound to it.
    ~Profile() { Store::close(); }

    // An empty service means no secret store is used; the limit bounds each secret-store call.
    StoreOptions options(const QString &service = {}, std::chrono::milliseconds limit = 5s) const
    {
        StoreOptions o;
        o.directory = folder();
        o.keychainService = service;
        o.keychainTimeLimit = limit;
        return o;
    }
    // Two levels that do not exist yet, so init has to create nested folders.
    QString folder() const { return dir.filePath(QStringLiteral("Tavo/Quendra")); }
    QString file() const { return QDir(folder()).filePath(QString::fromLatin1(Store::kFileName)); }
    QStringList asides() const
    {
        // AllEntries, Hidden and System also list set-aside directories and dot files; sorting by
        // name keeps two listings comparable.
        return QDir(folder()).entryList({QStringLiteral("preferences.json.bad-*")}, QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Name);
    }

    // Closes the open store and opens the same folder again, like a restart.
    void restart(const QString &service = {}, std::chrono::milliseconds limit = 5s) const
    {
        Store::close();
        blockOn(Store::init(options(service, limit)));
    }

    QTemporaryDir dir;
};

// A fresh service name per test keeps secret-store entries from different tests and runs apart.
QString uniqueService() { return QStringLiteral("Tavo Test ") + QUuid::createUuid().toString(QUuid::WithoutBraces); }

// ---------------------------------------------------------------------------
// The preferences file alone (no secret store configured).

TEST(FileStore, TokenIsWrittenOwnerOnlyAndARestartReadsItBack)
{
    Profile profile;
    blockOn(Store::init(profile.options()));
    EXPECT_EQ(Store::filePath(), profile.file());
    EXPECT_FALSE(Store::token().has_value());
    EXPECT_FALSE(Store::loggedIn());

    // Non-ASCII on purpose: the file is UTF-8.
    const QString token = QStringLiteral("jeton-\u00e9t\u00e9-\u2026-42");
    Store::setToken(token);
    // setToken changes memory at once; the file write follows later, and flushed() waits for it.
    EXPECT_EQ(Store::token(), token) << "the in-memory value changes at once";
    EXPECT_TRUE(Store::loggedIn());
    blockOn(Store::flushed());

    EXPECT_EQ(readJson(profile.file()), Json({{kTokenKey, toStd(token)}}));
    // Checks the raw bytes as well: the non-ASCII characters must be written as UTF-8, not as JSON
    // escapes.
    EXPECT_TRUE(readBytes(profile.file()).contains(token.toUtf8()));
    EXPECT_EQ(permissionBits(profile.file()), 0600u);

    profile.restart();
    EXPECT_EQ(Store::token(), token);
    EXPECT_TRUE(Store::loggedIn());
}

TEST(FileStore, ClearLeavesAnEmptyObjectAndKeepsOtherEntriesInOrder)
{
    Profile profile;
    QDir().mkpath(profile.folder());
    writeBytes(profile.file(), R"({"tavo.zeta": 1, "tavo.token": "abc", "tavo.alpha": [true, null]})");
    blockOn(Store::init(profile.options()));
    ASSERT_EQ(Store::token(), QStringLiteral("abc"));

    blockOn(Store::clear());
    EXPECT_FALSE(Store::token().has_value());
    EXPECT_FALSE(Store::loggedIn());
    // The input order was zeta, token, alpha; the dump keeps zeta then alpha, so removing the
    // token must not reorder or sort the remaining keys.
    EXPECT_EQ(readJson(profile.file()).dump(), R"({"tavo.zeta":1,"tavo.alpha":[true,null]})");

    // Init on a second profile moves the process-wide store to it.
    Profile bare;
    blockOn(Store::init(bare.options()));
    Store::setToken(QStringLiteral("t"));
    blockOn(Store::flushed());
    blockOn(Store::clear());
    // Clearing writes an empty object rather than deleting the file; trimmed() allows for a
    // trailing newline.
    EXPECT_EQ(readBytes(bare.file()).trimmed(), QByteArray("{}"));
    bare.restart();
    EXPECT_FALSE(Store::token().has_value());
}

// An empty string is stored and read back as a present token, but loggedIn() treats it as signed
// out.
TEST(FileStore, EmptyTokenIsATokenButNotSignedIn)
{
    Profile profile;
    blockOn(Store::init(profile.options()));
    Store::setToken(QString());
    EXPECT_EQ(Store::token(), QString());
    EXPECT_TRUE(Store::token().has_value());
    EXPECT_FALSE(Store::loggedIn());
    blockOn(Store::flushed());
    EXPECT_EQ(readJson(profile.file()), Json({{kTokenKey, ""}}));

    profile.restart();
    EXPECT_TRUE(Store::token().has_value());
    EXPECT_EQ(Store::token(), QString());
    EXPECT_FALSE(Store::loggedIn());
}

TEST(FileStore, ReadsComeFromMemoryAfterInit)
{
    Profile profile;
    QDir().mkpath(profile.folder());
    writeBytes(profile.file(), R"({"tavo.token": "first"})");
    blockOn(Store::init(profile.options()));

    // Deleting and then rewriting the file after init changes nothing: every read is served from
    // the values loaded at init.
    ASSERT_TRUE(QFile::remove(profile.file()));
    EXPECT_EQ(Store::token(), QStringLiteral("first"));
    writeBytes(profile.file(), R"({"tavo.token": "changed behind our back"})");
    EXPECT_EQ(Store::token(), QStringLiteral("first"));
    EXPECT_TRUE(Store::loggedIn());
}

TEST(FileStore, ATokenInAFileOthersCanReadIsMadeOwnerOnlyAtInit)
{
    Profile profile;
    QDir().mkpath(profile.folder());
    writeBytes(profile.file(), R"({"tavo.token": "abc"})");
    // Owner read and write plus group and other read, that is 0644.
    QFile::setPermissions(profile.file(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    blockOn(Store::init(profile.options()));
    EXPECT_EQ(permissionBits(profile.file()), 0600u);
    EXPECT_EQ(Store::token(), QStringLiteral("abc"));
}

TEST(FileStore, AFolderThatCannotBeCreatedKeepsTheTokenInMemoryOnly)
{
    Profile profile;
    // A plain file where the store's folder should be.
    writeBytes(profile.dir.filePath(QStringLiteral("Tavo")), "not a folder");
    // A file named Tavo blocks creating Tavo/Quendra; init still finishes, with an empty store.
    blockOn(Store::init(profile.options()));
    EXPECT_FALSE(Store::token().has_value());
    Store::setToken(QStringLiteral("memory only"));
    // flushed() still completes although nothing can be written, and the blocking file keeps its
    // bytes.
    blockOn(Store::flushed());
    EXPECT_EQ(Store::token(), QStringLiteral("memory only"));
    blockOn(Store::clear());
    EXPECT_FALSE(Store::loggedIn());
    EXPECT_EQ(readBytes(profile.dir.filePath(QStringLiteral("Tavo"))), QByteArray("not a folder"));
}

TEST(FileStore, NothingHappensBeforeInit)
{
    // Closes any store left open so the calls below find none; each must do nothing, and the two
    // waits must still complete.
    Store::close();
    EXPECT_FALSE(Store::token().has_value());
    Store::setToken(QStringLiteral("ignored"));
    EXPECT_FALSE(Store::token().has_value());
    EXPECT_FALSE(Store::loggedIn());
    blockOn(Store::clear());
    blockOn(Store::flushed());
    EXPECT_TRUE(Store::filePath().isEmpty());
}

// A coroutine parked on flushed() must be resumed when the store closes or another profile is
// opened, not left waiting forever.
TEST(FileStore, CloseReleasesAWaiterOfFlushed)
{
    Profile profile;
    blockOn(Store::init(profile.options()));
    Store::setToken(QStringLiteral("t"));
    bool released = false;
    auto waiter = [&]() -> QCoro::Task<> {
        co_await Store::flushed();
        released = true;
    };
    // QCoro tasks start eagerly, so this call runs the waiter up to its co_await on flushed() and
    // then returns.
    waiter();
    Store::close();
    EXPECT_TRUE(waitUntil([&] { return released; }));

    // Opening another profile releases them the same way.
    Profile other;
    // The first profile is opened again here; the init on other below must release the new waiter.
    blockOn(Store::init(profile.options()));
    Store::setToken(QStringLiteral("t"));
    released = false;
    waiter();
    blockOn(Store::init(other.options()));
    EXPECT_TRUE(waitUntil([&] { return released; }));
}

// ---------------------------------------------------------------------------
// Files the store cannot use: an empty store, start-up goes on, the file kept aside.

struct BadFileCase {
    const char *name;
    std::function<void(const QString &file)> make;
    bool setAside;        // the bad file is moved beside the new one
    // Set for cases that rely on permission bits; those are skipped when running as root.
    bool needsNonRoot = false;
};

// gtest prints a parameter through this overload, so failures show the case name.
void PrintTo(const BadFileCase &c, std::ostream *os) { *os << c.name; }

class BadFile : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(BadFile, GivesAnEmptyStoreAndKeepsTheFileAside)
{
    const BadFileCase &c = GetParam();
    if (c.needsNonRoot && ::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root from reading";

    Profile profile;
    QDir().mkpath(profile.folder());
    c.make(profile.file());
    // Taken before init, which moves the bad path away.
    const bool wasDirectory = QFileInfo(profile.file()).isDir();
    const QByteArray original = wasDirectory ? QByteArray() : readBytes(profile.file());

    blockOn(Store::init(profile.options()));
    EXPECT_FALSE(Store::token().has_value());
    EXPECT_FALSE(Store::loggedIn());

    const QStringList asides = profile.asides();
    if (c.setAside) {
        // Exactly one aside: the bad path is moved, not copied twice or deleted.
        ASSERT_EQ(asides.size(), 1) << asides.join(u' ').toStdString();
        const QString aside = QDir(profile.folder()).filePath(asides.first());
        if (wasDirectory)
            EXPECT_TRUE(QFileInfo(aside).isDir());
        else
            EXPECT_EQ(readBytes(aside), original);
    } else {
        // Empty and blank files are treated as no file, so nothing is set aside.
        EXPECT_TRUE(asides.isEmpty()) << asides.join(u' ').toStdString();
    }

    // The store works normally afterwards and the bad file is left alone.
    Store::setToken(QStringLiteral("after"));
    blockOn(Store::flushed());
    // The fresh file holds only the new token, nothing carried over from the bad one.
    EXPECT_EQ(readJson(profile.file()), Json({{kTokenKey, "after"}}));
    // Later writes neither add asides nor rename or remove the one already made.
    EXPECT_EQ(profile.asides(), asides);
    if (c.setAside && !wasDirectory) {
        EXPECT_EQ(readBytes(QDir(profile.folder()).filePath(asides.first())), original);
    }
    // The rewritten file is valid now, so a restart loads the token from it.
    profile.restart();
    EXPECT_EQ(Store::token(), QStringLiteral("after"));
}

auto withContent(QByteArray bytes)
{
    // The bytes are captured by value, since the lambda runs later, inside the test.
    return [bytes](const QString &file) { writeBytes(file, bytes); };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFile,
    ::testing::Values(
        BadFileCase{"invalid_json", withContent(R"({"tavo.token": "abc")"), true},
        BadFileCase{"json_list", withContent(R"(["tavo.token", "abc"])"), true},
        BadFileCase{"json_text", withContent(R"("abc")"), true},
        BadFileCase{"token_is_a_number", withContent(R"({"tavo.token": 42})"), true},
        BadFileCase{"token_is_null", withContent(R"({"tavo.token": null})"), true},
        BadFileCase{"invalid_utf8", withContent("{\"tavo.token\": \"ab\xff\xfe\"}"), true},
        BadFileCase{"trailing_garbage", withContent(R"({"tavo.token": "abc"} x)"), true},
        // A missing or empty file is simply an empty store: nothing to keep aside.
        BadFileCase{"empty_file", withContent(""), false},
        BadFileCase{"blank_file", withContent(" \n\t\n"), false},
        BadFileCase{"directory_in_its_place",
                    [](const QString &file) {
                        QDir().mkpath(file);
                        // A file inside makes the folder non-empty, so it has to be moved whole;
                        // the aside is then checked to be a directory.
                        writeBytes(QDir(file).filePath(QStringLiteral("inside")), "x");
                    },
                    true},
        BadFileCase{"unreadable",
                    [](const QString &file) {
                        writeBytes(file, R"({"tavo.token": "abc"})");
                        // Write permission for the owner only, mode 0200: the content is valid but
                        // cannot be opened for reading.
                        QFile::setPermissions(file, QFileDevice::WriteOwner);
                    },
                    true, /*needsNonRoot=*/true}),
    [](const ::testing::TestParamInfo<BadFileCase> &info) { return std::string(info.param.name); });

// Three bad files set aside in quick succession must get distinct aside names, or one would
// overwrite another and its bytes would be missing below.
TEST(BadFileTwice, TwoBadFilesInTheSameSecondAreBothKept)
{
    Profile profile;
    QDir().mkpath(profile.folder());
    writeBytes(profile.file(), "first bad");
    blockOn(Store::init(profile.options()));
    writeBytes(profile.file(), "second bad");
    profile.restart();
    writeBytes(profile.file(), "third bad");
    profile.restart();

    // A set compares the contents without depending on the order or form of the aside names.
    std::set<QByteArray> kept;
    for (const QString &name : profile.asides()) kept.insert(readBytes(QDir(profile.folder()).filePath(name)));
    EXPECT_EQ(kept, (std::set<QByteArray>{"first bad", "second bad", "third bad"}));
    EXPECT_FALSE(Store::token().has_value());
}

// ---------------------------------------------------------------------------
// Atomic, ordered rewrites.

// Every state a reader may ever see: the file is always one of these, whole.
class Observer {
public:
    // Records each look at the file and keeps those whose parsed content is not one of the allowed
    // states.
    explicit Observer(QString path) : path_(std::move(path)) {}
    void allow(const Json &state) { allowed_.insert(state.dump()); }
    void look()
    {
        // A missing file reads as empty and fails to parse, so a moment with no file at all counts
        // as a bad read.
        const QByteArray bytes = readBytes(path_);
        ++looks_;
        const Json json = Json::parse(bytes.toStdString(), nullptr, false);
        // States are compared as dump() text, so key order matters as well as values; only the
        // first 120 bytes of a bad read are kept for the message.
        if (json.is_discarded() || !allowed_.count(json.dump())) bad_.push_back(bytes.left(120));
    }
    int looks() const { return looks_; }
    const std::vector<QByteArray> &bad() const { return bad_; }

private:
    QString path_;
    std::set<std::string> allowed_;
    std::vector<QByteArray> bad_;
    int looks_ = 0;
};

struct BurstCase {
    const char *name;
    // Whether the burst ends with clear() instead of a final setToken().
    bool endWithClear;
};

void PrintTo(const BurstCase &c, std::ostream *os) { *os << c.name; }

class Atomic : public ::testing::TestWithParam<BurstCase> {};

TEST_P(Atomic, ReadersSeeOnlyWholeFilesAndTheLastStateWins)
{
    Profile profile;
    QDir().mkpath(profile.folder());
    // A large pre-existing file: a rewrite that truncated or left its tail would show.
    const std::string note(20000, 'n');
    const Json initial = {{"tavo.note", note}, {kTokenKey, "old"}};
    writeBytes(profile.file(), QByteArray::fromStdString(initial.dump()));

    blockOn(Store::init(profile.options()));
    Observer observer(profile.file());
    observer.allow(initial);
    // The note alone is what the file holds after a clear().
    observer.allow(Json{{"tavo.note", note}});

    // A fixed seed gives the same sequence of sets, clears and token lengths on every run.
    QRandomGenerator random(20240611);
    std::optional<QString> last = QStringLiteral("old");
    for (int i = 0; i < 150; ++i) {
        // One draw in four clears; the rest set a new token.
        if (random.bounded(4) == 0) {
            Store::clear();
            last.reset();
        } else {
            // Lengths vary so that a short write over a longer file would leave a tail.
            const QString token = QStringLiteral("tok%1-").arg(i) + QString(int(random.bounded(5000)), QLatin1Char('x'));
            // Allowed before setToken(), so no write of this state can reach the file before the
            // observer accepts it.
            observer.allow(Json{{"tavo.note", note}, {kTokenKey, toStd(token)}});
            Store::setToken(token);
            last = token;
        }
        // Memory follows each call at once, whatever the writer is doing.
        ASSERT_EQ(Store::token(), last);
        // Let the writer run on its thread while we read the file from this one.
        QCoreApplication::processEvents();
        observer.look();
    }
    if (GetParam().endWithClear) {
        Store::clear();
        last.reset();
    } else {
        Store::setToken(QStringLiteral("final"));
        observer.allow(Json{{"tavo.note", note}, {kTokenKey, "final"}});
        last = QStringLiteral("final");
    }

    bool done = false;
    auto flush = [&]() -> QCoro::Task<> {
        co_await Store::flushed();
        done = true;
    };
    flush();
    // Keeps reading the file while waiting, so the final writes are watched too.
    ASSERT_TRUE(waitUntil([&] {
        observer.look();
        return done;
    }));

    EXPECT_TRUE(observer.bad().empty()) << observer.bad().size() << " of " << observer.looks()
                                        << " reads were not a whole state, first: " << observer.bad().front().toStdString();
    Json expected = {{"tavo.note", note}};
    // After a final clear the expected content is the note alone.
    if (last) expected[kTokenKey] = toStd(*last);
    EXPECT_EQ(readJson(profile.file()), expected);
    EXPECT_EQ(permissionBits(profile.file()), 0600u);
    // No temporary file of the rewrite is left behind.
    EXPECT_EQ(QDir(profile.folder()).entryList(QDir::Files | QDir::Hidden), QStringList{QString::fromLatin1(Store::kFileName)});

    profile.restart();
    // The final state survives a restart, whether it holds a token or none.
    EXPECT_EQ(Store::token(), last);
}

INSTANTIATE_TEST_SUITE_P(Bursts, Atomic, ::testing::Values(BurstCase{"ending_with_set", false}, BurstCase{"ending_with_clear", true}),
                         [](const ::testing::TestParamInfo<BurstCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A real Secret Service (tests/store/with-keyring.sh).

class SecretStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs only when the wrapper script has set up a real keyring for this process.
        if (secretServiceEnvironment() != QLatin1String("keyring")) GTEST_SKIP() << "needs with-keyring.sh";
    }

    // What the keyring holds for our entry, asked through libsecret's own tool.
    static std::optional<QString> keyringEntry(const QString &service)
    {
        QProcess tool;
        // The entry must carry user=token and server=<service> as attributes, or this lookup finds
        // nothing.
        tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("user"), QStringLiteral("token"),
                                                   QStringLiteral("server"), service});
        // A timeout, a crash or any non-zero exit all give nullopt.
        if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) return std::nullopt;
        return QString::fromUtf8(tool.readAllStandardOutput());
    }

    const QString service = uniqueService();
};

TEST_F(SecretStore, TokenLivesInTheKeyringAndOnlyAMarkerInTheFile)
{
    Profile profile;
    blockOn(Store::init(profile.options(service)));
    // The random part makes the token unique, so the checks below cannot match an older entry.
    const QString token = QStringLiteral("s3cr3t-") + QUuid::createUuid().toString(QUuid::Id128);
    Store::setToken(token);
    blockOn(Store::flushed());

    const QByteArray bytes = readBytes(profile.file());
    EXPECT_EQ(readJson(profile.file()), Json({{kMarkerKey, true}}));
    // The token must be absent in UTF-8, in base64 and in the UTF-16 bytes QString holds, and even
    // its fixed prefix must not appear.
    EXPECT_FALSE(bytes.contains(token.toUtf8()));
    EXPECT_FALSE(bytes.contains(token.toUtf8().toBase64()));
    EXPECT_FALSE(bytes.contains(QByteArray::fromRawData(reinterpret_cast<const char *>(token.utf16()), token.size() * 2)));
    EXPECT_FALSE(bytes.contains("s3cr3t"));
    EXPECT_EQ(keyringEntry(service), token);

    // The file has only the marker, so this restart must read the token from the keyring.
    profile.restart(service);
    EXPECT_EQ(Store::token(), token);
    EXPECT_TRUE(Store::loggedIn());

    // A second sign-in replaces the entry.
    Store::setToken(QStringLiteral("s3cr3t-second"));
    blockOn(Store::flushed());
    EXPECT_EQ(keyringEntry(service), QStringLiteral("s3cr3t-second"));
    EXPECT_FALSE(readBytes(profile.file()).contains("s3cr3t"));
    profile.restart(service);
    EXPECT_EQ(Store::token(), QStringLiteral("s3cr3t-second"));
}

TEST_F(SecretStore, ClearDeletesTheKeyringEntry)
{
    Profile profile;
    blockOn(Store::init(profile.options(service)));
    Store::setToken(QStringLiteral("s3cr3t-to-forget"));
    blockOn(Store::flushed());
    ASSERT_TRUE(keyringEntry(service).has_value());

    blockOn(Store::clear());
    // Clearing removes the marker too, leaving an empty object.
    EXPECT_EQ(readBytes(profile.file()).trimmed(), QByteArray("{}"));
    EXPECT_FALSE(keyringEntry(service).has_value());

    // Even a file that still claims a keyring entry finds none now.
    Store::close();
    // A marker written by hand with no entry behind it must load as signed out, not as a present
    // token.
    writeBytes(profile.file(), R"({"tavo.tokenInSecretStore": true})");
    profile.restart(service);
    EXPECT_FALSE(Store::token().has_value());
    EXPECT_FALSE(Store::loggedIn());
}

TEST_F(SecretStore, ATokenLeftInTheFileByAFallbackMovesIntoTheKeyringOnTheNextWrite)
{
    Profile profile;
    QDir().mkpath(profile.folder());
    // A plain token in the file, as the fallback path writes it when no secret store could take
    // it.
    writeBytes(profile.file(), R"({"tavo.token": "s3cr3t-from-file"})");
    blockOn(Store::init(profile.options(service)));
    EXPECT_EQ(Store::token(), QStringLiteral("s3cr3t-from-file"));

    Store::setToken(QStringLiteral("s3cr3t-fresh"));
    blockOn(Store::flushed());
    // The next write puts the new token in the keyring and leaves no plain text in the file.
    EXPECT_FALSE(readBytes(profile.file()).contains("s3cr3t"));
    EXPECT_EQ(keyringEntry(service), QStringLiteral("s3cr3t-fresh"));
}

TEST_F(SecretStore, ProbeFindsItAvailable)
{
    StoreOptions options;
    options.keychainService = service;
    // nullopt means available; otherwise the probe returns a reason.
    EXPECT_EQ(blockOn(Store::probeSecretStore(options)), std::nullopt);
}

// ---------------------------------------------------------------------------
// No Secret Service at all (tests/store/without-secret-service.sh: no bus, or a bus
// that cannot start one).

class NoSecretStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs only under the wrapper that gives no usable Secret Service.
        if (secretServiceEnvironment() != QLatin1String("none")) GTEST_SKIP() << "needs without-secret-service.sh";
    }
    const QString service = uniqueService();
};

TEST_F(NoSecretStore, TokenFallsBackToTheOwnerOnlyFileAndARestartSignsIn)
{
    Profile profile;
    blockOn(Store::init(profile.options(service)));
    Store::setToken(QStringLiteral("fallback-token"));
    blockOn(Store::flushed());

    // Without a secret store the token is written in plain, with no marker.
    EXPECT_EQ(readJson(profile.file()), Json({{kTokenKey, "fallback-token"}}));
    EXPECT_EQ(permissionBits(profile.file()), 0600u);

    profile.restart(service);
    EXPECT_EQ(Store::token(), QStringLiteral("fallback-token"));
    EXPECT_TRUE(Store::loggedIn());

    blockOn(Store::clear());
    EXPECT_EQ(readBytes(profile.file()).trimmed(), QByteArray("{}"));
}

TEST_F(NoSecretStore, AMarkerWithoutAKeyringGivesAnEmptyStore)
{
    Profile profile;
    QDir().mkpath(profile.folder());
    writeBytes(profile.file(), R"({"tavo.tokenInSecretStore": true})");
    blockOn(Store::init(profile.options(service)));
    // A marker alone, with nothing to look it up in, loads as no token.
    EXPECT_FALSE(Store::token().has_value());
    EXPECT_FALSE(Store::loggedIn());
}

TEST_F(NoSecretStore, ProbeGivesAReason)
{
    StoreOptions options;
    options.keychainService = service;
    const std::optional<QString> reason = blockOn(Store::probeSecretStore(options));
    ASSERT_TRUE(reason.has_value());
    // The reason must say something, not merely be present.
    EXPECT_FALSE(reason->isEmpty());
}

// ---------------------------------------------------------------------------
// A Secret Service that takes every call and never answers, as a keyring stuck
// behind an unlock prompt does. Every job must give up at the store's time limit;
// the bus's own limit (25 s) is far longer than the test's guard.

class Swallower : public QDBusVirtualObject {
public:
    QString introspect(const QString &) const override { return {}; }
    // Claims every message as handled and never replies, so callers wait until their own time
    // limit.
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override { return true; }
};

class HungSecretStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Needs a bus with no real Secret Service, so that the fake can take its well-known name.
        if (secretServiceEnvironment() != QLatin1String("none")) GTEST_SKIP() << "needs without-secret-service.sh";
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) GTEST_SKIP() << "needs a session bus";
        // Function statics: the name and the object are registered once per process, and later
        // tests of this fixture reuse that first result.
        static Swallower swallower;
        static const bool registered = bus.registerService(QStringLiteral("org.freedesktop.secrets"))
                                    && bus.registerVirtualObject(QStringLiteral("/"), &swallower, QDBusConnection::SubPath);
        ASSERT_TRUE(registered) << "could not take org.freedesktop.secrets on the test bus";
    }
    const QString service = uniqueService();
    static constexpr auto limit = 300ms;
    static constexpr auto guard = 12s; // well below the bus's 25 s
};

TEST_F(HungSecretStore, WritesGiveUpAtTheLimitAndFallBackToTheFile)
{
    Profile profile;
    QDir().mkpath(profile.folder());
    writeBytes(profile.file(), R"({"tavo.tokenInSecretStore": true})");
    // With the marker present, init asks the hung store for the token and must give up at the 300
    // ms limit, well within the guard.
    blockOn(Store::init(profile.options(service, limit)), guard);
    EXPECT_FALSE(Store::token().has_value());

    Store::setToken(QStringLiteral("stuck-token"));
    blockOn(Store::flushed(), guard);
    // The write gives up on the secret store and falls back to the plain owner-only file.
    EXPECT_EQ(readJson(profile.file()), Json({{kTokenKey, "stuck-token"}}));
    EXPECT_EQ(permissionBits(profile.file()), 0600u);

    // Clear must also come back within the guard despite the hung store, and it leaves an empty
    // object.
    blockOn(Store::clear(), guard);
    EXPECT_EQ(readBytes(profile.file()).trimmed(), QByteArray("{}"));
}

TEST_F(HungSecretStore, ProbeGivesUpAtTheLimit)
{
    StoreOptions options;
    options.keychainService = service;
    options.keychainTimeLimit = limit;
    const std::optional<QString> reason = blockOn(Store::probeSecretStore(options), guard);
    ASSERT_TRUE(reason.has_value());
    // The reason names the timeout with the words no answer.
    EXPECT_TRUE(reason->contains(QStringLiteral("no answer"))) << reason->toStdString();
}

} // namespace
} // namespace tavo
