// Builds without SQLite and libpq (the Windows build): every database is refused.
#include "records/record_store.h"

namespace quorvel::records {

std::unique_ptr<RecordStore> OpenRecordStore(const std::string& where, Access) {
    throw RecordsError(ErrorKind::Database,
                       where +
                           ": series and records are not in this build (it has no SQLite "
                           "and no PostgreSQL client); use the Linux command line");
}

}  // namespace quorvel::records
