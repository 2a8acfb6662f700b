#include "records/sqlite_connection.h"

#include <sqlite3.h>

#include <cstdio>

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
        Statement statement(raw);
        if (status != SQLITE_OK) Fail(status, "prepare");
        for (std::size_t i = 0; i < parameters.size(); ++i)
            Bind(statement.get(), i + 1, parameters[i]);
        std::vector<SqlRow> rows;
        while ((status = sqlite3_step(statement.get())) == SQLITE_ROW) {
            SqlRow row;
            const int columns = sqlite3_column_count(statement.get());
            for (int c = 0; c < columns; ++c) {
                const unsigned char* text = sqlite3_column_text(statement.get(), c);
                if (text == nullptr)
                    row.emplace_back(std::nullopt);
                else
                    row.emplace_back(reinterpret_cast<const char*>(text));
            }
            rows.push_back(std::move(row));
        }
        if (status != SQLITE_DONE) Fail(status, sql.substr(0, sql.find(' ')));
        return rows;
    }

    void Begin() override { Run("BEGIN IMMEDIATE", {}); }
    // BEGIN IMMEDIATE holds every other writer off already.
    void LockSchema() override {}
    bool HasTable(const std::string& name) override {
        return !Run("SELECT name FROM sqlite_master WHERE type = 'table' AND name = $1", {name})
                    .empty();
    }
    std::string IdentityColumn() const override { return "INTEGER PRIMARY KEY"; }
    const std::string& Name() const override { return path_; }

  private:
    void Bind(sqlite3_stmt* statement, std::size_t position, const SqlValue& value) {
        // $N is bound by its name, so that the same text serves PostgreSQL's numbered parameters.
        char name[24];
        std::snprintf(name, sizeof name, "$%zu", position);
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
        if (status != SQLITE_OK) Fail(status, "bind");
    }

    [[noreturn]] void Fail(int status, const std::string& operation) const {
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

}  // namespace

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path) {
    sqlite3* raw = nullptr;
    const int status =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Database db(raw);
    if (status != SQLITE_OK) {
        const std::string reason = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(status);
        throw RecordsError(ErrorKind::Database,
                           path + ": cannot open the database (" + reason + ")");
    }
    sqlite3_extended_result_codes(db.get(), 0);
    sqlite3_busy_timeout(db.get(), SqliteLockWaitMs);
    auto connection = std::make_unique<SqliteConnection>(std::move(db), path);
    // Write-ahead log, synced at every commit: a committed reservation survives a power cut.
    connection->Run("PRAGMA journal_mode = WAL", {});
    connection->Run("PRAGMA synchronous = FULL", {});
    connection->Run("PRAGMA foreign_keys = ON", {});
    return connection;
}

}  // namespace quorvel::records
