// Unit numbers and the database of uploads on a SQLite file, through the command line against
// the simulated adapter: each format's bytes in the flash, the refusals that leave the database
// and the adapters alone, used-up series, and records read back as JSON and CSV.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "line_test_support.h"
#include "records/record_store.h"

namespace quorvel::test {
namespace {

// Where the tests put the number: far from blink.hex's code at 0x0000..0x001F.
constexpr std::size_t FieldAt = 0x1000;

// Every line of `out` as a JSON value (records --json has no "event" key).
std::vector<Json> ParseLines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(Json::parse(line, nullptr, false));
        EXPECT_FALSE(lines.back().is_discarded()) << "not JSON: " << line;
    }
    return lines;
}

// RFC 4180: records of quoted or bare fields, CRLF between records; nullopt when malformed.
std::optional<std::vector<std::vector<std::string>>> ParseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string field;
        if (text[i] == '"') {
            for (++i;; ++i) {
                if (i >= text.size()) return std::nullopt;
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i];
            }
        } else {
            while (i < text.size() && text[i] != ',' && text[i] != '\r') {
                if (text[i] == '"' || text[i] == '\n') return std::nullopt;
                field += text[i++];
            }
        }
        row.push_back(field);
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        if (text.compare(i, 2, "\r\n") != 0) return std::nullopt;
        i += 2;
        rows.push_back(row);
        row.clear();
    }
    return rows;
}

struct Station {
    Line line;
    std::string db;

    explicit Station(const std::string& adapters)
        : line(adapters), db(line.folder.Path("line.db")) {}

    ProcessResult Loader(std::vector<std::string> arguments) const {
        return RunLoader(arguments, line.Environment());
    }
    ProcessResult Create(const std::string& format, std::int64_t first,
                         std::optional<std::int64_t> last = std::nullopt,
                         const std::string& at = "0x1000") const {
        std::vector<std::string> arguments = {"series",
                                              "create",
                                              "board",
                                              "--db",
                                              db,
                                              "--at",
                                              at,
                                              "--format",
                                              format,
                                              "--first",
                                              std::to_string(first)};
        if (last) arguments.insert(arguments.end(), {"--last", std::to_string(*last)});
        return Loader(arguments);
    }
    Json Show() const {
        const ProcessResult shown = Loader({"series", "show", "board", "--db", db, "--json"});
        EXPECT_EQ(shown.exitCode, 0) << shown;
        return Json::parse(shown.out, nullptr, false);
    }
    ProcessResult Upload(std::vector<std::string> extra = {}) const {
        std::vector<std::string> arguments = {"upload", Blink, "--simulate", "--json",
                                              "--db",   db,    "--series",   "board"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return Loader(arguments);
    }
};

struct FormatCase {
    std::string format;
    std::int64_t first;
    std::vector<std::uint8_t> bytes;  // the field's bytes for `first`
};

TEST(CliSeries, EachFormatPutsTheNumberIntoTheFlashAndTheRecordTellsIt) {
    const FormatCase cases[] = {
        {"le32", 0x01020304, {0x04, 0x03, 0x02, 0x01}},
        {"be32", 0x01020304, {0x01, 0x02, 0x03, 0x04}},
        {"ascii:6", 4711, {'0', '0', '4', '7', '1', '1'}},
        {"retlw-le32", 0x0A0B0C0D, {0x0D, 0x0C, 0x0C, 0x0C, 0x0B, 0x0C, 0x0A, 0x0C}},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.format);
        Station station(Adapter("QV000001", "flash = blank\n"));
        ASSERT_EQ(station.Create(c.format, c.first).exitCode, 0);
        const ProcessResult run = station.Upload({"--log", station.line.folder.Path("log")});
        ASSERT_EQ(run.exitCode, 0) << run;

        const std::vector<std::uint8_t> flash = station.line.Flash("QV000001.bin");
        ASSERT_GE(flash.size(), UploadBytes);
        std::vector<std::uint8_t> expected = ExpectedImage();
        std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + FieldAt);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()))
            << "the flash is the file's image with the number at 0x1000, nothing else";

        const auto result = Events(JsonLines(run.out), "result");
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0]["number"], c.first);
        ScratchFolder scratch;
        {
            std::ofstream(scratch.Path("image.bin"), std::ios::binary)
                .write(reinterpret_cast<const char*>(expected.data()),
                       static_cast<std::streamsize>(expected.size()));
        }
        const std::string imageSha = Sha256Sum(scratch.Path("image.bin"));
        EXPECT_EQ(result[0]["image_sha256"], imageSha);
        EXPECT_EQ(result[0]["sha256"], BlinkSha256());

        const Json shown = station.Show();
        EXPECT_EQ(shown["next"], c.first + 1);
        EXPECT_EQ(shown["written"], 1);
        EXPECT_EQ(shown["unresolved"].size(), 0u);

        const ProcessResult records = station.Loader({"records", "--db", station.db, "--json"});
        ASSERT_EQ(records.exitCode, 0) << records;
        const auto rows = ParseLines(records.out);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["number"], c.first);
        EXPECT_EQ(rows[0]["series"], "board");
        EXPECT_EQ(rows[0]["status"], "finished");
        EXPECT_EQ(rows[0]["image_sha256"], imageSha);
        std::ifstream logFile(station.line.folder.Path("log"));
        std::string logLine;
        std::getline(logFile, logLine);
        const Json logged = Json::parse(logLine, nullptr, false);
        EXPECT_EQ(logged["number"], c.first);
        EXPECT_EQ(logged["image_sha256"], imageSha);
    }
}

struct RefusalCase {
    std::vector<std::string> arguments;  // after "series create board --db DB"
    int exitCode;
    std::string message;  // a piece of the error line
};

TEST(CliSeries, CreateRefusesRulesThatDoNotFitAndWritesNothing) {
    const RefusalCase cases[] = {
        {{"--at", "0x0002", "--format", "le32", "--first", "1"}, 2, "bootloader jump"},
        {{"--at", "0x7F36", "--format", "be32", "--first", "1"}, 2, "first instruction"},
        {{"--at", "0x1000", "--format", "le16", "--first", "1"}, 2, "unknown format 'le16'"},
        {{"--at", "0x1001", "--format", "retlw-le32", "--first", "1"}, 2, "must be even"},
        {{"--at", "12x", "--format", "le32", "--first", "1"}, 2, "not an address"},
        {{"--at", "0x1000", "--format", "le32", "--first", "9", "--last", "3"},
         2,
         "--first 9 is above --last 3"},
        {{"--at", "0x1000", "--format", "ascii:3", "--first", "1", "--last", "1000"},
         2,
         "are 0..999"},
    };
    Station station("");
    for (const RefusalCase& c : cases) {
        std::vector<std::string> arguments = {"series", "create", "board", "--db", station.db};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProcessResult run = station.Loader(arguments);
        SCOPED_TRACE(arguments[6] + " " + arguments[8]);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // Not even the file was made.
    const ProcessResult shown = station.Loader({"series", "show", "board", "--db", station.db});
    EXPECT_EQ(shown.exitCode, 4);
    EXPECT_NE(shown.err.find("the database file does not exist"), std::string::npos) << shown.err;
    ASSERT_EQ(station.Create("le32", 5, 9).exitCode, 0);
    const ProcessResult unknown = station.Loader({"series", "show", "boards", "--db", station.db});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("no series 'boards'"), std::string::npos) << unknown.err;
    const ProcessResult again = station.Create("be32", 1);
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    EXPECT_EQ(station.Show()["format"], "le32");
}

TEST(CliSeries, AFileThatStoresDataInTheFieldIsRefusedAndNothingIsReserved) {
    Station station(Adapter("QV000001", "log = @/events.log\n"));
    ASSERT_EQ(station.Create("ascii:4", 1).exitCode, 0);
    // blink.hex plus a record at 0x1002: 0xFF 0x41, then one of only 0xFF at 0x1000 (allowed),
    // each after an address record back to the lowest 64 KiB.
    std::ifstream in(Blink);
    std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string end = ":00000001FF";
    const std::string low = ":020000040000FA\n";
    const std::string erased =
        hex.substr(0, hex.find(end)) + low + ":02100000FFFFF0\n" + end + "\n";
    const std::string stored =
        hex.substr(0, hex.find(end)) + low + ":02100200FF41AC\n" + end + "\n";
    const std::string bad = station.line.folder.Write("stored.hex", stored);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--all"}}) {
        std::vector<std::string> arguments = {"upload",   bad,        "--simulate", "--db",
                                              station.db, "--series", "board"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const ProcessResult run = station.Loader(arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(bad + ": stores data at 0x1003 in 0x1000..0x1003"),
                  std::string::npos)
            << run.err;
    }
    EXPECT_EQ(station.Show()["next"], 1);
    std::ifstream events(station.line.folder.Path("events.log"));
    const std::string log((std::istreambuf_iterator<char>(events)),
                          std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("FT_Open"), std::string::npos) << "the adapter was touched";

    const std::string good = station.line.folder.Write("erased.hex", erased);
    const ProcessResult run =
        station.Loader({"upload", good, "--simulate", "--db", station.db, "--series", "board"});
    EXPECT_EQ(run.exitCode, 0) << run;
    EXPECT_EQ(station.Show()["written"], 1);
}

TEST(CliSeries, AUsedUpSeriesRefusesBeforeTheAdapterAndAllSkipsTheAdaptersWithoutANumber) {
    Station station(Adapter("QV000001", "flash = blank\nlog = @/events.log\n"));
    ASSERT_EQ(station.Create("le32", 41, 41).exitCode, 0);
    ASSERT_EQ(station.Upload().exitCode, 0);
    const ProcessResult second = station.Upload();
    EXPECT_EQ(second.exitCode, 4);
    EXPECT_NE(second.err.find("series 'board' has no number left"), std::string::npos)
        << second.err;
    std::ifstream events(station.line.folder.Path("events.log"));
    const std::string log((std::istreambuf_iterator<char>(events)),
                          std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("FT_Open"), std::string::npos) << "the adapter was touched";

    Station line(Adapter("QV000001", "flash = blank\n") + Adapter("QV000002", "flash = blank\n") +
                 Adapter("QV000003", "flash = blank\n"));
    ASSERT_EQ(line.Create("be32", 1, 2).exitCode, 0);
    const ProcessResult all = line.Upload({"--all", "--jobs", "1"});
    EXPECT_EQ(all.exitCode, 1) << all.err;
    const auto lines = JsonLines(all.out);
    EXPECT_EQ(Events(lines, "result").size(), 2u);
    const auto skipped = Events(lines, "skipped", "QV000003");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["reason"], "series 'board' has no number left");
    // The closing line says what the table says: skipped, with the reason, not failed.
    EXPECT_NE(all.err.find("QV000003  -     skipped"), std::string::npos) << all.err;
    EXPECT_NE(all.err.find("quorvel-loader: skipped QV000003 (series 'board' has no number left)"),
              std::string::npos)
        << all.err;
    EXPECT_EQ(all.err.find("upload failed for"), std::string::npos) << all.err;
    // The human output names each unit's number, as it goes and in the table.
    EXPECT_NE(all.err.find("QV000001: started, unit number 1\n"), std::string::npos) << all.err;
    EXPECT_NE(all.err.find("QV000002: unit 2  finished ("), std::string::npos) << all.err;
    EXPECT_NE(all.err.find("serial    unit  result       seconds\n"), std::string::npos) << all.err;
    EXPECT_NE(all.err.find("QV000001  1     finished "), std::string::npos) << all.err;
    EXPECT_NE(all.err.find("QV000002  2     finished "), std::string::npos) << all.err;
    // Shared adapters: only a process that opened one writes its flash dump.
    EXPECT_FALSE(FileExists(line.line.folder.Path("QV000003.bin"))) << "the adapter was opened";
    const Json shown = line.Show();
    EXPECT_EQ(shown["written"], 2);
    EXPECT_EQ(shown["left"], 0);
}

TEST(CliSeries, RecordsParseAsJsonAndAsCsvAndFilter) {
    Station station("adapter = QV000001 | Quorvel \"USB\", adapter\nflash = blank\n");
    ASSERT_EQ(station.Create("ascii:5", 7).exitCode, 0);
    ASSERT_EQ(station.Upload().exitCode, 0);
    // Without --series: recorded, not numbered.
    const ProcessResult plain = station.Loader({"upload", Blink, "--simulate", "--db", station.db});
    ASSERT_EQ(plain.exitCode, 0) << plain;

    const ProcessResult json = station.Loader({"records", "--db", station.db, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json;
    const auto rows = ParseLines(json.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["description"], "Quorvel \"USB\", adapter");
    EXPECT_EQ(rows[0]["number"], 7);
    EXPECT_TRUE(rows[1]["number"].is_null());
    EXPECT_EQ(rows[1]["series"], "");
    EXPECT_EQ(rows[1]["sha256"], BlinkSha256());

    const ProcessResult csv = station.Loader({"records", "--db", station.db, "--csv"});
    ASSERT_EQ(csv.exitCode, 0) << csv;
    const auto table = ParseCsv(csv.out);
    ASSERT_TRUE(table) << csv.out;
    ASSERT_EQ(table->size(), 3u);
    const auto& header = (*table)[0];
    const auto column = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) -
                                        header.begin());
    };
    ASSERT_LT(column("number"), header.size());
    EXPECT_EQ((*table)[1][column("description")], "Quorvel \"USB\", adapter");
    EXPECT_EQ((*table)[1][column("number")], "7");
    EXPECT_EQ((*table)[2][column("number")], "");
    EXPECT_EQ((*table)[1][column("status")], "finished");

    EXPECT_EQ(
        ParseLines(
            station.Loader({"records", "--db", station.db, "--json", "--series", "board"}).out)
            .size(),
        1u);
    // The text output starts with the columns' names, also when no upload matches.
    const std::string columns =
        "time\tstation\tserial\tdescription\tbackend\tport\tfile\tsha256\timage_sha256\tversion\t"
        "status\tresends\tseconds\tseries\tnumber\n";
    EXPECT_EQ(station.Loader({"records", "--db", station.db, "--since", "2999"}).out, columns);
    const ProcessResult text = station.Loader({"records", "--db", station.db});
    ASSERT_EQ(text.exitCode, 0) << text;
    EXPECT_EQ(text.out.rfind(columns, 0), 0u) << text.out;
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 3) << text.out;
    const ProcessResult badSince =
        station.Loader({"records", "--db", station.db, "--since", "yesterday"});
    EXPECT_EQ(badSince.exitCode, 2);
    const ProcessResult unknown =
        station.Loader({"records", "--db", station.db, "--series", "boards"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("no series 'boards' (the series there: board)"), std::string::npos)
        << unknown.err;
}

TEST(CliSeries, SeriesAreListedAndAUsedUpOneIsExtendedNeverLowered) {
    Station station(Adapter("QV000001", "flash = blank\n"));
    // Before any series the file does not exist: list says so and makes none (the store's own
    // tests name "no series yet" for a database without series).
    const ProcessResult none = station.Loader({"series", "list", "--db", station.db});
    EXPECT_EQ(none.exitCode, 4);
    EXPECT_NE(none.err.find("the database file does not exist"), std::string::npos) << none.err;
    EXPECT_FALSE(std::filesystem::exists(station.db));
    ASSERT_EQ(station.Create("ascii:2", 98, 98).exitCode, 0);
    ASSERT_EQ(station
                  .Loader({"series", "create", "other", "--db", station.db, "--at", "0x2000",
                           "--format", "le32", "--first", "5"})
                  .exitCode,
              0);
    ASSERT_EQ(station.Upload().exitCode, 0);
    ASSERT_EQ(station.Upload().exitCode, 4);  // used up

    const ProcessResult list = station.Loader({"series", "list", "--db", station.db});
    ASSERT_EQ(list.exitCode, 0) << list;
    EXPECT_EQ(list.out,
              "series\tformat\taddress\tfirst\tlast\tnext\tused\n"
              "board\tascii:2\t0x1000\t98\t98\tnone\t1\n"
              "other\tle32\t0x2000\t5\t4294967294\t5\t0\n");
    const ProcessResult listJson = station.Loader({"series", "list", "--db", station.db, "--json"});
    const auto listed = ParseLines(listJson.out);
    ASSERT_EQ(listed.size(), 2u) << listJson.out;
    EXPECT_EQ(listed[0]["series"], "board");
    EXPECT_EQ(listed[0]["used"], 1);
    EXPECT_EQ(listed[0]["left"], 0);

    struct ExtendCase {
        std::vector<std::string> arguments;  // after "series extend"
        int exitCode;
        std::string message;  // a piece of standard error
    };
    const ExtendCase refusals[] = {
        {{"board", "--last", "98"}, 2, "series 'board' ends at 98; --last 98 must be above it"},
        {{"board", "--last", "50"}, 2, "series 'board' ends at 98; --last 50 must be above it"},
        {{"board", "--last", "100"}, 2, "--last 100: the numbers of format ascii:2 are 0..99"},
        {{"boards", "--last", "99"}, 2, "no series 'boards' (the series there: board, other)"},
        {{"board"}, 2, "--last is required"},
    };
    for (const ExtendCase& c : refusals) {
        std::vector<std::string> arguments = {"series", "extend", "--db", station.db};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProcessResult run = station.Loader(arguments);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_EQ(station.Show()["last"], 98);

    const ProcessResult extended =
        station.Loader({"series", "extend", "board", "--db", station.db, "--last", "99"});
    ASSERT_EQ(extended.exitCode, 0) << extended;
    EXPECT_EQ(extended.out, "series board extended: numbers 98..99, next 99 (1 left)\n");
    const ProcessResult again = station.Upload();
    ASSERT_EQ(again.exitCode, 0) << again;
    EXPECT_EQ(Events(JsonLines(again.out), "result")[0]["number"], 99);
    const Json shown = station.Show();
    EXPECT_EQ(shown["written"], 2);
    EXPECT_EQ(shown["left"], 0);
}

TEST(CliSeries, TheStationNamedIsInTheDatabaseAndTheLogInPlaceOfTheHostName) {
    Station station(Adapter("QV000001", "flash = blank\n") +
                    Adapter("QV000002", "flash = blank\n"));
    ASSERT_EQ(station.Create("le32", 1).exitCode, 0);
    const std::string log = station.line.folder.Path("log");
    const ProcessResult one =
        station.Upload({"--serial", "QV000001", "--station", "line-3", "--log", log});
    ASSERT_EQ(one.exitCode, 0) << one;
    const ProcessResult all = station.Upload({"--all", "--station", "line 4", "--log", log});
    ASSERT_EQ(all.exitCode, 0) << all;
    const ProcessResult plain =
        station.Loader({"upload", Blink, "--simulate", "--serial", "QV000001", "--db", station.db});
    ASSERT_EQ(plain.exitCode, 0) << plain;

    const auto rows = ParseLines(station.Loader({"records", "--db", station.db, "--json"}).out);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["station"], "line-3");
    EXPECT_EQ(rows[1]["station"], "line 4");
    EXPECT_EQ(rows[2]["station"], "line 4");
    EXPECT_NE(rows[3]["station"], "line 4");  // the host name
    EXPECT_FALSE(rows[3]["station"].get<std::string>().empty());
    std::ifstream logFile(log);
    std::vector<std::string> stations;
    for (std::string logLine; std::getline(logFile, logLine);)
        stations.push_back(Json::parse(logLine, nullptr, false).value("station", ""));
    EXPECT_EQ(stations, (std::vector<std::string>{"line-3", "line 4", "line 4"}));

    for (const std::string& bad :
         {std::string(""), std::string("line\x1b[2J"), std::string(65, 's')}) {
        const ProcessResult refused = station.Upload({"--serial", "QV000001", "--station", bad});
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_NE(refused.err.find("--station: a station name has 1 to 64 characters"),
                  std::string::npos)
            << refused.err;
    }
    EXPECT_EQ(station.Show()["next"], 4);  // the refusals reserved nothing
}

TEST(CliSeries, DatabasesThatCannotBeUsedStopTheUploadBeforeTheAdapter) {
    Station station(Adapter("QV000001", "log = @/events.log\n"));
    const std::string notDatabase = station.line.folder.Write("text.db", "not a database at all\n");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--db", "/nonexistent-folder/line.db"},
         "/nonexistent-folder/line.db: the database file does not exist"},
        {{"--db", notDatabase, "--series", "board"}, "file is not a database"},
        {{"--db", "host=" + station.line.folder.Path("") + " port=1"}, "cannot connect"},
        // libpq quotes the piece it cannot read: here the password.
        {{"--db", "postgresql://postgres:revpw%secret@127.0.0.1:55432/postgres", "--json"},
         "invalid percent-encoded token"},
        {{"--db", "postgresql://postgres:revpw%33@[::1:55432/postgres", "--json"},
         "cannot connect"},
    };
    for (const auto& [extra, message] : cases) {
        std::vector<std::string> arguments = {"upload", Blink, "--simulate"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        for (const bool all : {false, true}) {
            if (all) arguments.push_back("--all");
            const ProcessResult run = station.Loader(arguments);
            SCOPED_TRACE(extra[1] + (all ? " --all" : ""));
            EXPECT_EQ(run.exitCode, 4);
            EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("revpw"), std::string::npos) << "the password shows";
            EXPECT_EQ(run.out.find("revpw"), std::string::npos) << "the password shows";
        }
    }
    std::ifstream events(station.line.folder.Path("events.log"));
    const std::string log((std::istreambuf_iterator<char>(events)),
                          std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find("FT_Open"), std::string::npos) << "the adapter was touched";
    const ProcessResult noDb = station.Loader({"upload", Blink, "--simulate", "--series", "x"});
    EXPECT_EQ(noDb.exitCode, 2);
}

TEST(CliSeries, CsvCellsThatASpreadsheetWouldRunAsFormulasAreNeutralised) {
    Station station(Adapter("QV000001"));
    ASSERT_EQ(station.Create("le32", 1).exitCode, 0);
    // The description as stored, and its CSV cell.
    const std::pair<std::string, std::string> cases[] = {
        {"=HYPERLINK(\"http://127.0.0.1/x\",\"open\")",
         "'=HYPERLINK(\"http://127.0.0.1/x\",\"open\")"},
        {"+1+2", "'+1+2"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1:A2)", "'@SUM(A1:A2)"},
        {"\t=1+2", "'\\x09=1+2"},
        {"\r=1+2", "'\\x0D=1+2"},
        {"Quorvel = adapter", "Quorvel = adapter"},
    };
    {
        auto store = records::OpenRecordStore(station.db, records::Access::Write);
        int serial = 0;
        for (const auto& [description, cell] : cases) {
            records::Upload upload;
            upload.time = "2026-12-17T09:00:00.000Z";
            upload.serial = "QV00000" + std::to_string(++serial);
            upload.description = description;
            upload.status = "finished";
            store->AddUpload(upload);
        }
    }
    const ProcessResult csv = station.Loader({"records", "--db", station.db, "--csv"});
    ASSERT_EQ(csv.exitCode, 0) << csv;
    const auto table = ParseCsv(csv.out);
    ASSERT_TRUE(table) << csv.out;
    ASSERT_EQ(table->size(), std::size(cases) + 1);
    const auto& header = (*table)[0];
    const auto column = static_cast<std::size_t>(
        std::find(header.begin(), header.end(), "description") - header.begin());
    ASSERT_LT(column, header.size());
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ((*table)[i + 1][column], cases[i].second);
    // JSON keeps the text as it is.
    const auto rows = ParseLines(station.Loader({"records", "--db", station.db, "--json"}).out);
    ASSERT_EQ(rows.size(), std::size(cases));
    EXPECT_EQ(rows[0]["description"], cases[0].first);
}

TEST(CliSeries, AMistypedDatabaseFileIsRefusedAndNotMade) {
    Station station(Adapter("QV000001", "flash = blank\nlog = @/events.log\n"));
    ASSERT_EQ(station.Create("le32", 1).exitCode, 0);
    const std::string typo = station.line.folder.Path("lines.db");
    const std::vector<std::string> commands[] = {
        {"records", "--db", typo},
        {"records", "--db", typo, "--csv"},
        {"series", "show", "board", "--db", typo},
        {"series", "list", "--db", typo},
        {"series", "extend", "board", "--db", typo, "--last", "50"},
        {"upload", Blink, "--simulate", "--db", typo, "--series", "board"},
        {"upload", Blink, "--simulate", "--db", typo},
        {"upload", Blink, "--simulate", "--all", "--db", typo, "--series", "board"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0] + " " + command[1]);
        const ProcessResult run = station.Loader(command);
        EXPECT_EQ(run.exitCode, 4);
        EXPECT_NE(run.err.find(typo + ": the database file does not exist"), std::string::npos)
            << run.err;
        EXPECT_FALSE(std::filesystem::exists(typo)) << "the mistyped database was made";
    }
    EXPECT_FALSE(std::filesystem::exists(station.line.folder.Path("events.log")))
        << "the adapter was touched";
}

TEST(CliSeries, ReadingWorksFromAReadOnlyFolderAndWritingSaysWhatItNeeds) {
    Station station(Adapter("QV000001", "flash = blank\n"));
    ASSERT_EQ(station.Create("le32", 1).exitCode, 0);
    ASSERT_EQ(station.Upload().exitCode, 0);
    // As root nothing is read-only: the loader then runs as nobody.
    const std::string as =
        geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
    const std::string folder = station.line.folder.Path("");
    ASSERT_EQ(std::system(("chmod 555 '" + folder + "'").c_str()), 0);
    const auto run = [&](std::vector<std::string> arguments) { return RunLoader(arguments, as); };
    const ProcessResult shown = run({"series", "show", "board", "--db", station.db, "--json"});
    EXPECT_EQ(shown.exitCode, 0) << shown;
    EXPECT_EQ(Json::parse(shown.out, nullptr, false)["written"], 1) << shown.out;
    const ProcessResult records = run({"records", "--db", station.db, "--json"});
    EXPECT_EQ(records.exitCode, 0) << records;
    EXPECT_EQ(ParseLines(records.out).size(), 1u);
    for (const bool all : {false, true}) {
        std::vector<std::string> upload = {"upload",   Blink,      "--simulate", "--db",
                                           station.db, "--series", "board"};
        if (all) upload.push_back("--all");
        const ProcessResult refused = run(upload);
        EXPECT_EQ(refused.exitCode, 4);
        EXPECT_NE(refused.err.find("its folder must both be writable"), std::string::npos)
            << refused.err;
    }
    std::system(("chmod 755 '" + folder + "'").c_str());
    EXPECT_EQ(station.Show()["written"], 1);  // nothing changed
}

}  // namespace
}  // namespace quorvel::test
