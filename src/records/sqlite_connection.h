// SqlConnection over a SQLite file: one station, nothing to run.
#pragma once

#include <memory>
#include <string>

#include "records/sql_connection.h"

namespace quorvel::records {

// How long a statement waits for another program's write lock before it fails.
inline constexpr int SqliteLockWaitMs = 10000;

// Opens (creating it when missing) the SQLite database at `path`, in WAL mode with full sync.
// Throws RecordsError.
std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path);

}  // namespace quorvel::records
