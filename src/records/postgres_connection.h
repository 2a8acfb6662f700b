// SqlConnection over a PostgreSQL server shared by a line, through libpq.
#pragma once

#include <memory>
#include <string>

#include "records/sql_connection.h"

namespace quorvel::records {

// Seconds a connection attempt may take before it fails.
inline constexpr int PostgresConnectTimeoutSeconds = 10;

// Connects to the server named by `address` (a postgresql:// URI or a libpq "key=value" string).
// Throws RecordsError.
std::unique_ptr<SqlConnection> ConnectPostgres(const std::string& address);

}  // namespace quorvel::records
