// The parent's parts of upload --all / --each-new on their own: how a child's end is counted, the
// run's exit status, escaped text, the status block's height, the production record's line and
// the driver options a child gets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_common.h"
#include "cli/printable_text.h"
#include "cli/production_record.h"
#include "cli/status_board.h"
#include "cli/upload_outcome.h"

namespace quorvel::cli {
namespace {

// The digest every child reports by default through End and the one SettleChild is told to expect,
// so only a case that passes another value ("00ff") shows a mismatch; the production record test
// reuses it as a plain field value.
constexpr const char* Digest = "1509b2212fa930268c3c6841f070e70b3918deab0a529aad48a5ee6da6387721";

// One way a child can end, the outcome the parent must count for it, and a piece of text the
// parent's kept message has to contain.
struct SettleCase {
    const char* name;
    ChildEnd end;
    Outcome expected;
    const char* message;  // part of the message the parent keeps
};

// Lets gtest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const SettleCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds a child end whose message is fixed, so a case can tell whether SettleChild kept the
// child's own words or wrote its own; reported says a result event arrived, stopped says the
// parent itself stopped the child.
ChildEnd End(bool reported, Outcome outcome, int exitCode, bool stopped = false,
             const std::string& sha256 = Digest) {
    ChildEnd end;
    end.reported = reported;
    end.outcome = outcome;
    end.message = "the child's message";
    end.sha256 = sha256;
    end.exitCode = exitCode;
    end.stopped = stopped;
    return end;
}

class ChildSettles : public ::testing::TestWithParam<SettleCase> {};

// SettleChild weighs the reported outcome against the exit status, the stopped flag and the
// expected digest, returns what is counted, and writes the explanation into its out-parameter.
TEST_P(ChildSettles, IntoTheOutcomeThatCounts) {
    const SettleCase& c = GetParam();
    std::string message;
    EXPECT_EQ(SettleChild(c.end, Digest, message), c.expected);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
}

// Read by example: FinishedButExitOne reports finished yet exits 1, so it counts as Failed with
// "exit status 1" in the message. Exit 130 without a result counts as Interrupted only when
// stopped is set (NoResultAfterOurStop); unasked, it stays Failed. A last report of Uploading
// counts as Failed with "no final status".
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildSettles,
    ::testing::Values(SettleCase{"FinishedAndExitZero", End(true, Outcome::Finished, 0),
                                 Outcome::Finished, "the child's message"},
                      // A finished result counts only with exit status 0.
                      SettleCase{"FinishedButExitOne", End(true, Outcome::Finished, 1),
                                 Outcome::Failed, "exit status 1"},
                      SettleCase{"FinishedButKilled", End(true, Outcome::Finished, 137),
                                 Outcome::Failed, "exit status 137"},
                      SettleCase{"FinishedWithAnotherFile",
                                 End(true, Outcome::Finished, 0, false, "00ff"), Outcome::Failed,
                                 "another file"},
                      SettleCase{"NoAnswer", End(true, Outcome::NoAnswer, 1), Outcome::NoAnswer,
                                 "the child's message"},
                      SettleCase{"Interrupted", End(true, Outcome::Interrupted, 130, true),
                                 Outcome::Interrupted, "the child's message"},
                      SettleCase{"NoResultCrashed", End(false, Outcome::Failed, 139),
                                 Outcome::Failed, "without a result (exit status 139)"},
                      SettleCase{"NoResultAfterOurStop", End(false, Outcome::Failed, 130, true),
                                 Outcome::Interrupted, "stopped"},
                      SettleCase{"NoResultExit130NotAsked", End(false, Outcome::Failed, 130),
                                 Outcome::Failed, "without a result"},
                      SettleCase{"ReportedStillUploading", End(true, Outcome::Uploading, 0),
                                 Outcome::Failed, "no final status"}),
    [](const auto& info) { return std::string(info.param.name); });

// A run's mode, whether the operator stopped it, its tally, and the exit status the run must give.
struct ExitCase {
    const char* name;
    bool eachNew;
    bool stopped;
    OutcomeCounts counts;
    int exitCode;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

// Fills the counts in a fixed argument order, which the case table below relies on: finished, no
// answer, failed, interrupted, skipped.
OutcomeCounts Counts(std::size_t finished, std::size_t noAnswer, std::size_t failed,
                     std::size_t interrupted, std::size_t skipped) {
    OutcomeCounts counts;
    counts.finished = finished;
    counts.noAnswer = noAnswer;
    counts.failed = failed;
    counts.interrupted = interrupted;
    counts.skipped = skipped;
    return counts;
}

class RunExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RunExit, IsTheStatusTheOperatorExpects) {
    const ExitCase& c = GetParam();
    EXPECT_EQ(RunExitStatus(c.eachNew, c.stopped, c.counts), c.exitCode);
}

// Under --all anything short of finished gives 1, a skipped adapter included, and a stop gives 130
// even with a no-answer in the tally. Under --each-new a stop is how the run ends: finished and
// skipped alone give 0, an interrupted upload gives 130, and a failure or no-answer gives 1 even
// beside an interrupt.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunExit,
    ::testing::Values(ExitCase{"AllFinished", false, false, Counts(3, 0, 0, 0, 0), 0},
                      ExitCase{"AllOneNoAnswer", false, false, Counts(2, 1, 0, 0, 0), 1},
                      ExitCase{"AllOneSkipped", false, false, Counts(2, 0, 0, 0, 1), 1},
                      ExitCase{"AllStopped", false, true, Counts(1, 1, 0, 2, 0), 130},
                      ExitCase{"EachNewNothingRunning", true, true, Counts(5, 0, 0, 0, 0), 0},
                      ExitCase{"EachNewSkippedOnly", true, true, Counts(5, 0, 0, 0, 2), 0},
                      ExitCase{"EachNewStopInterrupted", true, true, Counts(5, 0, 0, 1, 0), 130},
                      ExitCase{"EachNewOneFailed", true, true, Counts(5, 0, 1, 1, 0), 1},
                      ExitCase{"EachNewOneNoAnswer", true, true, Counts(5, 1, 0, 0, 0), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Finished is added twice, so finished must reach 2 while each other count stays at 1.
TEST(OutcomeCounts, CountEachOutcomeOnceInItsOwnPlace) {
    OutcomeCounts counts;
    for (Outcome outcome : {Outcome::Finished, Outcome::NoAnswer, Outcome::Failed,
                            Outcome::Interrupted, Outcome::Skipped, Outcome::Finished})
        counts.Add(outcome);
    EXPECT_EQ(counts.finished, 2u);
    EXPECT_EQ(counts.noAnswer, 1u);
    EXPECT_EQ(counts.failed, 1u);
    EXPECT_EQ(counts.interrupted, 1u);
    EXPECT_EQ(counts.skipped, 1u);
    // Each outcome's name reads back as the same outcome; a name that is not an outcome gives
    // nullopt rather than some default.
    for (Outcome outcome : {Outcome::Finished, Outcome::NoAnswer, Outcome::Failed,
                            Outcome::Interrupted, Outcome::Skipped})
        EXPECT_EQ(OutcomeFromName(OutcomeName(outcome)), outcome);
    EXPECT_EQ(OutcomeFromName("error"), std::nullopt);
}

struct TextCase {
    const char* name;
    std::string text;
    std::string shown;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class PrintableText : public ::testing::TestWithParam<TextCase> {};

// Control characters come out as \x with two uppercase hex digits, so a serial or message cannot
// move the cursor or clear the terminal.
TEST_P(PrintableText, ShowsControlCharactersEscaped) {
    EXPECT_EQ(Printable(GetParam().text), GetParam().shown);
}

// Valid UTF-8 is kept, but a C1 control encoded as two UTF-8 bytes is escaped byte by byte, as are
// a lone non-UTF-8 byte and a cut-off sequence. The literal is split before "b" because a hex
// escape would otherwise swallow the following hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableText,
    ::testing::Values(TextCase{"Plain", "QV000001 Quorvel", "QV000001 Quorvel"},
                      TextCase{"ClearScreen", "QV\x1b[2J", "QV\\x1B[2J"},
                      TextCase{"CarriageReturnAndBell", "a\rb\x07", "a\\x0Db\\x07"},
                      TextCase{"Delete", "a\x7f", "a\\x7F"},
                      TextCase{"Utf8Kept", "Caf\xc3\xa9 \xe2\x82\xac", "Caf\xc3\xa9 \xe2\x82\xac"},
                      // U+009B, the one-character CSI, and a lone byte that is not UTF-8.
                      TextCase{"C1Control",
                               "a\xc2\x9b"
                               "b",
                               "a\\xC2\\x9Bb"},
                      TextCase{"NotUtf8", "Caf\xe9", "Caf\\xE9"},
                      TextCase{"CutSequence", "\xe2\x82", "\\xE2\\x82"}),
    [](const auto& info) { return std::string(info.param.name); });

// Exactly half the image, so the status line reads 50% and 16288/32576 bytes.
AdapterUpload Uploading(const std::string& serial) {
    AdapterUpload upload;
    upload.serial = serial;
    upload.outcome = Outcome::Uploading;
    upload.total = 32576;
    upload.bytes = 16288;
    return upload;
}

// The block may use at most one line fewer than the terminal's rows, never fewer than 2, and 0
// rows counts as 24. With 24 rows the limit is 23: 22 adapters plus totals fit, while 23 do not,
// so 21 are listed, then "... and 2 more adapters", then totals. The totals line always ends the
// block: 30 finished in 0.5 hours reads 60 per hour.
TEST(StatusBlock, NeverTallerThanTheTerminalAndAlwaysWithItsTotals) {
    std::vector<AdapterUpload> uploads;
    for (int i = 0; i < 40; ++i) uploads.push_back(Uploading("QV" + std::to_string(100 + i)));
    RunTotals totals;
    totals.finished = 30;
    totals.failed = 2;
    totals.hours = 0.5;
    for (std::size_t attached : {0u, 1u, 5u, 22u, 23u, 24u, 40u}) {
        std::vector<const AdapterUpload*> shown;
        for (std::size_t i = 0; i < attached; ++i) shown.push_back(&uploads[i]);
        for (int rows : {0, 3, 10, 24, 50}) {
            SCOPED_TRACE(std::to_string(attached) + " adapters, " + std::to_string(rows) + " rows");
            const auto lines = StatusBoard::BlockLines(shown, totals, rows);
            const std::size_t limit = static_cast<std::size_t>(std::max((rows ? rows : 24) - 1, 2));
            EXPECT_LE(lines.size(), limit);
            EXPECT_EQ(lines.back(), "finished 30, failed 2, 60 per hour");
            if (attached + 1 <= limit) {
                EXPECT_EQ(lines.size(), attached + 1);
            } else {
                // The adapters that do not fit are counted, none lost from the count.
                const std::size_t listed = lines.size() - 2;
                EXPECT_EQ(lines[lines.size() - 2],
                          "... and " + std::to_string(attached - listed) + " more adapters");
            }
        }
    }
}

// How wide text shows on a terminal, and where it is cut to fit.
struct WidthCase {
    const char* name;
    std::string text;
    // The display width of the whole text in columns, which can differ from its byte count.
    std::size_t width;
    std::size_t columns;  // cut to this many columns
    std::string cut;
};

void PrintTo(const WidthCase& c, std::ostream* os) {
    *os << c.name;
}

class TextWidth : public ::testing::TestWithParam<WidthCase> {};

// Besides the exact cut, the cut text must never be wider than the columns asked for.
TEST_P(TextWidth, CountsColumnsAndCutsWholeCharacters) {
    const WidthCase& c = GetParam();
    EXPECT_EQ(DisplayWidth(c.text), c.width);
    const std::string cut = CutToWidth(c.text, c.columns);
    EXPECT_EQ(cut, c.cut);
    EXPECT_LE(DisplayWidth(cut), c.columns);
}

// Cjk has three two-column characters, 6 columns; cutting to 5 keeps two (4 columns) rather than
// half of the third. Emoji: "ok " is 3 columns, the four-byte character adds 2, "!" adds 1, giving
// 6; at 4 columns the character would reach 5, so only "ok " is kept. The split literal in
// StrayByte stops the escape from eating "b".
INSTANTIATE_TEST_SUITE_P(
    Cases, TextWidth,
    ::testing::Values(WidthCase{"Ascii", "QV000001  uploading", 19, 8, "QV000001"},
                      WidthCase{"ShortEnoughStaysWhole", "abc", 3, 3, "abc"},
                      WidthCase{"Empty", "", 0, 5, ""},
                      // Two bytes, one column each.
                      WidthCase{"Latin", "caf\xC3\xA9 au lait", 12, 4, "caf\xC3\xA9"},
                      // Three bytes, two columns each: a wide character never half shown.
                      WidthCase{"Cjk", "\xE6\xB5\x8B\xE8\xAF\x95\xE6\x9D\xBF", 6, 5,
                                "\xE6\xB5\x8B\xE8\xAF\x95"},
                      WidthCase{"FullWidthForms", "\xEF\xBC\xB1\xEF\xBC\xB6", 4, 2, "\xEF\xBC\xB1"},
                      // Four bytes, two columns.
                      WidthCase{"Emoji", "ok \xF0\x9F\x9A\x80!", 6, 4, "ok "},
                      // A combining mark stays with its letter and takes no column.
                      WidthCase{"CombiningMark", "e\xCC\x81x", 2, 1, "e\xCC\x81"},
                      // A byte that is not UTF-8 counts one column (Printable never leaves one).
                      WidthCase{"StrayByte",
                                "a\xFF"
                                "b",
                                3, 2, "a\xFF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two adapter lines and the totals line must each fit widths down to a single column, the
// full-width serial and the long message included.
TEST(StatusBlock, EveryLineFitsTheTerminalsWidth) {
    AdapterUpload upload = Uploading("QV000001");
    upload.outcome = Outcome::Failed;
    upload.message = std::string("the adapter refused the block at 0x1F40 ") +
                     "\xE6\xB5\x8B\xE8\xAF\x95 and more words to run past any terminal";
    AdapterUpload wide = Uploading("\xEF\xBC\xB1\xEF\xBC\xB6\xEF\xBC\x90\xEF\xBC\x91");
    const std::vector<const AdapterUpload*> shown = {&upload, &wide};
    RunTotals totals;
    totals.finished = 123456;
    for (int columns : {1, 2, 11, 40, 80}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        // The fourth argument cuts to that many columns; the call without it gives the uncut lines
        // each cut line is compared to.
        const auto lines = StatusBoard::BlockLines(shown, totals, 24, columns);
        ASSERT_EQ(lines.size(), 3u);
        for (const std::string& line : lines)
            EXPECT_LE(DisplayWidth(line), static_cast<std::size_t>(columns)) << line;
        // Cut, not dropped: each line starts as it would uncut.
        const auto whole = StatusBoard::BlockLines(shown, totals, 24);
        // rfind with start 0 matches only at position 0, so this checks that each cut line is a
        // prefix of its uncut line.
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(whole[i].rfind(lines[i], 0), 0u) << lines[i];
    }
}

// Both the serial and the message carry escape sequences, and neither may leave a raw ESC in the
// status text.
TEST(StatusBlock, ShowsAdapterTextEscaped) {
    AdapterUpload upload = Uploading("QV\x1b[2J");
    upload.outcome = Outcome::Failed;
    upload.message = "open failed\x1b]0;title\x07";
    const std::string line = StatusBoard::StatusText(upload);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_NE(line.find("QV\\x1B[2J  failed: open failed\\x1B]0;title\\x07"), std::string::npos)
        << line;
}

// The unit number sits right after the serial both while uploading and once finished; resetting it
// removes the field and its spacing entirely.
TEST(StatusBlock, ANumberedUploadShowsItsUnitNumberInEveryState) {
    AdapterUpload upload = Uploading("QV000001");
    upload.number = 4711;
    EXPECT_EQ(StatusBoard::StatusText(upload),
              "QV000001  unit 4711  uploading   50%  16288/32576 bytes");
    upload.outcome = Outcome::Finished;
    upload.seconds = 3.3;
    EXPECT_EQ(StatusBoard::StatusText(upload), "QV000001  unit 4711  finished (3.3 s)");
    upload.number.reset();
    EXPECT_EQ(StatusBoard::StatusText(upload), "QV000001  finished (3.3 s)");
}

// The description holds quotes and an ESC, yet it must parse back unchanged: the line's JSON
// escaping is enough to keep it intact.
TEST(ProductionRecord, OneJsonLineWithEveryField) {
    RecordEntry entry;
    entry.serial = "QV000001";
    entry.description = "Quorvel \"USB\" adapter\x1b";
    entry.backend = "serial";
    entry.port = "/dev/ttyUSB0";
    entry.file = "fw.hex";
    entry.sha256 = Digest;
    entry.outcome = Outcome::NoAnswer;
    entry.resends = 3;
    entry.seconds = 4.25;
    // 2026-12-17 09:30:05.042 UTC.
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1797499805042));
    const std::string line = RecordLine(entry, when, "station-7");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The only newline is the last character, so one record is always exactly one line of the
    // record file.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const auto parsed = nlohmann::json::parse(line);
    // The time is UTC in ISO form with three millisecond digits and a Z.
    EXPECT_EQ(parsed["time"], "2026-12-17T09:30:05.042Z");
    EXPECT_EQ(parsed["station"], "station-7");
    EXPECT_EQ(parsed["serial"], "QV000001");
    EXPECT_EQ(parsed["description"], entry.description);
    EXPECT_EQ(parsed["backend"], "serial");
    EXPECT_EQ(parsed["port"], "/dev/ttyUSB0");
    EXPECT_EQ(parsed["file"], "fw.hex");
    EXPECT_EQ(parsed["sha256"], Digest);
    EXPECT_EQ(parsed["version"], QUORVEL_VERSION);
    EXPECT_EQ(parsed["status"], "no-answer");
    EXPECT_EQ(parsed["resends"], 3);
    EXPECT_EQ(parsed["seconds"], 4.25);
    // The epoch itself, with every field zero-padded, down to the milliseconds.
    EXPECT_EQ(UtcTimestamp(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

struct DriverCase {
    const char* name;
    std::vector<std::string> given;
};

void PrintTo(const DriverCase& c, std::ostream* os) {
    *os << c.name;
}

class DriverOptionsForAChild : public ::testing::TestWithParam<DriverCase> {};

// What the parser took from the options, the child gets back: the same options, nothing more.
TEST_P(DriverOptionsForAChild, AreTheOptionsGiven) {
    // CLI11's App::parse on a vector takes the arguments in reverse order, hence the reversal
    // before parsing.
    CLI::App app;
    DriverChoice choice;
    AddDriverOptions(&app, choice);
    std::vector<std::string> reversed(GetParam().given.rbegin(), GetParam().given.rend());
    app.parse(reversed);
    // DriverArguments must rebuild the given options in their given order and add none, so None
    // yields an empty list and --backend is passed along with --simulate.
    EXPECT_EQ(DriverArguments(choice), GetParam().given);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverOptionsForAChild,
    ::testing::Values(DriverCase{"None", {}}, DriverCase{"Simulate", {"--simulate"}},
                      DriverCase{"Driver", {"--driver", "/opt/lib/libftd2xx.so"}},
                      DriverCase{"Port", {"--port", "/dev/ttyUSB3"}},
                      DriverCase{"Backend", {"--backend", "serial"}},
                      DriverCase{"SimulateWithBackend", {"--simulate", "--backend", "d2xx"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each pair must be refused while parsing with CLI::ExcludesError: --simulate with --driver,
// --port with --simulate, and --driver with --port.
TEST(DriverOptions, AreMutuallyExclusiveWhereTheyMustBe) {
    for (const std::vector<std::string>& both :
         {std::vector<std::string>{"--simulate", "--driver", "x"},
          std::vector<std::string>{"--port", "p", "--simulate"},
          std::vector<std::string>{"--driver", "x", "--port", "p"}}) {
        CLI::App app;
        DriverChoice choice;
        AddDriverOptions(&app, choice);
        std::vector<std::string> reversed(both.rbegin(), both.rend());
        EXPECT_THROW(app.parse(reversed), CLI::ExcludesError) << both[0] << " " << both.back();
    }
}

}  // namespace
}  // namespace quorvel::cli
