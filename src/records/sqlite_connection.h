// SqlConnection over a SQLite file: one station, nothing to run.
#pragma once

#include <memory>
#include <string>

#include "records/record_store.h"
#include "records/sql_connection.h"

namespace quorvel::records {

// How long a statement waits for another program's write lock before it fails.
inline constexpr int SqliteLockWaitMs = 10000;

// Opens the SQLite database at `path`, in WAL mode with full sync: creating the file when missing
// for Access::Create only; for Access::Read without writing anything, also where neither the
// file nor its folder can be written. Throws RecordsError.
std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, Access access = Access::Create);

}  // namespace quorvel::records
