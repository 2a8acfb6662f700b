/*
 * Connects an upload to the records store. Open opens the store, works out the key that pending
 * results are filed under, stores any results earlier runs left for that key, and, given a series,
 * builds the number field from the series' rule. For a numbered upload, Reserve takes a number
 * before the adapter is touched, and Release gives it back when nothing was sent. At the end, Keep
 * writes the result as one JSON line in its own file in the pending folder. Store moves that
 * result into the store and deletes the file only after the store accepted it, and StoreKept
 * replays leftover files. Helpers turn the number field into the "ADDR:FORMAT" child argument and
 * back, and hash a unit's patched image.
 */
#include "cli/upload_database.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/cli_common.h"
#include "cli/json_lines.h"
#include "i18n/translate.h"
#include "image/sha256.h"
#include "platform/file_access.h"
#include "platform/process_info.h"
#include "platform/record_file.h"
#include "platform/utf8_text.h"

namespace quorvel::cli {

namespace {

std::string Hex4(std::uint32_t value) {
    char text[16];
    // %04X pads to at least four hex digits, and the 16-byte buffer fits "0x" plus the eight
    // digits of any 32-bit value. For example, 0x7F40 gives "0x7F40" and 5 gives "0x0005".
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string Now() {
    return UtcTimestamp(std::chrono::system_clock::now());
}

// Why a number became void: the upload's outcome, and its message when it failed.
std::string VoidReason(Outcome outcome, const std::string& message) {
    // Keep asks for a reason only when the upload was not Finished, so the default case covers the
    // other failures. A failure with the message "timeout" gives "failed: timeout", and one with
    // no message gives plain "failed".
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

// A pending result as its file holds it.
nlohmann::ordered_json PendingJson(const std::string& key, const PendingResult& pending) {
    const records::Upload& upload = pending.upload;
    // The keys match PendingFromJson field for field. "database" tags the file with the store's
    // key, so StoreKept run against another database leaves the file alone. A missing number is
    // written as null rather than left out, because the reader takes every key with at().
    return {{"database", key},
            {"resolve", pending.resolve},
            {"written", pending.written},
            {"reason", pending.reason},
            {"time", upload.time},
            {"station", upload.station},
            {"serial", upload.serial},
            {"description", upload.description},
            {"backend", upload.backend},
            {"port", upload.port},
            {"file", upload.file},
            {"sha256", upload.sha256},
            {"image_sha256", upload.imageSha256},
            {"version", upload.version},
            {"status", upload.status},
            {"resends", upload.resends},
            {"seconds", upload.seconds},
            {"series", upload.series},
            {"number", upload.number ? nlohmann::ordered_json(*upload.number)
                                     : nlohmann::ordered_json(nullptr)}};
}

// The pending result in `json`, when it is one of `key`'s database.
std::optional<PendingResult> PendingFromJson(const nlohmann::ordered_json& json,
                                             const std::string& key) {
    try {
        // at() throws for a missing key or a non-object, including the discarded value of a failed
        // parse, and get<> throws for a wrong type. Any incomplete or foreign object therefore
        // ends in the catch rather than as a half-filled result. A file for another database
        // returns nullopt without an error and stays in the folder.
        if (json.at("database").get<std::string>() != key) return std::nullopt;
        PendingResult pending;
        pending.resolve = json.at("resolve").get<bool>();
        pending.written = json.at("written").get<bool>();
        pending.reason = json.at("reason").get<std::string>();
        records::Upload& upload = pending.upload;
        upload.time = json.at("time").get<std::string>();
        upload.station = json.at("station").get<std::string>();
        upload.serial = json.at("serial").get<std::string>();
        upload.description = json.at("description").get<std::string>();
        upload.backend = json.at("backend").get<std::string>();
        upload.port = json.at("port").get<std::string>();
        upload.file = json.at("file").get<std::string>();
        upload.sha256 = json.at("sha256").get<std::string>();
        upload.imageSha256 = json.at("image_sha256").get<std::string>();
        upload.version = json.at("version").get<std::string>();
        upload.status = json.at("status").get<std::string>();
        upload.resends = json.at("resends").get<std::int64_t>();
        upload.seconds = json.at("seconds").get<double>();
        upload.series = json.at("series").get<std::string>();
        // A null number leaves upload.number empty, the way PendingJson writes an upload without
        // one.
        if (!json.at("number").is_null()) upload.number = json.at("number").get<std::int64_t>();
        return pending;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // not one of ours, or cut short by a crash while written
    }
}

// A new file name in the pending results' folder, unique across the processes of the machine.
std::string NewPendingFile() {
    // Three parts keep names apart. The microsecond time separates runs, the process id separates
    // two processes in the same microsecond, and the atomic counter separates two calls within one
    // process. Because the time comes first, StoreKept's lexical sort follows creation order as
    // long as the microsecond counts have equal digit counts.
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return PendingFolder() + "/" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
           "-" + std::to_string(platform::ProcessId()) + "-" + std::to_string(counter++) + ".json";
}

}  // namespace

std::string PendingFolder() {
#if defined(_WIN32)
    // Without LOCALAPPDATA the folder is relative to the current directory.
    const char* base = std::getenv("LOCALAPPDATA");
    const std::string root = base != nullptr ? base : ".";
#else
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // XDG_DATA_HOME counts only when it is absolute. An empty or relative value falls back to
    // $HOME/.local/share, and with no HOME either, the folder is relative to the current
    // directory. For example, XDG_DATA_HOME=/data gives /data/quorvel-loader/pending.
    const std::string root = data != nullptr && data[0] == '/' ? std::string(data)
                             : home != nullptr                 ? std::string(home) + "/.local/share"
                                                               : std::string(".");
#endif
    return root + "/quorvel-loader/pending";
}

std::string UnstoredList(const std::vector<PendingResult>& kept) {
    std::string list;
    for (const PendingResult& pending : kept) {
        // The separator goes in only before the second and later entries, so an empty `kept` gives
        // "".
        list += list.empty() ? "" : ", ";
        const std::string serial =
            pending.upload.serial.empty() ? QUORVEL_N("(no serial number)") : pending.upload.serial;
        // An entry with a number reads "adapter S number N status"; one without reads "adapter S
        // status".
        list +=
            pending.upload.number
                ? Compose("adapter %1 number %2 %3",
                          {serial, std::to_string(*pending.upload.number), pending.upload.status})
                : Compose("adapter %1 %2", {serial, pending.upload.status});
    }
    return list;
}

void StoreKeptResults(const std::string& db) {
    std::error_code error;
    // Returns at once when the folder is empty or cannot be read, including when it is missing.
    // This way the database is opened only when there is something to store. Both the failure and
    // the returned object are dropped: opening alone runs StoreKept, and the object is destroyed
    // at the end of the statement.
    if (std::filesystem::is_empty(platform::PathFromUtf8(PendingFolder()), error) || error) return;
    DatabaseFailure failure;
    // Stores them as it opens; each kept result names its own station.
    UploadDatabase::Open(db, std::nullopt, DefaultStation(), failure);
}

void HoldResult(const UploadOptions& options) {
    // Zero or a negative value means no wait.
    if (options.holdResultMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options.holdResultMs));
}

int ExitStatusOf(records::ErrorKind kind) {
    // Interrupted and BadInput keep their own statuses; every other kind is reported as a database
    // failure.
    if (kind == records::ErrorKind::Interrupted) return ExitInterrupted;
    return kind == records::ErrorKind::BadInput ? ExitBadInput : ExitDatabase;
}

std::unique_ptr<UploadDatabase> UploadDatabase::Open(const std::string& db,
                                                     const std::optional<std::string>& series,
                                                     const std::string& station,
                                                     DatabaseFailure& failure) {
    // Any RecordsError thrown while opening, while storing kept results or while finding the
    // series becomes `failure`, with the status ExitStatusOf picks. The unique_ptr frees the
    // half-built object on every nullptr return.
    auto opened = std::unique_ptr<UploadDatabase>(new UploadDatabase());
    opened->station_ = station;
    try {
        opened->store_ = records::OpenRecordStore(db, records::Access::Write);
        // A server's name holds no password; a file is named by its whole path, wherever the
        // program runs from.
        std::error_code error;
        const auto absolute = std::filesystem::absolute(platform::PathFromUtf8(db), error);
        // The key names the database inside each pending file. A server address uses the store's
        // Name(), which holds no password. A file uses its absolute path, so runs from different
        // working directories find the same kept results; if absolute() fails, the store's name is
        // used. For example, records.db run from /srv gives /srv/records.db.
        opened->key_ = records::IsServerAddress(db) || error ? opened->store_->Name()
                                                             : platform::Utf8FromPath(absolute);
        // Kept results are stored before the series is looked up, so a bad series name still
        // leaves earlier results in the database. The count of results left unstored is not used
        // here.
        opened->StoreKept();
        if (series) {
            const records::Series rule = opened->store_->FindSeries(*series);
            std::string reason;
            // An unusable rule yields no field together with a reason, and Open then fails with
            // ExitDatabase. series_ is set only after the field is built.
            opened->field_ = MakeNumberField(rule.address, rule.format, reason);
            if (!opened->field_) {
                failure = {ExitDatabase, Compose("%1: series '%2': %3",
                                                 {opened->store_->Name(), *series, reason})};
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

void UploadDatabase::SetInterrupt(std::function<int()> presses) {
    store_->SetInterrupt(std::move(presses));
}

std::optional<DatabaseFailure> UploadDatabase::FieldRefusal(const FlashImageBytes& image,
                                                            const std::string& file) const {
    // Needs field_, so it is only meaningful when Numbered() is true. The end is the field's last
    // byte, address + size - 1. For example, a 4-byte field at 0x7F00 is reported as
    // 0x7F00..0x7F03.
    const auto stored = FirstStoredInField(image, *field_);
    if (!stored) return std::nullopt;
    const auto end = static_cast<std::uint32_t>(field_->address + FieldSize(*field_) - 1);
    return DatabaseFailure{
        ExitBadInput,
        Compose("%1: stores data at %2 in %3..%4, where series '%5' writes each unit's number; "
                "leave the range out of the file or fill it with 0xFF",
                {file, Hex4(*stored), Hex4(field_->address), Hex4(end), series_})};
}

std::optional<std::int64_t> UploadDatabase::Reserve(const std::string& serial,
                                                    DatabaseFailure& failure, bool& exhausted) {
    // exhausted is cleared first so that callers can test it after any nullopt. An empty answer
    // without an exception means the series ran out, while a thrown error leaves exhausted false.
    exhausted = false;
    try {
        const auto number = store_->Reserve(series_, station_, serial, Now());
        if (number) return number;
        exhausted = true;
        failure = {ExitDatabase, Compose("series '%1' has no number left", {series_})};
    } catch (const records::RecordsError& e) {
        failure = {ExitStatusOf(e.Kind()), e.what()};
    }
    return std::nullopt;
}

std::string UploadDatabase::Release(std::int64_t number, const std::string& message) {
    try {
        // The reason stored with the number is prefixed "not sent: ". An empty return means
        // success; otherwise it is the RecordsError's text.
        store_->Release(series_, number, "not sent: " + message, Now());
    } catch (const records::RecordsError& e) {
        return e.what();
    }
    return {};
}

PendingResult UploadDatabase::Keep(const RecordEntry& entry, const std::string& message,
                                   bool unresolved) {
    // Keep stamps the record with this station, the current time and this program's version, and
    // sets series only when the entry has a number. The outcomes work like this: Finished with a
    // number resolves as written; NoAnswer with a number resolves void with "no answer"; a number
    // with `unresolved` stays reserved and only the upload is added; no number means only the
    // upload is added.
    PendingResult pending;
    records::Upload& upload = pending.upload;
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
    pending.written = entry.outcome == Outcome::Finished;
    pending.resolve = entry.number && !unresolved;
    if (pending.resolve && !pending.written) pending.reason = VoidReason(entry.outcome, message);
    std::error_code created;
    // Errors here are ignored because a failed create shows up as a failed append just below. In
    // that case pending.file stays empty: Store then says the result could not be kept, and
    // StillKept returns false.
    std::filesystem::create_directories(platform::PathFromUtf8(PendingFolder()), created);
    const std::string file = NewPendingFile();
    std::string error;
    if (platform::AppendRecordLine(file, JsonLineText(PendingJson(key_, pending)) + "\n", error))
        pending.file = file;
    return pending;
}

std::string UploadDatabase::Store(const PendingResult& pending) {
    try {
        // A resolving result updates the number and adds the upload in one call; a result without
        // a number, or an unresolved one, only adds the upload.
        if (pending.resolve)
            store_->ResolveAndAdd(pending.upload, pending.written, pending.reason);
        else
            store_->AddUpload(pending.upload);
    } catch (const records::RecordsError& e) {
        // On failure the file stays in place for a later StoreKept, and the message says where the
        // result is. A finished unit adds a warning not to upload to it again, because it already
        // carries its number.
        const std::string where =
            pending.file.empty()
                ? Compose("it could not be kept either (%1 cannot be written)", {PendingFolder()})
                : Compose("it is kept in %1 and stored when this station next opens the database",
                          {pending.file});
        const std::string finished =
            pending.written ? QUORVEL_N(
                                  " (the unit is finished and carries its number: do not "
                                  "upload to it again)")
                            : "";
        return Compose("%1; the result of %2 is not in the database: %3%4",
                       {e.what(), UnstoredList({pending}), where, finished});
    }
    // The file is removed only after the store accepted the result. If the program ends between
    // the two steps, the next StoreKept finds the file again.
    if (!pending.file.empty()) {
        std::error_code ignored;
        std::filesystem::remove(platform::PathFromUtf8(pending.file), ignored);
    }
    return {};
}

std::size_t UploadDatabase::StoreKept() {
    std::size_t left = 0;
    std::error_code error;
    // A missing folder, meaning nothing has been kept yet, gives an error and 0 left.
    std::filesystem::directory_iterator folder(platform::PathFromUtf8(PendingFolder()), error);
    if (error) return 0;
    std::vector<std::string> files;
    for (const auto& file : folder) {
        if (file.path().extension() == ".json")
            files.push_back(platform::Utf8FromPath(file.path()));
    }
    std::sort(files.begin(), files.end());  // oldest first
    for (const std::string& file : files) {
        std::vector<std::uint8_t> bytes;
        std::string reason;
        // An unreadable file is skipped and is not counted as left.
        if (platform::ReadWholeFile(file, bytes, reason) != platform::ReadFileResult::Read)
            continue;
        // With exceptions off, bad text parses to a discarded value, which PendingFromJson
        // rejects. Files for other databases are skipped the same way, and neither kind counts as
        // left.
        const auto json = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
        auto pending = PendingFromJson(json, key_);
        if (!pending) continue;
        // Setting the path lets Store delete the file once the result is stored, or name it in its
        // error.
        pending->file = file;
        // Once one cannot be stored, the database is out of reach: the rest wait as well.
        if (left > 0 || !Store(*pending).empty()) ++left;
    }
    return left;
}

bool UploadDatabase::StillKept(const PendingResult& pending) {
    std::error_code error;
    // An empty path means the result was never written to a file, so it counts as not kept even
    // though it is not in the database either.
    return !pending.file.empty() &&
           std::filesystem::exists(platform::PathFromUtf8(pending.file), error);
}

std::string UnitImageSha256(const FlashImageBytes& image, const NumberField& field,
                            std::int64_t number) {
    FlashImageBytes unit = image;
    // The reset vector is patched and the number written in `unit`, and then only its first
    // UploadSize bytes are hashed.
    PatchResetVector(unit);
    WriteNumber(unit, field, static_cast<std::uint64_t>(number));
    return Sha256Hex(unit.data(), UploadSize);
}

std::string FieldArgument(const NumberField& field) {
    // The address is written in decimal, which FieldFromArgument expects before the colon.
    return std::to_string(field.address) + ":" + FormatText(field);
}

std::optional<NumberField> FieldFromArgument(const std::string& text) {
    const auto colon = text.find(':');
    // Rejects text without a colon, with nothing before it, or with a non-digit before it: the
    // first non-digit must be the colon itself. For example, "32576:F" passes on to
    // MakeNumberField, while "0x7F40:F" stops at the 'x'. MakeNumberField's reason is dropped, so
    // every failure is just nullopt.
    if (colon == std::string::npos || colon == 0 || text.find_first_not_of("0123456789") != colon)
        return std::nullopt;
    std::string error;
    return MakeNumberField(static_cast<std::uint32_t>(std::stoul(text.substr(0, colon))),
                           text.substr(colon + 1), error);
}

}  // namespace quorvel::cli
