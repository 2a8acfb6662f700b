// Series, their numbers and the record of every upload, in one database: a SQLite file for a
// station or a PostgreSQL server for a line, with the same schema and the same guarantees.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/sql_connection.h"

namespace quorvel::records {

// The version of the schema this program writes; a database of another version is refused.
inline constexpr int SchemaVersion = 1;

// One product's numbering rule and where its counter stands.
struct Series {
    std::string name;
    std::uint32_t address = 0;
    std::string format;      // as NumberField's FormatText writes it
    std::int64_t first = 0;  // the first number handed out
    std::int64_t last = 0;   // the last one
    std::int64_t next = 0;   // the next one to hand out (last + 1 once used up)
};

// A number handed out: reserved before its upload, then written or void.
struct Unit {
    std::int64_t number = 0;
    std::string state;  // "reserved", "written" or "void"
    std::string reason;
    std::string station;
    std::string serial;
    std::string reserved;  // time of the reservation
    std::string resolved;  // time it became written or void ("" while reserved)
};

// What `series show` tells.
struct SeriesReport {
    Series series;
    std::int64_t written = 0;
    std::int64_t voided = 0;
    std::vector<Unit> unresolved;  // left reserved: their uploads may have reached the flash
};

// One upload, as the production record keeps it, with its series and number when it had one.
struct Upload {
    std::string time;  // UTC, ISO 8601
    std::string station;
    std::string serial;
    std::string description;
    std::string backend;
    std::string port;
    std::string file;
    std::string sha256;       // the HEX file's
    std::string imageSha256;  // the unit's image, when numbered
    std::string version;
    std::string status;
    std::int64_t resends = 0;
    double seconds = 0;
    std::string series;  // "" when not numbered
    std::optional<std::int64_t> number;
};

// The database. Every method runs in a transaction of its own, committed before it returns;
// failures throw RecordsError.
class RecordStore {
  public:
    explicit RecordStore(std::unique_ptr<SqlConnection> connection);

    // The database as messages name it.
    const std::string& Name() const { return connection_->Name(); }

    // Adds a series; BadInput when one of that name exists.
    void CreateSeries(const Series& series, const std::string& time);
    // The series named `name`; BadInput when there is none (the message names those there are).
    Series FindSeries(const std::string& name);
    // Every series, by name.
    std::vector<Series> ListSeries();
    // Raises the last number of series `name` to `last` (a used-up series gets numbers again
    // from where it stopped); BadInput when there is no such series or `last` is not above its
    // last number now: a range is never lowered.
    Series ExtendSeries(const std::string& name, std::int64_t last);
    // Takes the series' next number and marks it reserved for `serial` at `station`; nullopt
    // when the series has no number left.
    std::optional<std::int64_t> Reserve(const std::string& series, const std::string& station,
                                        const std::string& serial, const std::string& time);
    // A reserved number becomes written, or void with `reason`.
    void Resolve(const std::string& series, std::int64_t number, bool written,
                 const std::string& reason, const std::string& time);
    // Gives back a reserved number for which nothing was sent (its adapter could not be
    // opened): it is the series' next number again when none after it was taken meanwhile, and
    // true is returned; otherwise it becomes void with `reason` (false).
    bool Release(const std::string& series, std::int64_t number, const std::string& reason,
                 const std::string& time);
    // Adds one upload to the record.
    void AddUpload(const Upload& upload);
    // Both in one transaction: the upload's number (upload.number, of upload.series) becomes
    // written or void with `reason`, and the upload is added to the record.
    void ResolveAndAdd(const Upload& upload, bool written, const std::string& reason);
    // The series with its counts and unresolved numbers.
    SeriesReport Report(const std::string& name);
    // The uploads in the order they were added: of `series` only, and from `since` on (a UTC
    // time, or its leading part such as "2026-12-17"), when given.
    std::vector<Upload> Uploads(const std::optional<std::string>& series,
                                const std::optional<std::string>& since);

  private:
    void CreateOrCheckSchema();
    // The statements of Resolve and AddUpload, inside the caller's transaction.
    void MarkResolved(const std::string& series, std::int64_t number, bool written,
                      const std::string& reason, const std::string& time);
    void InsertUpload(const Upload& upload);

    std::unique_ptr<SqlConnection> connection_;
};

// True when `where` names a PostgreSQL server: a postgresql:// or postgres:// URI, or a libpq
// connection string ("host=... dbname=..."); anything else is a SQLite file's path.
bool IsServerAddress(const std::string& where);

// Opens the database `where` names, creating the schema on first use. Throws RecordsError.
std::unique_ptr<RecordStore> OpenRecordStore(const std::string& where);

}  // namespace quorvel::records
