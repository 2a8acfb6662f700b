// SqlConnection over a PostgreSQL server shared by a line, through libpq.
#pragma once

#include <memory>
#include <string>

#include "records/sql_connection.h"

namespace quorvel::records {

// Seconds a connection attempt may take before it fails.
inline constexpr int PostgresConnectTimeoutSeconds = 10;
// How long a statement waits for a row another connection holds locked before it fails, as a
// SQLite file's lock bound.
inline constexpr int PostgresLockWaitMs = 10000;
// Longest a statement may run; no statement of ours comes near it.
inline constexpr int PostgresStatementTimeoutMs = 30000;
// Seconds of silence on the connection before the system's TCP keepalive probes start.
inline constexpr int PostgresKeepaliveIdleSeconds = 10;
// Seconds between two keepalive probes.
inline constexpr int PostgresKeepaliveIntervalSeconds = 5;
// Unanswered keepalive probes after which the connection counts as broken.
inline constexpr int PostgresKeepaliveCount = 3;
// How often a statement that runs looks for Ctrl-C, to cancel it at the server.
inline constexpr int PostgresCancelPollMs = 50;

// Connects to the server named by `address` (a postgresql:// URI or a libpq "key=value" string).
// Throws RecordsError.
std::unique_ptr<SqlConnection> ConnectPostgres(const std::string& address);

}  // namespace quorvel::records
