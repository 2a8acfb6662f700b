/*
 * Implements SqlConnection over a SQLite file through SQLite's C library. OpenSqlite refuses a
 * missing file unless it is creating one. It then either opens the file read-only through
 * OpenReadOnly, or opens it read-write and sets WAL, full sync and foreign keys.
 * SqliteConnection::Run prepares each statement, binds $N parameters by name, steps through its
 * rows and collects every column as text. Any failure becomes a RecordsError through Fail, whose
 * message starts with the path. The unique_ptr deleters close the database and finalize statements
 * on every exit path, including throws.
 */
#include "records/sqlite_connection.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

namespace quorvel::records {

namespace {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

class SqliteConnection final : public SqlConnection {
  public:
    SqliteConnection(Database db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

    std::vector<SqlRow> Run(const std::string& sql,
                            const std::vector<SqlValue>& parameters) override {
        sqlite3_stmt* raw = nullptr;
        int status = sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr);
        // The statement is owned before the status is checked, so Fail's throw still finalizes
        // whatever prepare left behind.
        Statement statement(raw);
        if (status != SQLITE_OK) Fail(status, "prepare");
        for (std::size_t i = 0; i < parameters.size(); ++i)
            Bind(statement.get(), i + 1, parameters[i]);
        std::vector<SqlRow> rows;
        while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
            SqlRow row;
            const int columns = sqlite3_column_count(statement.get());
            for (int c = 0; c < columns; ++c) {
                // SQLite converts integers and reals to their text here; SQL NULL comes back as a
                // null pointer and is kept as nullopt.
                const unsigned char* text = sqlite3_column_text(statement.get(), c);
                if (text == nullptr)
                    row.emplace_back(std::nullopt);
                else
                    row.emplace_back(reinterpret_cast<const char*>(text));
            }
            rows.push_back(std::move(row));
        }
        // Any end other than SQLITE_DONE fails, naming the statement's first word: "INSERT INTO
        // units ..." gives "INSERT", and "COMMIT" (no space) gives the whole text.
        if (status != SQLITE_DONE) Fail(status, sql.substr(0, sql.find(' ')));
        return rows;
    }

    void Begin() override { Run("BEGIN IMMEDIATE", {}); }
    // BEGIN IMMEDIATE holds every other writer off already.
    void LockSchema() override {}
    bool HasTable(const std::string& name) override {
        // The name is a bound parameter, so a table name needs no quoting in the text.
        return !Run("SELECT name FROM sqlite_master WHERE type = 'table' AND name = $1", {name})
                    .empty();
    }
    // A column of exactly this type is SQLite's rowid alias, so an insert that leaves it out gets
    // the next number.
    std::string IdentityColumn() const override { return "INTEGER PRIMARY KEY"; }
    const std::string& Name() const override { return path_; }

  private:
    void Bind(sqlite3_stmt* statement, std::size_t position, const SqlValue& value) {
        // $N is bound by its name, so that the same text serves PostgreSQL's numbered parameters.
        char name[24];
        // Position 3 gives "$3"; the 24 bytes hold the '$', the up to 20 digits of any size_t and
        // the terminator.
        std::snprintf(name, sizeof name, "$%zu", position);
        // A parameter the statement never names is skipped, so callers may pass one list to
        // statements that use only part of it.
        const int index = sqlite3_bind_parameter_index(statement, name);
        if (index == 0) return;  // not used by this statement
        int status = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(value))
            status = sqlite3_bind_null(statement, index);
        if (const auto* number = std::get_if<std::int64_t>(&value))
            status = sqlite3_bind_int64(statement, index, *number);
        if (const auto* real = std::get_if<double>(&value))
            status = sqlite3_bind_double(statement, index, *real);
        if (const auto* text = std::get_if<std::string>(&value))
            status = sqlite3_bind_text(statement, index, text->c_str(),
                                       static_cast<int>(text->size()), SQLITE_TRANSIENT);
        // Only one of the four alternatives matches, so exactly one bind ran and its status is the
        // one checked.
        if (status != SQLITE_OK) Fail(status, "bind");
    }

    [[noreturn]] void Fail(int status, const std::string& operation) const {
        // These comparisons rely on OpenFile turning extended result codes off, which keeps each
        // status a primary code.
        if (status == SQLITE_READONLY || status == SQLITE_CANTOPEN) {
            throw RecordsError(
                ErrorKind::Database,
                path_ + ": cannot write the database (" + sqlite3_errmsg(db_.get()) +
                    "): the file and its folder must both be writable, as SQLite keeps its "
                    "write-ahead log (-wal and -shm files) beside the file");
        }
        // These come only after the busy timeout has run out: 10000 ms is reported as "10 s".
        if (status == SQLITE_BUSY || status == SQLITE_LOCKED) {
            throw RecordsError(ErrorKind::Database,
                               path_ + ": the database stayed locked by another program for " +
                                   std::to_string(SqliteLockWaitMs / 1000) + " s (" + operation +
                                   ")");
        }
        throw RecordsError(ErrorKind::Database,
                           path_ + ": " + operation + ": " + sqlite3_errmsg(db_.get()));
    }

    Database db_;
    std::string path_;
};

// `path` as a file: URI, with the characters that URIs reserve percent-encoded.
std::string FileUri(const std::string& path, const std::string& query) {
    // A path of "data/a#1.db" with query "mode=ro" becomes "file:data/a%231.db?mode=ro". Left as
    // is, '?' would start the query, '#' a fragment, and '%' an escape.
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri + "?" + query;
}

Database OpenFile(const std::string& name, int flags) {
    sqlite3* raw = nullptr;
    const int status = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    // SQLite may hand back a handle even when opening fails; owning it here closes it when the
    // throw below unwinds.
    Database db(raw);
    if (status != SQLITE_OK) {
        const std::string reason = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(status);
        // The message has no path yet: OpenSqlite adds it.
        throw RecordsError(ErrorKind::Database, "cannot open the database (" + reason + ")");
    }
    sqlite3_extended_result_codes(db.get(), 0);
    // Each statement then waits up to SqliteLockWaitMs for another program's lock before failing
    // as SQLITE_BUSY.
    sqlite3_busy_timeout(db.get(), SqliteLockWaitMs);
    return db;
}

std::unique_ptr<SqlConnection> OpenReadOnly(const std::string& path) {
    try {
        auto connection = std::make_unique<SqliteConnection>(
            OpenFile(FileUri(path, "mode=ro"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI), path);
        // Opening is lazy: this read makes SQLite touch the file, so a read-only open that cannot
        // work fails here and falls through to the immutable open.
        connection->Run("SELECT COUNT(*) FROM sqlite_master", {});
        return connection;
    } catch (const RecordsError&) {
        // A reader of a WAL database writes its -shm file beside it; where it cannot, the file
        // is read as it is, which is all there is to read where nobody can write.
    }
    // With immutable=1 SQLite takes no locks and needs no -shm file; a failure here is not caught
    // and reaches OpenSqlite.
    auto connection = std::make_unique<SqliteConnection>(
        OpenFile(FileUri(path, "mode=ro&immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI),
        path);
    return connection;
}

}  // namespace

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, Access access) {
    std::error_code error;
    // exists() with an error code does not throw; an error counts as a missing file. Write also
    // opens with SQLITE_OPEN_CREATE, so this check alone keeps it from making a file.
    if (access != Access::Create && !std::filesystem::exists(path, error)) {
        throw RecordsError(ErrorKind::Database,
                           path +
                               ": the database file does not exist (only `series create` makes "
                               "a new one; check the path)");
    }
    try {
        if (access == Access::Read) return OpenReadOnly(path);
        auto connection = std::make_unique<SqliteConnection>(
            OpenFile(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), path);
        // Write-ahead log, synced at every commit: a committed reservation survives a power cut.
        connection->Run("PRAGMA journal_mode = WAL", {});
        connection->Run("PRAGMA synchronous = FULL", {});
        // SQLite enforces foreign keys only on connections that switch them on, one connection at
        // a time.
        connection->Run("PRAGMA foreign_keys = ON", {});
        return connection;
    } catch (const RecordsError& e) {
        const std::string reason = e.what();
        // Messages from Fail already start with "path: "; one from OpenFile such as "cannot open
        // the database (...)" gets the path put in front once.
        if (reason.rfind(path + ": ", 0) == 0) throw;
        throw RecordsError(ErrorKind::Database, path + ": " + reason);
    }
}

}  // namespace quorvel::records
