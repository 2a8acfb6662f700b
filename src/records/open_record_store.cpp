#include "records/postgres_connection.h"
#include "records/record_store.h"
#include "records/sqlite_connection.h"

namespace quorvel::records {

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& where, Access access) {
    if (!IsServerAddress(where))
        return std::make_unique<RecordStore>(OpenSqlite(where, access), access);
    try {
        return std::make_unique<RecordStore>(ConnectPostgres(where), access);
    } catch (const RecordsError& e) {
        // libpq quotes the address, or a piece of it, when it cannot read it.
        throw RecordsError(e.Kind(), HidePasswords(e.what(), where));
    }
}

}  // namespace quorvel::records
