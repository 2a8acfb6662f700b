#include "cli/upload_database.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/cli_common.h"
#include "image/sha256.h"

namespace quorvel::cli {

namespace {

std::string Hex4(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string Now() {
    return UtcTimestamp(std::chrono::system_clock::now());
}

// Why a number became void: the upload's outcome, and its message when it failed.
std::string VoidReason(Outcome outcome, const std::string& message) {
    switch (outcome) {
        case Outcome::NoAnswer:
            return "no answer";
        case Outcome::Interrupted:
            return "interrupted";
        case Outcome::Skipped:
            return "skipped: " + message;
        default:
            return message.empty() ? "failed" : "failed: " + message;
    }
}

}  // namespace

void HoldResult(const UploadOptions& options) {
    if (options.holdResultMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options.holdResultMs));
}

int ExitStatusOf(records::ErrorKind kind) {
    return kind == records::ErrorKind::BadInput ? ExitBadInput : ExitDatabase;
}

std::unique_ptr<UploadDatabase> UploadDatabase::Open(const std::string& db,
                                                     const std::optional<std::string>& series,
                                                     const std::string& station,
                                                     DatabaseFailure& failure) {
    auto opened = std::unique_ptr<UploadDatabase>(new UploadDatabase());
    opened->station_ = station;
    try {
        opened->store_ = records::OpenRecordStore(db);
        if (series) {
            const records::Series rule = opened->store_->FindSeries(*series);
            std::string error;
            opened->field_ = MakeNumberField(rule.address, rule.format, error);
            if (!opened->field_) {
                failure = {ExitDatabase, db + ": series '" + *series + "': " + error};
                return nullptr;
            }
            opened->series_ = *series;
        }
    } catch (const records::RecordsError& e) {
        failure = {ExitStatusOf(e.Kind()), e.what()};
        return nullptr;
    }
    return opened;
}

std::optional<DatabaseFailure> UploadDatabase::FieldRefusal(const FlashImageBytes& image,
                                                            const std::string& file) const {
    const auto stored = FirstStoredInField(image, *field_);
    if (!stored) return std::nullopt;
    const auto end = static_cast<std::uint32_t>(field_->address + FieldSize(*field_) - 1);
    return DatabaseFailure{
        ExitBadInput, file + ": stores data at " + Hex4(*stored) + " in " + Hex4(field_->address) +
                          ".." + Hex4(end) + ", where series '" + series_ +
                          "' writes each unit's number; leave the range out of the file or fill "
                          "it with 0xFF"};
}

std::optional<std::int64_t> UploadDatabase::Reserve(const std::string& serial,
                                                    DatabaseFailure& failure, bool& exhausted) {
    exhausted = false;
    try {
        const auto number = store_->Reserve(series_, station_, serial, Now());
        if (number) return number;
        exhausted = true;
        failure = {ExitDatabase, "series '" + series_ + "' has no number left"};
    } catch (const records::RecordsError& e) {
        failure = {ExitStatusOf(e.Kind()), e.what()};
    }
    return std::nullopt;
}

std::string UploadDatabase::Release(std::int64_t number, const std::string& message) {
    try {
        store_->Release(series_, number, "not sent: " + message, Now());
    } catch (const records::RecordsError& e) {
        return e.what();
    }
    return {};
}

std::string UploadDatabase::Store(const RecordEntry& entry, const std::string& message,
                                  bool unresolved) {
    try {
        records::Upload upload;
        upload.time = Now();
        upload.station = station_;
        upload.serial = entry.serial;
        upload.description = entry.description;
        upload.backend = entry.backend;
        upload.port = entry.port;
        upload.file = entry.file;
        upload.sha256 = entry.sha256;
        upload.imageSha256 = entry.imageSha256;
        upload.version = QUORVEL_VERSION;
        upload.status = OutcomeName(entry.outcome);
        upload.resends = entry.resends;
        upload.seconds = entry.seconds;
        upload.series = entry.number ? series_ : "";
        upload.number = entry.number;
        const bool written = entry.outcome == Outcome::Finished;
        if (entry.number && !unresolved) {
            store_->ResolveAndAdd(upload, written,
                                  written ? "" : VoidReason(entry.outcome, message));
        } else {
            store_->AddUpload(upload);
        }
    } catch (const records::RecordsError& e) {
        return e.what();
    }
    return {};
}

std::string UnitImageSha256(const FlashImageBytes& image, const NumberField& field,
                            std::int64_t number) {
    FlashImageBytes unit = image;
    PatchResetVector(unit);
    WriteNumber(unit, field, static_cast<std::uint64_t>(number));
    return Sha256Hex(unit.data(), UploadSize);
}

std::string FieldArgument(const NumberField& field) {
    return std::to_string(field.address) + ":" + FormatText(field);
}

std::optional<NumberField> FieldFromArgument(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || text.find_first_not_of("0123456789") != colon)
        return std::nullopt;
    std::string error;
    return MakeNumberField(static_cast<std::uint32_t>(std::stoul(text.substr(0, colon))),
                           text.substr(colon + 1), error);
}

}  // namespace quorvel::cli
