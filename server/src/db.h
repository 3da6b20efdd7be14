#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tavo::server {

class DbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One prepared statement; values are only ever bound, never spliced into the text.
class Stmt {
public:
    Stmt(sqlite3 *db, std::string_view sql);
    ~Stmt();
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    Stmt &bind(int index, std::int64_t value);
    Stmt &bind(int index, std::string_view value);
    Stmt &bind(int index, const std::string &value) { return bind(index, std::string_view(value)); }
    Stmt &bindNull(int index);
    Stmt &bind(int index, const std::optional<std::string> &value);

    // Steps once: true while a row is there.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    std::int64_t i64(int column) const;
    std::string text(int column) const;
    bool isNull(int column) const;

private:
    sqlite3 *_db;
    sqlite3_stmt *_stmt = nullptr;
};

class Db {
public:
    // Opens (creating when missing) and brings the schema up to date.
    explicit Db(const std::string &path);
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    Stmt prepare(std::string_view sql) { return Stmt(_db, sql); }
    std::int64_t lastInsertId() const;
    int changes() const;

    // A write transaction: committed by commit(), rolled back if it goes out of scope first.
    class Tx {
    public:
        explicit Tx(Db &db);
        ~Tx();
        void commit();

    private:
        Db &_db;
        bool _done = false;
    };

private:
    void _exec(const char *sql);
    sqlite3 *_db = nullptr;
};

} // namespace tavo::server
