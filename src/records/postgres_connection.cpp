#include "records/postgres_connection.h"

#include <libpq-fe.h>

namespace quorvel::records {

namespace {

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

// libpq's text without its trailing line end.
std::string Trimmed(const char* text) {
    std::string message = text != nullptr ? text : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    for (char& c : message) {
        if (c == '\n') c = ' ';
    }
    return message;
}

// The server as messages name it: host (or socket folder), port, database and user; never the
// password.
std::string ServerName(const std::string& address) {
    char* error = nullptr;
    Options options(PQconninfoParse(address.c_str(), &error));
    if (error != nullptr) PQfreemem(error);
    if (!options) return "PostgreSQL server";
    std::string name = "PostgreSQL server";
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
        for (const auto& text : texts) values.push_back(text ? text->c_str() : nullptr);
        Result result(PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(values.size()),
                                   nullptr, values.data(), nullptr, nullptr, 0));
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const std::string reason = result ? Trimmed(PQresultErrorMessage(result.get()))
                                              : Trimmed(PQerrorMessage(connection_.get()));
            throw RecordsError(ErrorKind::Database,
                               name_ + ": " + sql.substr(0, sql.find(' ')) + ": " + reason);
        }
        std::vector<SqlRow> rows;
        for (int r = 0; r < PQntuples(result.get()); ++r) {
            SqlRow row;
            for (int c = 0; c < PQnfields(result.get()); ++c) {
                if (PQgetisnull(result.get(), r, c))
                    row.emplace_back(std::nullopt);
                else
                    row.emplace_back(PQgetvalue(result.get(), r, c));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    void Begin() override { Run("BEGIN", {}); }
    void LockSchema() override {
        Run("SELECT pg_advisory_xact_lock($1)", {static_cast<std::int64_t>(SchemaLockKey)});
    }
    bool HasTable(const std::string& name) override {
        const auto rows = Run("SELECT to_regclass($1) IS NOT NULL", {name});
        return !rows.empty() && rows[0][0] == std::string("t");
    }
    std::string IdentityColumn() const override {
        return "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
    }
    const std::string& Name() const override { return name_; }

  private:
    Connection connection_;
    std::string name_;
};

}  // namespace

std::unique_ptr<SqlConnection> ConnectPostgres(const std::string& address) {
    const std::string name = ServerName(address);
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const std::string timeout = std::to_string(PostgresConnectTimeoutSeconds);
    const char* values[] = {timeout.c_str(), "quorvel-loader", address.c_str(), nullptr};
    // expand_dbname 1: `address` is read as a whole connection string, and what it sets
    // overrides the defaults before it.
    Connection connection(PQconnectdbParams(keywords, values, 1));
    if (!connection) throw RecordsError(ErrorKind::Database, name + ": out of memory");
    if (PQstatus(connection.get()) != CONNECTION_OK) {
        throw RecordsError(
            ErrorKind::Database,
            name + ": cannot connect (" + Trimmed(PQerrorMessage(connection.get())) + ")");
    }
    PQsetNoticeProcessor(connection.get(), IgnoreNotice, nullptr);
    return std::make_unique<PostgresConnection>(std::move(connection), name);
}

}  // namespace quorvel::records
