// The little the record store asks of a database: statements with parameters, rows as text, and
// transactions. One implementation over SQLite's C library, one over libpq.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::records {

// What went wrong, for the exit status: the caller's input, or the database itself.
enum class ErrorKind {
    BadInput,     // an unknown series, one that exists already, a rule that does not fit
    Database,     // cannot open or connect, locked past the bound, wrong schema, refused
    Lost,         // the connection to the server broke: a new one may carry on
    Conflict,     // the server refused a transaction for a concurrent one's sake: it may run again
    Interrupted,  // Ctrl-C (or a termination) cancelled the wait for the database
};

// Every failure of the record store: its kind and a message that names the database.
class RecordsError : public std::runtime_error {
  public:
    RecordsError(ErrorKind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    ErrorKind Kind() const { return kind_; }

  private:
    ErrorKind kind_;
};

// A statement parameter: SQL NULL, an integer, a real number or text.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
// A result row, each column as text (nullopt for NULL).
using SqlRow = std::vector<std::optional<std::string>>;

// Parameters are written $1, $2, ... in the statement's text for both databases.
class SqlConnection {
  public:
    virtual ~SqlConnection() = default;
    // Runs one statement; its rows (none for a statement that returns none). Throws RecordsError.
    virtual std::vector<SqlRow> Run(const std::string& sql,
                                    const std::vector<SqlValue>& parameters = {}) = 0;
    // Starts a transaction that writes: SQLite takes the write lock at once, so that two writers
    // never meet halfway; PostgreSQL locks the rows it updates.
    virtual void Begin() = 0;
    // Holds every other creator of the schema off until this transaction ends.
    virtual void LockSchema() = 0;
    // True when the table exists.
    virtual bool HasTable(const std::string& name) = 0;
    // The column type of an identity key numbered by the database.
    virtual std::string IdentityColumn() const = 0;
    // The database as messages name it (a file's path, a server's address without password).
    virtual const std::string& Name() const = 0;
    // Makes a new connection in place of a broken one; false when the server cannot be reached
    // (a file needs none: false).
    virtual bool Reconnect() { return false; }
    // From now on a statement that waits is cancelled (RecordsError of kind Interrupted) when
    // `presses` (Ctrl-C presses so far) grows while it runs; an empty function: never.
    virtual void SetInterrupt(std::function<int()> presses) { (void)presses; }
};

// A transaction that rolls back unless committed.
class Transaction {
  public:
    explicit Transaction(SqlConnection& connection) : connection_(connection) {
        connection_.Begin();
    }
    ~Transaction() {
        if (open_) {
            try {
                connection_.Run("ROLLBACK");
            } catch (const RecordsError&) {
                // The connection is gone: the database drops the transaction itself.
            }
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Makes the transaction's writes durable before returning.
    void Commit() {
        connection_.Run("COMMIT");
        open_ = false;
    }

  private:
    SqlConnection& connection_;
    bool open_ = true;
};

}  // namespace quorvel::records
