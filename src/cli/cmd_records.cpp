// quorvel-loader records --db DB [--series NAME] [--since TIME] [--json | --csv]
//
// The uploads the database holds, oldest first: tab-separated text or CSV (RFC 4180), each with a
// header line, or JSON lines. An upload through a network port, which reports no serial number,
// has the port's address (rfc2217://...) in its serial column.
#include <cstdio>
#include <memory>
#include <regex>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "cli/printable_text.h"
#include "cli/upload_database.h"
#include "i18n/translate.h"
#include "records/record_store.h"

namespace quorvel::cli {

namespace {

struct RecordsOptions {
    std::string db;
    std::optional<std::string> series;
    std::optional<std::string> since;
    bool json = false;
    bool csv = false;
};

// The columns of every output, in order.
const char* const Columns[] = {"time",   "station", "serial",  "description",  "backend",
                               "port",   "file",    "sha256",  "image_sha256", "version",
                               "status", "resends", "seconds", "series",       "number"};

nlohmann::ordered_json AsJson(const records::Upload& upload) {
    return {{"time", upload.time},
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

// One CSV field: quoted, quotes doubled, control characters escaped as in every text output. A
// cell that a spreadsheet would read as a formula (it begins with =, +, -, @, a tab or a
// carriage return) gets a leading apostrophe, so that it shows as the text it is.
std::string CsvField(const std::string& text) {
    std::string field = "\"";
    if (!text.empty() && std::string("=+-@\t\r").find(text.front()) != std::string::npos)
        field += '\'';
    for (char c : Printable(text)) {
        if (c == '"') field += '"';
        field += c;
    }
    return field + "\"";
}

std::string Cell(const nlohmann::ordered_json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// A UTC time as the records write it, or its leading part: 2026, 2026-12-17, 2026-12-17T09:30.
bool ValidSince(const std::string& text) {
    static const std::regex pattern(
        R"(\d{4}(-\d{2}(-\d{2}(T\d{2}(:\d{2}(:\d{2}(\.\d{1,3})?)?)?)?)?)?Z?)");
    return std::regex_match(text, pattern);
}

}  // namespace

void AddRecordsCommand(CLI::App& app, CommandResult& result) {
    auto options = std::make_shared<RecordsOptions>();
    CLI::App* command = app.add_subcommand(
        "records",
        "Print the uploads the database holds, oldest first (tab-separated with a header line, "
        "JSON lines or CSV)");
    command->add_option("--db", options->db, "SQLite file or PostgreSQL server")->required();
    command->add_option("--series", options->series, "Only the uploads numbered in this series");
    command->add_option("--since", options->since,
                        "Only the uploads from this UTC time on (2026-12-17, 2026-12-17T09:30)");
    CLI::Option* json =
        command->add_flag("--json", options->json, "JSON lines: one object per upload");
    command->add_flag("--csv", options->csv, "CSV (RFC 4180) with a header line")->excludes(json);
    command->callback([options, &result] {
        if (options->since && !ValidSince(*options->since)) {
            Fail(result, ExitBadInput,
                 Compose("--since '%1': not a UTC time such as 2026-12-17T09:30",
                         {*options->since}));
            return;
        }
        std::vector<records::Upload> uploads;
        StoreKeptResults(options->db);
        try {
            auto store = records::OpenRecordStore(options->db, records::Access::Read);
            if (options->series) store->FindSeries(*options->series);
            uploads = store->Uploads(options->series, options->since);
        } catch (const records::RecordsError& e) {
            Fail(result, ExitStatusOf(e.Kind()), e.what());
            return;
        }
        if (!options->json) {
            // Text and CSV both start with the columns' names.
            std::string header;
            for (const char* column : Columns) {
                if (!header.empty()) header += options->csv ? "," : "\t";
                header += options->csv ? CsvField(column) : std::string(column);
            }
            std::printf("%s%s", header.c_str(), options->csv ? "\r\n" : "\n");
        }
        for (const records::Upload& upload : uploads) {
            const nlohmann::ordered_json row = AsJson(upload);
            if (options->json) {
                WriteJsonLine(row);
                continue;
            }
            std::string line;
            for (const char* column : Columns) {
                const std::string cell = Cell(row[column]);
                if (options->csv)
                    line += (line.empty() ? "" : ",") + CsvField(cell);
                else
                    line += (line.empty() ? "" : "\t") + Printable(cell);
            }
            std::printf("%s%s", line.c_str(), options->csv ? "\r\n" : "\n");
        }
        std::fflush(stdout);
    });
}

}  // namespace quorvel::cli
