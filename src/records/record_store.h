// Series, their numbers and the record of every upload, in one database: a SQLite file for a
// station or a PostgreSQL server for a line, with the same schema and the same guarantees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/sql_connection.h"

namespace quorvel::records {

// The version of the schema this program writes; a database of another version is refused.
inline constexpr int SchemaVersion = 1;

// Times a transaction runs again after its connection to the server broke (each time on a new
// connection) or the server refused it for a concurrent one's sake.
inline constexpr int RetryAttempts = 6;
// Pause before the first new attempt; it doubles at each further one, up to RetryPauseMaxMs.
inline constexpr int RetryPauseMs = 250;
// Longest pause between two attempts (a server restart takes a few seconds).
inline constexpr int RetryPauseMaxMs = 4000;

// What a command does with the database: only `series create` makes a SQLite file that is not
// there; reading works from a place that cannot be written.
enum class Access {
    Read,    // records, series show: nothing is written
    Write,   // uploads: the file must exist
    Create,  // series create: makes the file and its tables when missing
};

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
    explicit RecordStore(std::unique_ptr<SqlConnection> connection, Access access = Access::Create);

    // The database as messages name it.
    const std::string& Name() const { return connection_->Name(); }
    // Ctrl-C presses so far: a wait for the database is cancelled when they grow.
    void SetInterrupt(std::function<int()> presses);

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
    // written or void with `reason`, and the upload is added to the record. The same upload
    // stored again (its connection broke before the commit's answer came, or it was kept for
    // later and stored twice) is not added a second time.
    void ResolveAndAdd(const Upload& upload, bool written, const std::string& reason);
    // The series with its counts and unresolved numbers.
    SeriesReport Report(const std::string& name);
    // The uploads in the order they were added: of `series` only, and from `since` on (a UTC
    // time, or its leading part such as "2026-12-17"), when given.
    std::vector<Upload> Uploads(const std::optional<std::string>& series,
                                const std::optional<std::string>& since);

  private:
    void CreateOrCheckSchema(Access access);
    void CreateSchema();
    // Runs `work` (one transaction), again on a new connection when the old one broke.
    template <typename Work>
    auto Retrying(Work work) -> decltype(work());
    // connection_->Run with text that is not UTF-8 made safe first.
    std::vector<SqlRow> Exec(const std::string& sql, const std::vector<SqlValue>& parameters = {});
    // True when `upload` is in the record already.
    bool Stored(const Upload& upload);
    // The statements of Resolve and AddUpload, inside the caller's transaction.
    void MarkResolved(const std::string& series, std::int64_t number, bool written,
                      const std::string& reason, const std::string& time);
    void InsertUpload(const Upload& upload);

    std::unique_ptr<SqlConnection> connection_;
    std::function<int()> presses_;
};

// True when `where` names a PostgreSQL server: a postgresql:// or postgres:// URI, or a libpq
// connection string ("host=... dbname=..."); anything else is a SQLite file's path.
bool IsServerAddress(const std::string& where);

// Opens the database `where` names for `access`, creating the schema on first use (not for
// Read). Throws RecordsError, whose message never holds the address's password.
std::unique_ptr<RecordStore> OpenRecordStore(const std::string& where,
                                             Access access = Access::Create);

// `text` with every password that `address` holds, in every form (as written, percent-decoded,
// quoted), and every `password=` value or URI password in it, replaced by "***".
std::string HidePasswords(const std::string& text, const std::string& address);

// `text` as it is when it is UTF-8; otherwise each byte that is not part of a valid UTF-8
// sequence (and NUL) written as \xHH, so that either database stores it.
std::string SafeText(const std::string& text);

}  // namespace quorvel::records
