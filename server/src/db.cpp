#include "db.h"

#include <sqlite3.h>

namespace tavo::server {

namespace {

// Throws a DbError of the form "what: message". A null handle means SQLite could not allocate one,
// so there is no message to read.
[[noreturn]] void fail(sqlite3 *db, const char *what)
{
    throw DbError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Version 1 of the schema. Times are milliseconds since the epoch. A call is live
// (ringing, or accepted and still in use) while ended_at is null.
constexpr const char *kSchema = R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  is_admin INTEGER NOT NULL DEFAULT 0,
  is_external INTEGER NOT NULL DEFAULT 0,
  last_ping INTEGER,
  created_at INTEGER NOT NULL
);
CREATE TABLE tokens (
  hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used INTEGER NOT NULL
);
CREATE INDEX tokens_user ON tokens(user_id);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  sender_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  recipient_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  read_at INTEGER
);
CREATE INDEX messages_pair ON messages(sender_id, recipient_id, id);
CREATE INDEX messages_unread ON messages(recipient_id, sender_id) WHERE read_at IS NULL;
CREATE TABLE calls (
  id INTEGER PRIMARY KEY,
  caller_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  callee_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  mode TEXT NOT NULL,
  room TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL,
  e2ee_key TEXT,
  created_at INTEGER NOT NULL,
  answered_at INTEGER,
  ended_at INTEGER,
  caller_seen INTEGER NOT NULL,
  callee_seen INTEGER NOT NULL
);
CREATE INDEX calls_live ON calls(status) WHERE ended_at IS NULL;
PRAGMA user_version = 1;
)sql";

} // namespace

// A failure throws from the constructor, so the destructor never runs for a statement that was not
// prepared.
Stmt::Stmt(sqlite3 *db, std::string_view sql) : _db(db)
{
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_stmt, nullptr) != SQLITE_OK)
        fail(db, "prepare");
}

Stmt::~Stmt()
{
    sqlite3_finalize(_stmt);
}

Stmt &Stmt::bind(int index, std::int64_t value)
{
    // Bind indexes start at 1, matching the ?1, ?2 placeholders in the queries. Returning *this
    // lets binds chain.
    if (sqlite3_bind_int64(_stmt, index, value) != SQLITE_OK) fail(_db, "bind");
    return *this;
}

Stmt &Stmt::bind(int index, std::string_view value)
{
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the string_view may point at a
    // temporary that dies before step().
    if (sqlite3_bind_text(_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        fail(_db, "bind");
    return *this;
}

Stmt &Stmt::bindNull(int index)
{
    if (sqlite3_bind_null(_stmt, index) != SQLITE_OK) fail(_db, "bind");
    return *this;
}

Stmt &Stmt::bind(int index, const std::optional<std::string> &value)
{
    // An empty optional binds SQL NULL, which the nullable e2ee_key column needs.
    return value ? bind(index, std::string_view(*value)) : bindNull(index);
}

bool Stmt::step()
{
    // SQLITE_ROW and SQLITE_DONE are the only non-error outcomes. Anything else throws, including
    // SQLITE_BUSY once the busy timeout has run out.
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(_db, "step");
}

void Stmt::run()
{
    // Steps until SQLITE_DONE and discards any rows, so an INSERT or UPDATE runs to completion.
    while (step()) {
    }
}

std::int64_t Stmt::i64(int column) const
{
    // Column indexes start at 0, unlike bind indexes. A NULL column reads as 0.
    return sqlite3_column_int64(_stmt, column);
}

std::string Stmt::text(int column) const
{
    // The text pointer is fetched before the byte count, the order SQLite needs for the count to
    // match the UTF-8 text. A NULL column yields an empty string, so isNull() is the only way to
    // tell the two apart.
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, column));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column))) : std::string();
}

bool Stmt::isNull(int column) const
{
    return sqlite3_column_type(_stmt, column) == SQLITE_NULL;
}

Db::Db(const std::string &path)
{
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of this connection, so it must never be
    // used from two threads at once.
    if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // Even a failed open can leave a handle that holds the error message and must still be
        // closed.
        const std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        _db = nullptr;
        throw DbError("cannot open the database " + path + ": " + message);
    }
    // When another connection holds the lock, a statement waits up to 5000 ms before failing with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(_db, 5000);
    // Foreign keys are off by default in every SQLite connection. Without this, the ON DELETE
    // CASCADE clauses of the schema would do nothing.
    _exec("PRAGMA foreign_keys = ON");
    _exec("PRAGMA journal_mode = WAL");
    _exec("PRAGMA synchronous = NORMAL");
    std::int64_t version = 0;
    {
        Stmt s(_db, "PRAGMA user_version");
        if (s.step()) version = s.i64(0);
    }
    // A fresh file reports user_version 0. The schema sets it to 1 inside the same transaction, so
    // a failed creation leaves 0 and is tried again on the next open.
    if (version == 0) {
        Tx tx(*this);
        _exec(kSchema);
        tx.commit();
    } else if (version != 1) {
        throw DbError("the database " + path + " has an unknown schema version " + std::to_string(version));
    }
}

Db::~Db()
{
    sqlite3_close_v2(_db);
}

std::int64_t Db::lastInsertId() const
{
    return sqlite3_last_insert_rowid(_db);
}

int Db::changes() const
{
    return sqlite3_changes(_db);
}

void Db::_exec(const char *sql)
{
    char *error = nullptr;
    // sqlite3_exec runs each statement of sql in turn, which kSchema relies on. The error text it
    // allocates is freed before the throw.
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw DbError(message);
    }
}

Db::Tx::Tx(Db &db) : _db(db)
{
    // IMMEDIATE takes the write lock at the start, so writes inside the transaction cannot hit
    // SQLITE_BUSY halfway through.
    _db._exec("BEGIN IMMEDIATE");
}

Db::Tx::~Tx()
{
    if (!_done) {
        try {
            _db._exec("ROLLBACK");
        } catch (const DbError &) {
            // Nothing left to undo: SQLite already rolled back after the failure.
        }
    }
}

void Db::Tx::commit()
{
    _db._exec("COMMIT");
    // _done is set only after COMMIT succeeds. A failed COMMIT leaves it false, so the destructor
    // still tries ROLLBACK.
    _done = true;
}

} // namespace tavo::server
