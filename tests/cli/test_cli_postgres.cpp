// A line's shared database on a real PostgreSQL server the test starts for itself: two stations
// upload at once, each --all over 8 simulated adapters, and never get the same number, also when
// one of them is killed in the middle of a run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "image/unit_number.h"
#include "line_test_support.h"
#include "postgres_server.h"
#include "records/postgres_connection.h"

namespace quorvel::test {
namespace {

constexpr int AdaptersPerStation = 8;
constexpr int Rounds = 5;
constexpr std::uint32_t FieldAt = 0x2000;

// One station's simulated adapters: `prefix`01..08, blank at the start.
std::string Adapters(const std::string& prefix, const std::string& extra = "") {
    std::string adapters;
    for (int i = 1; i <= AdaptersPerStation; ++i)
        adapters += Adapter(prefix + "0" + std::to_string(i), "flash = blank\n");
    return adapters + extra;
}

class CliPostgres : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new PostgresServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (server_->Missing()) GTEST_SKIP() << server_->Problem();
        ASSERT_EQ(server_->Problem(), "");
        // The results the runs keep for later go to the test's folder, not the user's; the
        // home folder holds no ~/.pgpass.
        setenv("XDG_DATA_HOME", data_.Path("").c_str(), 1);
        setenv("HOME", data_.Path("").c_str(), 1);
        unsetenv("PGPASSWORD");
        auto admin = records::ConnectPostgres(server_->Address());
        admin->Run("DROP SCHEMA IF EXISTS public CASCADE");
        admin->Run("CREATE SCHEMA public");
        std::string error;
        field_ = *MakeNumberField(FieldAt, "be32", error);
        const ProcessResult created =
            RunLoader({"series", "create", "board", "--db", server_->Address(), "--at", "0x2000",
                       "--format", "be32", "--first", "1000"});
        ASSERT_EQ(created.exitCode, 0) << created;
    }

    std::vector<std::string> Upload() const {
        return {"upload",           Blink,      "--all", "--simulate", "--db",
                server_->Address(), "--series", "board"};
    }

    // Adds the number each adapter of `line` holds now to `found`.
    void Snapshot(const Line& line, const std::string& prefix) {
        for (int i = 1; i <= AdaptersPerStation; ++i) {
            const std::string serial = prefix + "0" + std::to_string(i);
            const auto flash = line.Flash(serial + ".bin");
            if (flash.size() < FlashSize) continue;
            FlashImageBytes image;
            std::copy_n(flash.begin(), FlashSize, image.begin());
            if (const auto number = ReadNumber(image, field_))
                found_[static_cast<std::int64_t>(*number)].insert(serial);
        }
    }

    std::map<std::int64_t, std::string> States() const {
        std::map<std::int64_t, std::string> states;
        for (const auto& row :
             records::ConnectPostgres(server_->Address())->Run("SELECT number, state FROM units"))
            states[std::stoll(*row[0])] = *row[1];
        return states;
    }

    // The results kept on this machine, not stored yet.
    std::size_t Kept() const {
        std::size_t kept = 0;
        std::error_code error;
        for (const auto& file :
             std::filesystem::directory_iterator(data_.Path("quorvel-loader/pending"), error))
            kept += file.path().extension() == ".json";
        return kept;
    }
    // True once both adapters' flashes hold their numbers.
    static bool Numbered(const Line& line) {
        for (const char* name : {"QB000001.bin", "QB000002.bin"}) {
            const auto flash = line.Flash(name);
            if (flash.size() <= FieldAt || flash[FieldAt] == 0xFF) return false;
        }
        return true;
    }
    std::vector<std::string> TwoAdapterRun() const {
        std::vector<std::string> arguments = Upload();
        arguments.insert(arguments.end(), {"--json", "--hold-result-ms", "1500"});
        return arguments;
    }

    static PostgresServer* server_;
    ScratchFolder data_;
    NumberField field_;
    std::map<std::int64_t, std::set<std::string>> found_;  // number -> adapters that held it
    std::mutex mutex_;
};

PostgresServer* CliPostgres::server_ = nullptr;

TEST_F(CliPostgres, TwoStationsAtOnceGetDistinctNumbersAlsoWhenOneIsKilled) {
    const Line a(Adapters("QA0000"));
    const Line b(Adapters("QB0000"));
    const auto station = [&](const Line& line, const std::string& prefix, int rounds) {
        for (int round = 0; round < rounds; ++round) {
            const ProcessResult run = RunLoader(Upload(), line.Environment());
            EXPECT_EQ(run.exitCode, 0) << prefix << " round " << round << ": " << run;
            const std::lock_guard<std::mutex> lock(mutex_);
            Snapshot(line, prefix);
        }
    };
    std::thread first(station, std::cref(a), "QA0000", Rounds);
    std::thread second(station, std::cref(b), "QB0000", Rounds);
    first.join();
    second.join();

    const std::size_t total = 2 * AdaptersPerStation * Rounds;
    EXPECT_EQ(found_.size(), total) << "distinct numbers in the flashes";
    auto states = States();
    EXPECT_EQ(states.size(), total);
    EXPECT_TRUE(std::all_of(states.begin(), states.end(),
                            [](const auto& s) { return s.second == "written"; }));
    EXPECT_EQ(states.begin()->first, 1000);
    EXPECT_EQ(states.rbegin()->first, 1000 + static_cast<std::int64_t>(total) - 1);

    // Station A is killed in the middle of its blocks while B runs beside it.
    const Line slow(Adapters("QA0000", "timing = realistic\nprogramming_ms = 1\nlatency_ms = 2\n"));
    {
        std::vector<std::string> arguments = Upload();
        arguments.push_back("--json");
        Background killed(slow, arguments);
        std::thread beside(station, std::cref(b), "QB0000", 1);
        const auto midway = [&] {
            const auto flash = slow.Flash("QA000001.bin");
            return flash.size() > FieldAt && flash[FieldAt] != 0xFF;
        };
        EXPECT_TRUE(WaitUntil(midway, std::chrono::seconds(90)));
        const std::vector<long> children = ChildProcesses(killed.Id());
        kill(static_cast<pid_t>(killed.Id()), SIGKILL);
        killed.Wait();
        beside.join();
        // The killed station's children stop on their own.
        for (long child : children)
            EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(child); }, std::chrono::seconds(60)));
    }
    Snapshot(slow, "QA0000");
    const ProcessResult again = RunLoader(Upload(), slow.Environment());
    EXPECT_EQ(again.exitCode, 0) << again;
    Snapshot(slow, "QA0000");

    states = States();
    std::size_t unresolved = 0;
    for (const auto& [number, state] : states) unresolved += state == "reserved";
    EXPECT_GT(unresolved, 0u) << "the killed run left its numbers unresolved";
    for (const auto& [number, adapters] : found_) {
        SCOPED_TRACE("number " + std::to_string(number));
        EXPECT_EQ(adapters.size(), 1u) << "one number in two units";
        ASSERT_EQ(states.count(number), 1u) << "a number in a flash is free in the database";
        EXPECT_TRUE(states.at(number) == "written" || states.at(number) == "reserved");
    }
    const ProcessResult shown = RunLoader({"series", "show", "board", "--db", server_->Address()});
    EXPECT_NE(shown.out.find("unresolved " + std::to_string(unresolved)), std::string::npos)
        << shown.out;
}

TEST_F(CliPostgres, RefusedCredentialsStopTheUploadWithTheDatabaseStatus) {
    const Line line(Adapter("QV000001"));
    const ProcessResult run =
        RunLoader({"upload", Blink, "--simulate", "--db",
                   server_->AddressWithPassword("not-the-password"), "--series", "board"},
                  line.Environment());
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_NE(run.err.find("password authentication failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("not-the-password"), std::string::npos) << "the password shows";

    // No password at all: the message says where libpq looks for one.
    std::string address = server_->Address();
    address.erase(address.find(" password="));
    const ProcessResult none = RunLoader(
        {"upload", Blink, "--simulate", "--db", address, "--series", "board"}, line.Environment());
    EXPECT_EQ(none.exitCode, 4);
    EXPECT_NE(none.err.find("no password supplied"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("PGPASSWORD"), std::string::npos) << none.err;
    EXPECT_NE(none.err.find("~/.pgpass"), std::string::npos) << none.err;
}

TEST_F(CliPostgres, AServerRestartDuringARunLosesNoResult) {
    const Line line(Adapter("QB000001", "flash = blank\n") +
                    Adapter("QB000002", "flash = blank\n"));
    Background run(line, TwoAdapterRun());
    ASSERT_TRUE(WaitUntil([&] { return Numbered(line); }, std::chrono::seconds(120)));
    // Every connection ends while both results are on their way.
    ASSERT_TRUE(server_->Restart());
    EXPECT_EQ(run.Wait(), 0) << run.Err();
    const auto states = States();
    ASSERT_EQ(states.size(), 2u);
    for (const auto& [number, state] : states) EXPECT_EQ(state, "written") << number;
    const auto uploads =
        records::ConnectPostgres(server_->Address())->Run("SELECT COUNT(*) FROM uploads");
    EXPECT_EQ(uploads[0][0], std::string("2"));
    EXPECT_EQ(Kept(), 0u);
}

TEST_F(CliPostgres, ResultsTheServerCannotTakeAreKeptListedAndStoredWhenItIsBack) {
    const Line line(Adapter("QB000001", "flash = blank\n") +
                    Adapter("QB000002", "flash = blank\n"));
    {
        Background run(line, TwoAdapterRun());
        ASSERT_TRUE(WaitUntil([&] { return Numbered(line); }, std::chrono::seconds(120)));
        ASSERT_TRUE(server_->Stop());
        EXPECT_EQ(run.Wait(), 4);
        // The finished units and their numbers, and where their results wait.
        for (const std::string unit :
             {"adapter QB000001 number 100", "adapter QB000002 number 100"})
            EXPECT_NE(run.Err().find(unit), std::string::npos) << run.Err();
        EXPECT_NE(run.Err().find("not in the database yet"), std::string::npos) << run.Err();
        EXPECT_NE(run.Err().find("do not upload to it again"), std::string::npos) << run.Err();
        EXPECT_EQ(run.Err().find("\\x09"), std::string::npos) << "libpq's tabs show: " << run.Err();
    }
    EXPECT_EQ(Kept(), 2u);
    ASSERT_TRUE(server_->Start());
    // The next command that opens the database stores them.
    const ProcessResult shown =
        RunLoader({"series", "show", "board", "--db", server_->Address(), "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown;
    const Json report = Json::parse(shown.out, nullptr, false);
    EXPECT_EQ(report["written"], 2) << shown.out;
    EXPECT_EQ(report["unresolved"].size(), 0u) << shown.out;
    EXPECT_EQ(Kept(), 0u);
}

TEST_F(CliPostgres, ARowHeldByAnotherStationLetsCtrlCEndTheWait) {
    const Line line(Adapter("QV000001", "log = @/events.log\n"));
    auto holder = records::ConnectPostgres(server_->Address());
    holder->Begin();
    holder->Run("SELECT name FROM series WHERE name = 'board' FOR UPDATE");
    Background run(line, {"upload", Blink, "--simulate", "--json", "--db", server_->Address(),
                          "--series", "board"});
    // One connection that stays open looks: a new one for each look would start a server process
    // each time, which a loaded machine makes slow enough to miss the run's 10 s lock wait.
    auto watcher = records::ConnectPostgres(server_->Address());
    const auto waiting = [&] {
        const auto rows = watcher->Run(
            "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
            "application_name = 'quorvel-loader'");
        return rows[0][0] != std::string("0");
    };
    ASSERT_TRUE(WaitUntil(waiting, std::chrono::seconds(60)));
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 130) << run.Err();
    EXPECT_NE(run.Err().find("interrupted while waiting for the database"), std::string::npos)
        << run.Err();
    holder->Run("ROLLBACK");
    EXPECT_TRUE(States().empty()) << "a number was taken";
}

}  // namespace
}  // namespace quorvel::test
