#include "records/postgres_connection.h"
#include "records/record_store.h"
#include "records/sqlite_connection.h"

namespace quorvel::records {

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& where) {
    if (IsServerAddress(where)) return std::make_unique<RecordStore>(ConnectPostgres(where));
    return std::make_unique<RecordStore>(OpenSqlite(where));
}

}  // namespace quorvel::records
