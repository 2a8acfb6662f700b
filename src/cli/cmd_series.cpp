// quorvel-loader series create NAME --db DB --at ADDR --format FORMAT --first N [--last M]
// quorvel-loader series show NAME --db DB [--json]
// quorvel-loader series list --db DB [--json]
// quorvel-loader series extend NAME --db DB --last M
//
// A series is one product's numbering rule, kept in the database only, so that every station of
// a line reads the same rule and counter.
#include <chrono>
#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "cli/json_lines.h"
#include "cli/printable_text.h"
#include "cli/production_record.h"
#include "cli/upload_database.h"
#include "i18n/translate.h"
#include "image/unit_number.h"
#include "records/record_store.h"

namespace quorvel::cli {

namespace {

// Longest series name.
constexpr std::size_t MaxSeriesName = 64;

// One options struct serves all four subcommands, and each subcommand reads only the fields it has
// options for. first and last are signed, so a negative --first reaches RuleOf and is refused
// there.
struct SeriesOptions {
    std::string name;
    std::string db;
    std::string at;
    std::string format;
    std::int64_t first = 0;
    std::optional<std::int64_t> last;
    bool json = false;
};

// `text` as an address: decimal, or hexadecimal after 0x.
std::optional<std::uint32_t> ParseAddress(const std::string& text) {
    // Ten characters suffice for any 32-bit value in either base ("0xFFFFFFFF" and "4294967295"
    // both have ten), so longer text is refused before stoul runs.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value =
            std::stoul(text, &used, text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 16 : 10);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The parsed part must reach the end of the text, so "12ab" is refused in decimal. The upper
    // bound matters where unsigned long has 64 bits.
    if (used != text.size() || value > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The rule the options give, or nullopt with the reason in `error`.
std::optional<records::Series> RuleOf(const SeriesOptions& options, std::string& error) {
    // Printable(name) equals the name only when nothing in it needed escaping, which is how a
    // control character is detected.
    if (options.name.empty() || options.name.size() > MaxSeriesName ||
        Printable(options.name) != options.name) {
        error = Compose("a series name has 1 to %1 characters, none of them a control character",
                        {std::to_string(MaxSeriesName)});
        return std::nullopt;
    }
    const auto address = ParseAddress(options.at);
    if (!address) {
        error =
            Compose("--at '%1': not an address (decimal, or hexadecimal as 0x1F00)", {options.at});
        return std::nullopt;
    }
    // MakeNumberField checks the address and format together and writes its own reason into
    // `error` when they are refused.
    const auto field = MakeNumberField(*address, options.format, error);
    if (!field) return std::nullopt;
    // When --last is omitted it defaults to the format's largest number. For example, a format
    // whose largest is 999 with --first 5 gives 5..999.
    const auto largest = static_cast<std::int64_t>(LargestNumber(*field));
    const std::int64_t last = options.last.value_or(largest);
    // A negative last needs no test of its own: first is at least 0 here, so a negative last fails
    // the first-above-last test below.
    if (options.first < 0 || options.first > largest || last > largest) {
        error = Compose("the numbers of format %1 are 0..%2",
                        {FormatText(*field), std::to_string(largest)});
        return std::nullopt;
    }
    if (options.first > last) {
        error = Compose("--first %1 is above --last %2",
                        {std::to_string(options.first), std::to_string(last)});
        return std::nullopt;
    }
    // A new series starts with next equal to first, meaning that no number has been handed out
    // yet.
    records::Series series;
    series.name = options.name;
    series.address = field->address;
    // The address and format are stored as the field holds them, with the format written by
    // FormatText.
    series.format = FormatText(*field);
    series.first = options.first;
    series.last = last;
    series.next = options.first;
    return series;
}

// With --json a single object is written; its "left" is last - next + 1. For example, 1..100 with
// next 98 leaves 3, and a used-up series (next = last + 1) leaves 0.
void PrintReport(const records::SeriesReport& report, bool json) {
    const records::Series& series = report.series;
    if (json) {
        nlohmann::ordered_json unresolved = nlohmann::ordered_json::array();
        for (const records::Unit& unit : report.unresolved) {
            unresolved.push_back({{"number", unit.number},
                                  {"station", unit.station},
                                  {"serial", unit.serial},
                                  {"reserved", unit.reserved}});
        }
        WriteJsonLine({{"series", series.name},
                       {"address", series.address},
                       {"format", series.format},
                       {"first", series.first},
                       {"last", series.last},
                       {"next", series.next},
                       {"left", series.last - series.next + 1},
                       {"written", report.written},
                       {"void", report.voided},
                       {"unresolved", unresolved}});
        return;
    }
    // "%04X" pads to at least four hex digits. A 32-bit address needs at most 10 characters plus
    // the terminator, which fits in 16.
    char address[16];
    std::snprintf(address, sizeof address, "0x%04X", series.address);
    const auto number = [](std::int64_t value) { return std::to_string(value); };
    std::printf("%s\n", TrArgs("series %1: %2 at %3, numbers %4..%5",
                               {Printable(series.name), series.format, address,
                                number(series.first), number(series.last)})
                            .c_str());
    // next above last means every number has been handed out, so "none" is printed instead of a
    // count.
    if (series.next > series.last)
        std::printf("%s\n", Tr("next number: none, the series is used up"));
    else
        std::printf("%s\n", TrArgs("next number: %1 (%2 left)",
                                   {number(series.next), number(series.last - series.next + 1)})
                                .c_str());
    std::printf("%s\n", TrArgs("written %1, void %2, unresolved %3",
                               {number(report.written), number(report.voided),
                                std::to_string(report.unresolved.size())})
                            .c_str());
    // The unresolved section is printed only when there are such units, each with its number,
    // station, adapter and reservation time.
    if (report.unresolved.empty()) return;
    std::printf("%s\n",
                Tr("unresolved (reserved by an upload that never ended; the unit may carry it):"));
    for (const records::Unit& unit : report.unresolved) {
        std::printf("  %s\n", TrArgs("%1\tstation %2\tadapter %3\treserved %4",
                                     {number(unit.number), Printable(unit.station),
                                      Printable(unit.serial), unit.reserved})
                                  .c_str());
    }
}

// Numbers of `series` handed out so far (written, void or still reserved).
std::int64_t Used(const records::Series& series) {
    // For example, first 100 and next 105 give 5 used, whatever became of those numbers.
    return series.next - series.first;
}

void PrintList(const std::vector<records::Series>& list, bool json) {
    if (json) {
        for (const records::Series& series : list) {
            WriteJsonLine({{"series", series.name},
                           {"address", series.address},
                           {"format", series.format},
                           {"first", series.first},
                           {"last", series.last},
                           {"next", series.next},
                           {"used", Used(series)},
                           {"left", series.last - series.next + 1}});
        }
        return;
    }
    // The text listing uses the same "none" rule for the next number as show does, and a
    // tab-separated header.
    std::printf("series\tformat\taddress\tfirst\tlast\tnext\tused\n");
    for (const records::Series& series : list) {
        char address[16];
        std::snprintf(address, sizeof address, "0x%04X", series.address);
        const std::string next =
            series.next > series.last ? std::string("none") : std::to_string(series.next);
        std::printf("%s\t%s\t%s\t%lld\t%lld\t%s\t%lld\n", Printable(series.name).c_str(),
                    series.format.c_str(), address, static_cast<long long>(series.first),
                    static_cast<long long>(series.last), next.c_str(),
                    static_cast<long long>(Used(series)));
    }
}

}  // namespace

// Each subcommand gets its own options object, so values parsed for one never reach another's
// callback. require_subcommand(1) makes "series" alone a usage error.
void AddSeriesCommand(CLI::App& app, CommandResult& result) {
    CLI::App* command = app.add_subcommand(
        "series",
        "Unit numbering: create a series (one product's numbers), list the series, show where one "
        "stands, or give it more numbers");
    command->require_subcommand(1);

    auto create = std::make_shared<SeriesOptions>();
    CLI::App* add = command->add_subcommand(
        "create",
        "Create series NAME in the database: where each unit's number goes, its format "
        "and its range");
    add->add_option("NAME", create->name, "Series name")->required();
    add->add_option("--db", create->db, "SQLite file or PostgreSQL server")->required();
    add->add_option("--at", create->at, "Flash address of the number (0x0004..0x7F37)")->required();
    add->add_option("--format", create->format, "le32, be32, ascii:N (N digits) or retlw-le32")
        ->required();
    add->add_option("--first", create->first, "The first number")->required();
    add->add_option("--last", create->last, "The last number (default: the format's largest)");
    add->callback([create, &result] {
        std::string error;
        // The whole rule is checked before anything touches the database, so bad options end with
        // ExitBadInput and no store call.
        const auto series = RuleOf(*create, error);
        if (!series) {
            Fail(result, ExitBadInput, error);
            return;
        }
        try {
            // The store is opened with Create access, and the series is recorded with the current
            // UTC time. Database failures map to exit codes through ExitStatusOf.
            records::OpenRecordStore(create->db, records::Access::Create)
                ->CreateSeries(*series, UtcTimestamp(std::chrono::system_clock::now()));
        } catch (const records::RecordsError& e) {
            Fail(result, ExitStatusOf(e.Kind()), e.what());
            return;
        }
        char address[16];
        std::snprintf(address, sizeof address, "0x%04X", series->address);
        std::printf("%s\n", TrArgs("series %1 created: %2 at %3, numbers %4..%5",
                                   {Printable(series->name), series->format, address,
                                    std::to_string(series->first), std::to_string(series->last)})
                                .c_str());
    });

    auto show = std::make_shared<SeriesOptions>();
    CLI::App* report = command->add_subcommand(
        "show",
        "Show series NAME: its rule, the next number, how many were written and voided, "
        "and the numbers left unresolved");
    report->add_option("NAME", show->name, "Series name")->required();
    report->add_option("--db", show->db, "SQLite file or PostgreSQL server")->required();
    report->add_flag("--json", show->json, "One JSON object on standard output");
    report->callback([show, &result] {
        StoreKeptResults(show->db);
        try {
            // Report reads the series by name and gives back its rule, its counts, and its
            // unresolved units for PrintReport.
            PrintReport(
                records::OpenRecordStore(show->db, records::Access::Read)->Report(show->name),
                show->json);
        } catch (const records::RecordsError& e) {
            Fail(result, ExitStatusOf(e.Kind()), e.what());
        }
    });

    auto listed = std::make_shared<SeriesOptions>();
    CLI::App* list = command->add_subcommand(
        "list",
        "List the series in the database: name, format, address, range, next number and how "
        "many were used");
    list->add_option("--db", listed->db, "SQLite file or PostgreSQL server")->required();
    list->add_flag("--json", listed->json, "JSON lines: one object per series");
    list->callback([listed, &result] {
        try {
            // List takes no NAME: every series the store holds is printed, as text or as JSON
            // lines.
            PrintList(records::OpenRecordStore(listed->db, records::Access::Read)->ListSeries(),
                      listed->json);
        } catch (const records::RecordsError& e) {
            Fail(result, ExitStatusOf(e.Kind()), e.what());
        }
    });

    auto extension = std::make_shared<SeriesOptions>();
    CLI::App* extend = command->add_subcommand(
        "extend",
        "Give series NAME more numbers: raise its last number to --last (never lower); a used-up "
        "series goes on from where it stopped");
    extend->add_option("NAME", extension->name, "Series name")->required();
    extend->add_option("--db", extension->db, "SQLite file or PostgreSQL server")->required();
    extend->add_option("--last", extension->last, "The new last number, above the present one")
        ->required();
    extend->callback([extension, &result] {
        try {
            // The store is opened for writing, so that reading the series and extending it use the
            // same store object.
            auto store = records::OpenRecordStore(extension->db, records::Access::Write);
            const records::Series before = store->FindSeries(extension->name);
            std::string error;
            // The stored format is rebuilt into a field to learn its largest number. If that
            // fails, the database holds a rule this code cannot read, which is reported as
            // ExitDatabase rather than as bad input.
            const auto field = MakeNumberField(before.address, before.format, error);
            if (!field) {
                Fail(result, ExitDatabase,
                     Compose("%1: series '%2': %3", {extension->db, extension->name, error}));
                return;
            }
            const auto largest = static_cast<std::int64_t>(LargestNumber(*field));
            // Only the format's bound is tested here; this callback makes no comparison with the
            // series' present last number.
            if (*extension->last > largest) {
                Fail(result, ExitBadInput,
                     Compose("--last %1: the numbers of format %2 are 0..%3",
                             {std::to_string(*extension->last), before.format,
                              std::to_string(largest)}));
                return;
            }
            // The output uses the series as ExtendSeries returns it. For example, a used-up 1..100
            // extended to 150 shows next 101 with 50 left.
            const records::Series after = store->ExtendSeries(extension->name, *extension->last);
            std::printf("%s\n", TrArgs("series %1 extended: numbers %2..%3, next %4 (%5 left)",
                                       {Printable(after.name), std::to_string(after.first),
                                        std::to_string(after.last), std::to_string(after.next),
                                        std::to_string(after.last - after.next + 1)})
                                    .c_str());
        } catch (const records::RecordsError& e) {
            Fail(result, ExitStatusOf(e.Kind()), e.what());
        }
    });
}

}  // namespace quorvel::cli
