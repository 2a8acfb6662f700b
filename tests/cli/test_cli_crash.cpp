// No number is ever written into two units, whatever crashes: upload --all --series is killed
// (SIGKILL: the parent, or one child) at three moments, then run again. Across every flash dump
// no number appears twice, and every number found in a flash is written or left unresolved in
// the database, never free.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "image/unit_number.h"
#include "line_test_support.h"
#include "records/sqlite_connection.h"

namespace quorvel::test {
namespace {

// The number's field: in the middle of the blocks (block 256 of 509).
constexpr std::uint32_t FieldAt = 0x4000;
// The slot of the firmware's first instruction: in the last block.
constexpr std::size_t LastBlockByte = 0x7F38;
// Fast realistic timing: an upload's blocks take about 2 s, so a kill lands within them.
const std::string Timing = "timing = realistic\nprogramming_ms = 1\nlatency_ms = 2\n";
// Probes the bootloader leaves unanswered: the time between reservation and first block.
const std::string SlowStart = "ignore_probes = 30\n";
// How long the uploads pause between their end and their result in the last-moment cases.
constexpr int HoldMs = 4000;

enum class Victim { Parent, Child };
enum class Moment { BeforeBlocks, MidBlocks, AfterLastAck };

struct CrashCase {
    Victim victim;
    Moment moment;
};

std::string Name(const CrashCase& c) {
    const char* moments[] = {"BeforeBlocks", "MidBlocks", "AfterLastAck"};
    return std::string(c.victim == Victim::Parent ? "Parent" : "Child") +
           moments[static_cast<int>(c.moment)];
}

// The child of `parent` that uploads to `serial`, or 0.
long ChildFor(long parent, const std::string& serial) {
    for (long child : ChildProcesses(parent)) {
        std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
        const std::string line((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (line.find(std::string("--serial") + '\0' + serial + '\0') != std::string::npos)
            return child;
    }
    return 0;
}

class CliCrash : public ::testing::TestWithParam<CrashCase> {
  protected:
    CliCrash()
        : line(
              Adapter("QV000001",
                      "flash = blank\n" +
                          std::string(GetParam().moment == Moment::BeforeBlocks ? SlowStart : "")) +
              Adapter("QV000002", "flash = blank\n") + Timing),
          db(line.folder.Path("line.db")) {
        std::string error;
        field = *MakeNumberField(FieldAt, "le32", error);
    }

    std::vector<std::string> Arguments() const {
        std::vector<std::string> arguments = {"upload", Blink, "--all",    "--json", "--simulate",
                                              "--db",   db,    "--series", "board"};
        if (GetParam().moment == Moment::AfterLastAck)
            arguments.insert(arguments.end(), {"--hold-result-ms", std::to_string(HoldMs)});
        return arguments;
    }

    std::vector<std::uint8_t> Flash(const std::string& serial) const {
        return line.Flash(serial + ".bin");
    }
    bool FieldWritten(const std::string& serial) const {
        const auto flash = Flash(serial);
        return flash.size() > FieldAt + 4 &&
               !std::all_of(flash.begin() + FieldAt, flash.begin() + FieldAt + 4,
                            [](std::uint8_t b) { return b == 0xFF; });
    }
    bool LastBlockWritten(const std::string& serial) const {
        const auto flash = Flash(serial);
        return flash.size() > LastBlockByte && flash[LastBlockByte] != 0xFF;
    }
    // The state of each number handed out.
    std::map<std::int64_t, std::string> States() const {
        std::map<std::int64_t, std::string> states;
        for (const auto& row :
             records::OpenSqlite(db)->Run("SELECT number, state FROM units WHERE series = 'board'"))
            states[std::stoll(*row[0])] = *row[1];
        return states;
    }
    bool Reserved(const std::string& serial) const {
        if (!FileExists(db)) return false;
        return !records::OpenSqlite(db)
                    ->Run("SELECT number FROM units WHERE serial = $1", {serial})
                    .empty();
    }
    // Keeps the number each adapter's flash holds now.
    void Snapshot() {
        for (const std::string serial : {"QV000001", "QV000002"}) {
            const auto flash = Flash(serial);
            if (flash.size() < FlashSize) continue;
            FlashImageBytes image;
            std::copy_n(flash.begin(), FlashSize, image.begin());
            if (const auto number = ReadNumber(image, field))
                found[static_cast<std::int64_t>(*number)].insert(serial);
        }
    }

    Line line;
    std::string db;
    NumberField field;
    std::map<std::int64_t, std::set<std::string>> found;  // number -> adapters that held it
};

TEST_P(CliCrash, NoNumberTwiceAndEveryNumberInAFlashIsWrittenOrUnresolved) {
    const CrashCase crash = GetParam();
    ASSERT_EQ(RunLoader({"series", "create", "board", "--db", db, "--at", "0x4000", "--format",
                         "le32", "--first", "100"})
                  .exitCode,
              0);
    {
        Background run(line, Arguments());
        const long parent = run.Id();
        // The moment, seen from outside: the reservation committed, the number's block in the
        // flash, or the last block in the flash.
        const std::function<bool()> reached = [&] {
            switch (crash.moment) {
                case Moment::BeforeBlocks:
                    return Reserved("QV000001") && ChildFor(parent, "QV000001") != 0;
                case Moment::MidBlocks:
                    return FieldWritten("QV000001");
                case Moment::AfterLastAck:
                    return LastBlockWritten("QV000001");
            }
            return false;
        };
        ASSERT_TRUE(WaitUntil(reached, std::chrono::seconds(90)));
        const std::vector<long> children = ChildProcesses(parent);
        const long victim = crash.victim == Victim::Parent ? parent : ChildFor(parent, "QV000001");
        ASSERT_NE(victim, 0);
        ASSERT_EQ(kill(static_cast<pid_t>(victim), SIGKILL), 0);
        if (crash.moment == Moment::BeforeBlocks) {
            EXPECT_FALSE(FieldWritten("QV000001")) << "the kill came after the blocks began";
        }
        if (crash.moment == Moment::MidBlocks) {
            EXPECT_FALSE(LastBlockWritten("QV000001")) << "the kill came after the last block";
        }
        run.Wait();
        // The orphaned children stop on their own once the parent is gone.
        for (long child : children)
            EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(child); }, std::chrono::seconds(60)));
    }
    Snapshot();
    // The killed upload's number stays unresolved, and series show lists it.
    std::int64_t killedNumber = -1;
    for (const auto& row : records::OpenSqlite(db)->Run(
             "SELECT number, state FROM units WHERE serial = 'QV000001'")) {
        killedNumber = std::stoll(*row[0]);
        EXPECT_EQ(*row[1], "reserved");
    }
    ASSERT_NE(killedNumber, -1);
    const ProcessResult shown = RunLoader({"series", "show", "board", "--db", db});
    EXPECT_NE(shown.out.find("  " + std::to_string(killedNumber) + "\t"), std::string::npos)
        << shown.out;

    // Run again: every adapter gets a new number, none handed out before.
    const ProcessResult again =
        RunLoader({"upload", Blink, "--all", "--simulate", "--db", db, "--series", "board"},
                  line.Environment());
    EXPECT_EQ(again.exitCode, 0) << again.err;
    Snapshot();

    const auto states = States();
    for (const auto& [number, adapters] : found) {
        SCOPED_TRACE("number " + std::to_string(number));
        EXPECT_EQ(adapters.size(), 1u) << "one number in two units";
        ASSERT_EQ(states.count(number), 1u) << "a number in a flash is free in the database";
        EXPECT_TRUE(states.at(number) == "written" || states.at(number) == "reserved")
            << states.at(number);
    }
    for (const std::string serial : {"QV000001", "QV000002"}) {
        FlashImageBytes image;
        const auto flash = Flash(serial);
        ASSERT_GE(flash.size(), FlashSize);
        std::copy_n(flash.begin(), FlashSize, image.begin());
        const auto number = ReadNumber(image, field);
        ASSERT_TRUE(number) << serial;
        EXPECT_EQ(states.at(static_cast<std::int64_t>(*number)), "written") << serial;
        EXPECT_NE(static_cast<std::int64_t>(*number), killedNumber);
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, CliCrash,
                         ::testing::Values(CrashCase{Victim::Parent, Moment::BeforeBlocks},
                                           CrashCase{Victim::Parent, Moment::MidBlocks},
                                           CrashCase{Victim::Parent, Moment::AfterLastAck},
                                           CrashCase{Victim::Child, Moment::BeforeBlocks},
                                           CrashCase{Victim::Child, Moment::MidBlocks},
                                           CrashCase{Victim::Child, Moment::AfterLastAck}),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace quorvel::test
