/*
 * Builds the production record's lines and appends them to a file. UtcTimestamp formats a time
 * point, and RecordLine turns a RecordEntry into one JSON object followed by a line end.
 * AppendRecord stamps the line with the current time, hands it to the platform's record-file code
 * and, on failure, prints the error.
 */
#include "cli/production_record.h"

#include <cstdio>

#include "cli/cli_common.h"
#include "cli/json_lines.h"
#include "i18n/translate.h"
#include "platform/process_info.h"
#include "platform/record_file.h"

namespace quorvel::cli {

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Cut to whole milliseconds first, so the date, the time of day and the fraction all come from
    // one value; floor rather than truncation keeps times before 1970 on the right day.
    const auto milliseconds = floor<std::chrono::milliseconds>(when);
    const auto day = floor<days>(milliseconds);
    const year_month_day date{day};
    const hh_mm_ss time{milliseconds - day};
    char text[32];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::string RecordLine(const RecordEntry& entry, std::chrono::system_clock::time_point when,
                       const std::string& station) {
    // ordered_json keeps the keys in the order written here, so every line lists its fields in
    // this order.
    nlohmann::ordered_json line = {
        {"time", UtcTimestamp(when)}, {"station", station},
        {"serial", entry.serial},     {"description", entry.description},
        {"backend", entry.backend},   {"port", entry.port},
        {"file", entry.file},         {"sha256", entry.sha256},
        {"version", QUORVEL_VERSION}, {"status", OutcomeName(entry.outcome)},
        {"resends", entry.resends},   {"seconds", entry.seconds}};
    // The series fields appear only for a numbered unit; an unnumbered upload has no series,
    // number or image_sha256 keys at all.
    if (entry.number) {
        line["series"] = entry.series;
        line["number"] = *entry.number;
        line["image_sha256"] = entry.imageSha256;
    }
    return JsonLineText(line) + "\n";
}

std::string DefaultStation() {
    // The host name is looked up once, on the first call, and reused after that.
    static const std::string station = platform::HostName();
    return station;
}

bool AppendRecord(const std::string& path, const RecordEntry& entry, const std::string& station) {
    std::string error;
    if (platform::AppendRecordLine(
            path, RecordLine(entry, std::chrono::system_clock::now(), station), error))
        return true;
    PrintError(
        entry.serial.empty()
            ? Compose("%1: cannot add the upload of the adapter to the record (%2)", {path, error})
            : Compose("%1: cannot add the upload of %2 to the record (%3)",
                      {path, entry.serial, error}));
    return false;
}

}  // namespace quorvel::cli
