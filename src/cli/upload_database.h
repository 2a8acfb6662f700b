// upload --db DB [--series NAME]: what an upload asks of the database. Before the adapter is
// touched its number is reserved (committed); at the end the number becomes written or void and
// the upload is added to the record. The single upload and the parent of --all / --each-new
// both go through here; the children never open the database.
#pragma once

#include <cstdint>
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

class UploadDatabase {
  public:
    // Opens `db` and, when `series` is given, reads its rule; nullptr with `failure` set. Its
    // reservations and uploads name `station`.
    static std::unique_ptr<UploadDatabase> Open(const std::string& db,
                                                const std::optional<std::string>& series,
                                                const std::string& station,
                                                DatabaseFailure& failure);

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

    // Stores the end of the upload in `entry`: its number (when it has one) becomes written
    // (finished) or void with `message`'s reason, unless `unresolved` (nobody knows how far it
    // got: it stays reserved), and the upload is added to the record. "" or the error.
    std::string Store(const RecordEntry& entry, const std::string& message, bool unresolved);

  private:
    std::unique_ptr<records::RecordStore> store_;
    std::string series_;
    std::string station_;
    std::optional<NumberField> field_;
};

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
