// upload --db DB [--series NAME]: what an upload asks of the database. Before the adapter is
// touched its number is reserved (committed); at the end the number becomes written or void and
// the upload is added to the record. The single upload and the parent of --all / --each-new
// both go through here; the children never open the database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/production_record.h"
#include "cli/upload_options.h"
#include "image/unit_number.h"
#include "records/record_store.h"

namespace quorvel::cli {

// A refusal: the exit status and the message.
struct DatabaseFailure {
    int exitCode = 0;
    std::string message;
};

// The end of one upload, kept in a file of this machine's own (the pending results, in the
// user's data folder) from before it is reported until the database holds it: a server that
// restarts or cannot be reached for a while loses no result.
struct PendingResult {
    std::string file;  // the file that keeps it ("" when it could not be written)
    records::Upload upload;
    bool resolve = false;  // its number becomes written or void (else only the upload is added)
    bool written = false;
    std::string reason;  // why void
};

// The folder of the pending results: $XDG_DATA_HOME/quorvel-loader/pending (by default
// ~/.local/share/quorvel-loader/pending; on Windows %LOCALAPPDATA%\quorvel-loader\pending).
std::string PendingFolder();

class UploadDatabase {
  public:
    // Opens `db` and, when `series` is given, reads its rule; nullptr with `failure` set. Its
    // reservations and uploads name `station`. The results kept from earlier runs against the
    // same database are stored first.
    static std::unique_ptr<UploadDatabase> Open(const std::string& db,
                                                const std::optional<std::string>& series,
                                                const std::string& station,
                                                DatabaseFailure& failure);

    // From now on a wait for the database ends when `presses` (Ctrl-C presses) grows; an empty
    // function: never.
    void SetInterrupt(std::function<int()> presses);

    // True when uploads get the series' numbers.
    bool Numbered() const { return field_.has_value(); }
    const std::string& SeriesName() const { return series_; }
    const NumberField& Field() const { return *field_; }

    // The refusal of a firmware `file` whose image stores anything but 0xFF in the field, or
    // nullopt when the field is free.
    std::optional<DatabaseFailure> FieldRefusal(const FlashImageBytes& image,
                                                const std::string& file) const;

    // Reserves the next number for the adapter `serial` (committed); nullopt with `failure` when
    // the series has no number left or the database failed (`exhausted` tells which).
    std::optional<std::int64_t> Reserve(const std::string& serial, DatabaseFailure& failure,
                                        bool& exhausted);

    // Gives `number` back when nothing was sent for it (the adapter could not be opened): the
    // next reservation takes it again, or, when a later number was taken meanwhile, it becomes
    // void with `message`'s reason. "" or the error.
    std::string Release(std::int64_t number, const std::string& message);

    // The end of the upload in `entry`, written to a file of the pending results before it is
    // reported: its number (when it has one) becomes written (finished) or void with
    // `message`'s reason, unless `unresolved` (nobody knows how far it got: it stays
    // reserved), and the upload is added to the record.
    PendingResult Keep(const RecordEntry& entry, const std::string& message, bool unresolved);
    // Stores `pending` in the database (reconnecting a few times when the server went away)
    // and removes its file. "" or the error, which tells where the result is kept.
    std::string Store(const PendingResult& pending);
    // Stores every result kept for this database (from this run or an earlier one); how many
    // are still not stored.
    std::size_t StoreKept();
    // True while `pending`'s file is there: it is not in the database yet.
    static bool StillKept(const PendingResult& pending);

  private:
    std::unique_ptr<records::RecordStore> store_;
    std::string key_;  // the database as the pending results name it (never with a password)
    std::string series_;
    std::string station_;
    std::optional<NumberField> field_;
};

// Stores the results kept for `db` when there are any (`series show` and `records` then tell
// the truth); nothing happens when the database cannot take them now.
void StoreKeptResults(const std::string& db);

// "adapter QV000001 number 1042 finished" for each result still kept, in one line; "" when none.
std::string UnstoredList(const std::vector<PendingResult>& kept);

// The SHA-256 of the image an upload of `image` (the file as read) sends with `number` in
// `field`: reset vector patched, 0x0000..0x7F3F.
std::string UnitImageSha256(const FlashImageBytes& image, const NumberField& field,
                            std::int64_t number);

// "ADDR:FORMAT", the field as a child of --all / --each-new gets it, and back.
std::string FieldArgument(const NumberField& field);
std::optional<NumberField> FieldFromArgument(const std::string& text);

// Waits --hold-result-ms (tests only) between an upload's end and its result.
void HoldResult(const UploadOptions& options);

// The exit status of a records::RecordsError of `kind`.
int ExitStatusOf(records::ErrorKind kind);

}  // namespace quorvel::cli
