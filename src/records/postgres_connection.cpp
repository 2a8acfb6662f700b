/*
 * Opens a PostgreSQL session through libpq and runs the record store's statements on it.
 * ConnectPostgres connects with a connect time-out and TCP keepalives, then Configure sets the
 * session's lock and statement time-outs and its isolation level; Reconnect resets and configures
 * again. Each Run passes its values as text parameters and waits under a CancelWatch that can
 * cancel the statement at the server on Ctrl-C. Fail turns a failed result into a RecordsError
 * whose kind it picks from the SQLSTATE, and messages name the server from the connection string
 * without its password.
 */
#include "records/postgres_connection.h"

#include <libpq-fe.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "records/record_store.h"

namespace quorvel::records {

namespace {

// Deleters, so connections, results and option arrays are released by unique_ptr on every path,
// thrown errors included.
struct FinishConnection {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
struct FreeOptions {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Connection = std::unique_ptr<PGconn, FinishConnection>;
using Result = std::unique_ptr<PGresult, ClearResult>;
using Options = std::unique_ptr<PQconninfoOption, FreeOptions>;

// An advisory lock's key: held while one program creates or checks the schema.
constexpr long long SchemaLockKey = 0x5155'4F52'5645'4C00LL;

// libpq's text on one line: its line ends and the tabs it indents with become single spaces.
std::string Trimmed(const char* text) {
    std::string message;
    // Leading whitespace is dropped and each run of it becomes one space: "ERROR:  bad\n\tthing\n"
    // gives "ERROR: bad thing". A null text gives "".
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        const bool space = *c == '\n' || *c == '\t' || *c == '\r' || *c == ' ';
        if (!space)
            message += *c;
        else if (!message.empty() && message.back() != ' ')
            message += ' ';
    }
    while (!message.empty() && message.back() == ' ') message.pop_back();
    return message;
}

// SQLSTATE codes the connection tells apart.
bool ConnectionGone(const std::string& state) {
    // Class 08 (connection exception); the server shutting down or starting (57P01..57P03).
    return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}
constexpr const char* LockNotAvailable = "55P03";
constexpr const char* QueryCanceled = "57014";
constexpr const char* SerializationFailure = "40001";
constexpr const char* DeadlockDetected = "40P01";

// While a statement runs: cancels it at the server when Ctrl-C is pressed.
class CancelWatch {
  public:
    // With no press counter, or when libpq gives no cancel object, no thread starts, and Stop only
    // returns false.
    CancelWatch(PGconn* connection, const std::function<int()>& presses) {
        if (!presses) return;
        cancel_ = PQgetCancel(connection);
        if (cancel_ == nullptr) return;
        // The count before the statement; a different count later means a press during it.
        const int start = presses();
        // The thread captures this, so Stop must join it before cancel_ is freed or the object
        // ends.
        thread_ = std::thread([this, presses, start] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!done_) {
                // Wakes every PostgresCancelPollMs to compare the press count, or at once when
                // Stop sets done_.
                if (cv_.wait_for(lock, std::chrono::milliseconds(PostgresCancelPollMs),
                                 [this] { return done_; }))
                    break;
                if (presses() != start) {
                    char error[256];
                    // Asks the server to cancel. The waiting PQexecParams then returns SQLSTATE
                    // 57014, and Fail reads that together with cancelled_ to report an interrupt.
                    PQcancel(cancel_, error, sizeof error);
                    cancelled_ = true;
                    break;
                }
            }
        });
    }
    ~CancelWatch() { Stop(); }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    // Ends the watch; true when it cancelled the statement.
    bool Stop() {
        // After join, the thread's write to cancelled_ is visible here. A second Stop, such as the
        // destructor's, finds nothing to join and cancel_ null, and returns the same result.
        if (thread_.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                done_ = true;
            }
            cv_.notify_all();
            thread_.join();
        }
        if (cancel_ != nullptr) {
            PQfreeCancel(cancel_);
            cancel_ = nullptr;
        }
        return cancelled_;
    }

  private:
    PGcancel* cancel_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool cancelled_ = false;
};

// The server as messages name it: host (or socket folder), port, database and user; never the
// password.
std::string ServerName(const std::string& address) {
    char* error = nullptr;
    // PQconninfoParse allocates an error text on failure; it is freed at once, and a null array
    // leaves the bare name.
    Options options(PQconninfoParse(address.c_str(), &error));
    if (error != nullptr) PQfreemem(error);
    if (!options) return "PostgreSQL server";
    std::string name = "PostgreSQL server";
    // The array ends at an entry whose keyword is null; options without a value are skipped.
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        const std::string keyword = option->keyword;
        if (option->val == nullptr || option->val[0] == '\0') continue;
        if (keyword == "host" || keyword == "hostaddr" || keyword == "port" ||
            keyword == "dbname" || keyword == "user")
            name += " " + keyword + "=" + option->val;
    }
    return name;
}

// Notices ("relation ... already exists, skipping") are no business of the operator's.
void IgnoreNotice(void*, const char*) {}

class PostgresConnection final : public SqlConnection {
  public:
    PostgresConnection(Connection connection, std::string name)
        : connection_(std::move(connection)), name_(std::move(name)) {}

    std::vector<SqlRow> Run(const std::string& sql,
                            const std::vector<SqlValue>& parameters) override {
        std::vector<std::optional<std::string>> texts;
        for (const SqlValue& value : parameters) {
            // Values go as text: integers in decimal, strings as they are, and the remaining
            // alternative as a null pointer, which libpq sends as SQL NULL.
            if (const auto* number = std::get_if<std::int64_t>(&value))
                texts.emplace_back(std::to_string(*number));
            else if (const auto* real = std::get_if<double>(&value))
                texts.emplace_back(std::to_string(*real));
            else if (const auto* text = std::get_if<std::string>(&value))
                texts.emplace_back(*text);
            else
                texts.emplace_back(std::nullopt);
        }
        std::vector<const char*> values;
        // Pointers into `texts`, which stays alive until PQexecParams has returned.
        for (const auto& text : texts) values.push_back(text ? text->c_str() : nullptr);
        CancelWatch watch(connection_.get(), presses_);
        // No types are given, so the server infers each parameter's type; results come back as
        // text (format 0).
        Result result(PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(values.size()),
                                   nullptr, values.data(), nullptr, nullptr, 0));
        // Stopped before the result is read, so a press after the statement ended cancels nothing
        // and `cancelled` is final.
        const bool cancelled = watch.Stop();
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            Fail(result.get(), sql.substr(0, sql.find(' ')), cancelled);
        std::vector<SqlRow> rows;
        for (int r = 0; r < PQntuples(result.get()); ++r) {
            SqlRow row;
            for (int c = 0; c < PQnfields(result.get()); ++c) {
                // NULL columns become nullopt; other columns hold the text libpq returns.
                if (PQgetisnull(result.get(), r, c))
                    row.emplace_back(std::nullopt);
                else
                    row.emplace_back(PQgetvalue(result.get(), r, c));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // Read committed whatever the server's default: a reserver that waited for another's row
    // then sees its number taken and takes the next, where a stricter level refuses.
    void Begin() override { Run("BEGIN ISOLATION LEVEL READ COMMITTED", {}); }
    void LockSchema() override {
        // A transaction-level advisory lock: it waits for any other session holding the same key
        // and is released when the transaction ends.
        Run("SELECT pg_advisory_xact_lock($1)", {static_cast<std::int64_t>(SchemaLockKey)});
    }
    bool HasTable(const std::string& name) override {
        const auto rows = Run("SELECT to_regclass($1) IS NOT NULL", {name});
        // to_regclass yields NULL for a missing table, so the single boolean column reads "t" only
        // when the table exists.
        return !rows.empty() && rows[0][0] == std::string("t");
    }
    std::string IdentityColumn() const override {
        return "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
    }
    const std::string& Name() const override { return name_; }
    bool Reconnect() override {
        // PQreset reopens with the same parameters but starts a new session, so Configure's
        // settings must be applied again; a failure there counts as not reconnected.
        PQreset(connection_.get());
        if (PQstatus(connection_.get()) != CONNECTION_OK) return false;
        try {
            Configure();
        } catch (const RecordsError&) {
            return false;
        }
        return true;
    }
    void SetInterrupt(std::function<int()> presses) override { presses_ = std::move(presses); }

    // The session's bounds: a lock wait and a statement end in time, whatever the server's
    // defaults; every transaction reads committed rows.
    void Configure() {
        // Set on this connection before the SETs, so their notices are dropped too.
        PQsetNoticeProcessor(connection_.get(), IgnoreNotice, nullptr);
        // Each SET lasts for this session only, which is why Reconnect runs Configure again.
        Run("SET lock_timeout = " + std::to_string(PostgresLockWaitMs), {});
        Run("SET statement_timeout = " + std::to_string(PostgresStatementTimeoutMs), {});
        Run("SET default_transaction_isolation = 'read committed'", {});
    }

  private:
    [[noreturn]] void Fail(const PGresult* result, const std::string& operation,
                           bool cancelled) const {
        // A null result leaves the state empty and takes the reason from the connection instead.
        const char* field =
            result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        const std::string state = field != nullptr ? field : "";
        const std::string reason = result != nullptr ? Trimmed(PQresultErrorMessage(result))
                                                     : Trimmed(PQerrorMessage(connection_.get()));
        const std::string what = name_ + ": " + operation + ": " + reason;
        // 57014 also comes from statement_timeout; only with `cancelled` set is it an interrupt,
        // otherwise it falls through to Lost or Database.
        if (state == QueryCanceled && cancelled) {
            throw RecordsError(
                ErrorKind::Interrupted,
                name_ + ": interrupted while waiting for the database (" + operation + ")");
        }
        // lock_timeout expired; the message gives PostgresLockWaitMs in whole seconds.
        if (state == LockNotAvailable) {
            throw RecordsError(ErrorKind::Database,
                               name_ + ": the database stayed locked by another program for " +
                                   std::to_string(PostgresLockWaitMs / 1000) + " s (" + operation +
                                   ")");
        }
        // Serialization failures and deadlocks get their own kind, Conflict, so callers can tell
        // them from other database errors.
        if (state == SerializationFailure || state == DeadlockDetected)
            throw RecordsError(ErrorKind::Conflict, what);
        // A connection whose status turned bad also counts as Lost, even when the state is not in
        // class 08.
        if (ConnectionGone(state) || PQstatus(connection_.get()) == CONNECTION_BAD)
            throw RecordsError(ErrorKind::Lost, what);
        throw RecordsError(ErrorKind::Database, what);
    }

    Connection connection_;
    std::string name_;
    std::function<int()> presses_;
};

}  // namespace

std::unique_ptr<SqlConnection> ConnectPostgres(const std::string& address) {
    const std::string name = ServerName(address);
    const std::string timeout = std::to_string(PostgresConnectTimeoutSeconds);
    const std::string idle = std::to_string(PostgresKeepaliveIdleSeconds);
    const std::string interval = std::to_string(PostgresKeepaliveIntervalSeconds);
    const std::string count = std::to_string(PostgresKeepaliveCount);
    // Parallel arrays ending in nullptr; the address comes last, so with expand_dbname its
    // settings override the ones before it.
    const char* keywords[] = {
        "connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
        "keepalives_count", "application_name", "dbname",          nullptr};
    const char* values[] = {timeout.c_str(),  "1",           idle.c_str(),
                            interval.c_str(), count.c_str(), "quorvel-loader",
                            address.c_str(),  nullptr};
    // expand_dbname 1: `address` is read as a whole connection string, and what it sets
    // overrides the defaults before it.
    Connection connection(PQconnectdbParams(keywords, values, 1));
    // PQconnectdbParams returns null only when it cannot allocate the connection object.
    if (!connection) throw RecordsError(ErrorKind::Database, name + ": out of memory");
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        // libpq's text may quote the address, so HidePasswords runs on it before it is shown.
        std::string reason = HidePasswords(Trimmed(PQerrorMessage(connection.get())), address);
        if (reason.find("no password supplied") != std::string::npos) {
            reason +=
                "; give the password in the environment variable PGPASSWORD or in the file "
                "~/.pgpass (host:port:database:user:password)";
        }
        throw RecordsError(ErrorKind::Database, name + ": cannot connect (" + reason + ")");
    }
    auto opened = std::make_unique<PostgresConnection>(std::move(connection), name);
    // Configured before it is returned, so every caller gets a bounded session; a failing SET
    // throws, and the unique_ptr then closes the connection.
    opened->Configure();
    return opened;
}

}  // namespace quorvel::records
