// The record store, the same tests over a SQLite file and a PostgreSQL server: numbers handed out
// once each (also to concurrent stations), used up series, written and void, the record's
// filters, and the databases it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "postgres_server.h"
#include "records/postgres_connection.h"
#include "records/record_store.h"
#include "records/sqlite_connection.h"

namespace quorvel::records {
namespace {

using test::PostgresServer;

constexpr const char* When = "2026-12-17T09:30:05.123Z";

Series MakeSeries(const std::string& name, std::int64_t first, std::int64_t last) {
    Series series;
    series.name = name;
    series.address = 0x1000;
    series.format = "le32";
    series.first = first;
    series.last = last;
    series.next = first;
    return series;
}

enum class Kind { Sqlite, Postgres };

// One server for every PostgreSQL case of the run.
PostgresServer& Server() {
    static PostgresServer server;
    return server;
}

class RecordStoreTest : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        if (GetParam() == Kind::Postgres) {
            if (Server().Missing()) GTEST_SKIP() << Server().Problem();
            ASSERT_EQ(Server().Problem(), "");
            // Each test in a fresh schema of its own database.
            auto admin = ConnectPostgres(Server().Address());
            admin->Run("DROP SCHEMA IF EXISTS public CASCADE");
            admin->Run("CREATE SCHEMA public");
            where_ = Server().Address();
        } else {
            char folder[] = "/tmp/quorvel-records-XXXXXX";
            ASSERT_NE(mkdtemp(folder), nullptr);
            folder_ = folder;
            where_ = folder_ + "/line.db";
        }
    }
    void TearDown() override {
        if (!folder_.empty()) std::system(("rm -rf '" + folder_ + "'").c_str());
    }
    std::unique_ptr<SqlConnection> Raw() const {
        return GetParam() == Kind::Postgres ? ConnectPostgres(where_) : OpenSqlite(where_);
    }

    std::string folder_;
    std::string where_;
};

TEST_P(RecordStoreTest, NumbersComeOnceEachInOrderUntilTheSeriesIsUsedUp) {
    auto store = OpenRecordStore(where_);
    store->CreateSeries(MakeSeries("board", 7, 9), When);
    EXPECT_EQ(store->Reserve("board", "st1", "QV1", When), 7);
    EXPECT_EQ(store->Reserve("board", "st1", "QV2", When), 8);
    EXPECT_EQ(store->Reserve("board", "st2", "QV3", When), 9);
    EXPECT_EQ(store->Reserve("board", "st1", "QV4", When), std::nullopt);
    EXPECT_EQ(store->FindSeries("board").next, 10);
    // Reopened, the counter goes on where it stood.
    auto again = OpenRecordStore(where_);
    EXPECT_EQ(again->Reserve("board", "st1", "QV4", When), std::nullopt);
    const SeriesReport report = again->Report("board");
    ASSERT_EQ(report.unresolved.size(), 3u);
    EXPECT_EQ(report.unresolved[2].number, 9);
    EXPECT_EQ(report.unresolved[2].station, "st2");
    EXPECT_EQ(report.unresolved[2].serial, "QV3");
    EXPECT_EQ(report.unresolved[2].reserved, When);
}

TEST_P(RecordStoreTest, ConcurrentStationsNeverGetTheSameNumber) {
    OpenRecordStore(where_)->CreateSeries(MakeSeries("board", 1, 1000), When);
    constexpr int Stations = 4;
    constexpr int Each = 25;
    std::vector<std::vector<std::int64_t>> taken(Stations);
    std::vector<std::thread> threads;
    for (int s = 0; s < Stations; ++s) {
        threads.emplace_back([&, s] {
            auto store = OpenRecordStore(where_);
            for (int i = 0; i < Each; ++i) {
                const auto number = store->Reserve("board", "st" + std::to_string(s), "QV", When);
                if (number) taken[s].push_back(*number);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::int64_t> all;
    for (const auto& numbers : taken) {
        EXPECT_EQ(numbers.size(), static_cast<std::size_t>(Each));
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
        all.insert(numbers.begin(), numbers.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(Stations * Each));
    EXPECT_EQ(*all.rbegin(), Stations * Each);
}

TEST_P(RecordStoreTest, AReservedNumberIsResolvedOnceAndCounted) {
    auto store = OpenRecordStore(where_);
    store->CreateSeries(MakeSeries("board", 1, 100), When);
    const auto a = store->Reserve("board", "st", "QV1", When);
    const auto b = store->Reserve("board", "st", "QV2", When);
    const auto c = store->Reserve("board", "st", "QV3", When);
    store->Resolve("board", *a, true, "", When);
    store->Resolve("board", *b, false, "no answer", When);
    EXPECT_THROW(store->Resolve("board", *a, false, "again", When), RecordsError);
    EXPECT_THROW(store->Resolve("board", 50, true, "", When), RecordsError);  // never reserved
    const SeriesReport report = store->Report("board");
    EXPECT_EQ(report.written, 1);
    EXPECT_EQ(report.voided, 1);
    ASSERT_EQ(report.unresolved.size(), 1u);
    EXPECT_EQ(report.unresolved[0].number, *c);
    const auto rows = Raw()->Run("SELECT state, reason FROM units WHERE number = $1", {*b});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::string("void"));
    EXPECT_EQ(rows[0][1], std::string("no answer"));
}

// A number nothing was sent for goes back when it was the last one taken; when a later one was
// taken meanwhile it becomes void instead (a number is never handed out twice).
TEST_P(RecordStoreTest, ANumberNothingWasSentForIsGivenBackWhileItIsTheLast) {
    auto store = OpenRecordStore(where_);
    store->CreateSeries(MakeSeries("board", 3000000000, 3000000100), When);
    const auto a = store->Reserve("board", "st", "QV1", When);
    EXPECT_TRUE(store->Release("board", *a, "not sent: refused", When));
    EXPECT_EQ(store->FindSeries("board").next, 3000000000);
    EXPECT_EQ(store->Reserve("board", "st", "QV2", When), a);
    const auto b = store->Reserve("board", "st", "QV3", When);
    EXPECT_EQ(store->Reserve("board", "st", "QV4", When), *b + 1);
    EXPECT_FALSE(store->Release("board", *b, "not sent: refused", When));
    EXPECT_EQ(store->FindSeries("board").next, *b + 2);
    const SeriesReport report = store->Report("board");
    EXPECT_EQ(report.voided, 1);
    EXPECT_EQ(report.unresolved.size(), 2u);
    const auto rows = Raw()->Run("SELECT state, reason FROM units WHERE number = $1", {*b});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::string("void"));
    EXPECT_EQ(rows[0][1], std::string("not sent: refused"));
}

TEST_P(RecordStoreTest, SeriesNamesAreUniqueAndUnknownOnesRefused) {
    auto store = OpenRecordStore(where_);
    store->CreateSeries(MakeSeries("board", 1, 100), When);
    try {
        store->CreateSeries(MakeSeries("board", 5, 6), When);
        ADD_FAILURE() << "created twice";
    } catch (const RecordsError& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::BadInput);
        EXPECT_NE(std::string(e.what()).find("exists already"), std::string::npos) << e.what();
    }
    EXPECT_EQ(store->FindSeries("board").first, 1);  // the first rule stays
    for (auto attempt : {+[](RecordStore& s) { s.FindSeries("Board"); },
                         +[](RecordStore& s) { s.Reserve("boadr", "st", "QV", When); }}) {
        try {
            attempt(*store);
            ADD_FAILURE() << "an unknown series was taken";
        } catch (const RecordsError& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::BadInput);
        }
    }
}

TEST_P(RecordStoreTest, AnUnknownSeriesIsRefusedNamingTheSeriesThere) {
    auto store = OpenRecordStore(where_);
    try {
        store->FindSeries("board");
        ADD_FAILURE() << "an unknown series was found";
    } catch (const RecordsError& e) {
        EXPECT_NE(std::string(e.what()).find("no series 'board' (the database has no series yet"),
                  std::string::npos)
            << e.what();
    }
    store->CreateSeries(MakeSeries("sensor", 1, 100), When);
    store->CreateSeries(MakeSeries("board", 1, 100), When);
    try {
        store->Reserve("boadr", "st", "QV", When);
        ADD_FAILURE() << "an unknown series was taken";
    } catch (const RecordsError& e) {
        EXPECT_NE(std::string(e.what()).find("no series 'boadr' (the series there: board, sensor)"),
                  std::string::npos)
            << e.what();
    }
}

TEST_P(RecordStoreTest, SeriesAreListedByNameWithWhereTheirCountersStand) {
    auto store = OpenRecordStore(where_);
    EXPECT_TRUE(store->ListSeries().empty());
    store->CreateSeries(MakeSeries("sensor", 10, 20), When);
    store->CreateSeries(MakeSeries("board", 1, 2), When);
    store->Reserve("board", "st", "QV1", When);
    const std::vector<Series> list = store->ListSeries();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "board");
    EXPECT_EQ(list[0].first, 1);
    EXPECT_EQ(list[0].last, 2);
    EXPECT_EQ(list[0].next, 2);
    EXPECT_EQ(list[1].name, "sensor");
    EXPECT_EQ(list[1].next, 10);
}

TEST_P(RecordStoreTest, AUsedUpSeriesIsExtendedUpwardOnlyAndGoesOnWhereItStopped) {
    auto store = OpenRecordStore(where_);
    store->CreateSeries(MakeSeries("board", 7, 8), When);
    EXPECT_EQ(store->Reserve("board", "st", "QV1", When), 7);
    EXPECT_EQ(store->Reserve("board", "st", "QV2", When), 8);
    EXPECT_EQ(store->Reserve("board", "st", "QV3", When), std::nullopt);
    // Neither the same last number nor a lower one: the range never shrinks.
    for (const std::int64_t last : {std::int64_t{8}, std::int64_t{7}, std::int64_t{1}}) {
        try {
            store->ExtendSeries("board", last);
            ADD_FAILURE() << "--last " << last << " was taken";
        } catch (const RecordsError& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::BadInput);
            EXPECT_NE(std::string(e.what()).find("series 'board' ends at 8; --last " +
                                                 std::to_string(last) + " must be above it"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(store->FindSeries("board").last, 8);
    EXPECT_THROW(store->ExtendSeries("boadr", 100), RecordsError);
    const Series extended = store->ExtendSeries("board", 10);
    EXPECT_EQ(extended.last, 10);
    EXPECT_EQ(extended.next, 9);
    EXPECT_EQ(store->Reserve("board", "st", "QV3", When), 9);
    EXPECT_EQ(store->Reserve("board", "st", "QV4", When), 10);
    EXPECT_EQ(store->Reserve("board", "st", "QV5", When), std::nullopt);
    EXPECT_EQ(OpenRecordStore(where_)->FindSeries("board").last, 10);
}

TEST_P(RecordStoreTest, UploadsAreKeptInOrderAndFilteredBySeriesAndTime) {
    auto store = OpenRecordStore(where_);
    store->CreateSeries(MakeSeries("board", 1, 100), When);
    Upload plain;
    plain.time = "2026-12-17T09:00:00.000Z";
    plain.serial = "QV1";
    plain.status = "finished";
    plain.seconds = 4.25;
    Upload numbered = plain;
    numbered.time = "2026-12-18T10:00:00.000Z";
    numbered.serial = "QV2";
    numbered.series = "board";
    numbered.number = 1;
    numbered.imageSha256 = std::string(64, 'a');
    store->AddUpload(plain);
    store->AddUpload(numbered);
    const auto all = store->Uploads(std::nullopt, std::nullopt);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].serial, "QV1");
    EXPECT_EQ(all[0].number, std::nullopt);
    EXPECT_DOUBLE_EQ(all[0].seconds, 4.25);
    EXPECT_EQ(all[1].number, 1);
    EXPECT_EQ(all[1].imageSha256, numbered.imageSha256);
    EXPECT_EQ(store->Uploads(std::string("board"), std::nullopt).size(), 1u);
    EXPECT_EQ(store->Uploads(std::nullopt, std::string("2026-12-18")).size(), 1u);
    EXPECT_EQ(store->Uploads(std::nullopt, std::string("2026-12-17T09")).size(), 2u);
    EXPECT_EQ(store->Uploads(std::nullopt, std::string("2027")).size(), 0u);
}

TEST_P(RecordStoreTest, ADatabaseOfAnotherSchemaVersionIsRefused) {
    OpenRecordStore(where_);
    Raw()->Run("UPDATE quorvel_schema SET version = 2");
    try {
        OpenRecordStore(where_);
        ADD_FAILURE() << "opened";
    } catch (const RecordsError& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::Database);
        EXPECT_NE(std::string(e.what()).find("schema version 2"), std::string::npos) << e.what();
    }
}

TEST_P(RecordStoreTest, TextThatIsNotUtf8IsStoredWithItsBadBytesEscaped) {
    auto store = OpenRecordStore(where_);
    store->CreateSeries(MakeSeries("board", 1, 100), When);
    const auto number = store->Reserve("board", "st\xFF", "QV\xC3", When);
    ASSERT_EQ(number, 1);
    Upload upload;
    upload.time = When;
    upload.station = "st\xFF";
    upload.serial = "QV\xC3";
    upload.description = "Capteur temp\xE9rature";
    upload.file = std::string("fw-\xF0\x9F\x98\x80.hex\0x", 13);  // an emoji, then NUL
    upload.status = "finished";
    upload.series = "board";
    upload.number = number;
    store->ResolveAndAdd(upload, true, "");
    const auto uploads = store->Uploads(std::nullopt, std::nullopt);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].description, "Capteur temp\\xE9rature");
    EXPECT_EQ(uploads[0].serial, "QV\\xC3");
    EXPECT_EQ(uploads[0].file, "fw-\xF0\x9F\x98\x80.hex\\x00x");  // valid UTF-8 stays
    const SeriesReport report = store->Report("board");
    EXPECT_EQ(report.written, 1);  // the number was resolved, not left reserved
    EXPECT_EQ(SafeText("Température ✓"), "Température ✓");
    EXPECT_EQ(SafeText("\xED\xA0\x80\xC0\xAF"),
              "\\xED\\xA0\\x80\\xC0\\xAF");  // surrogate, overlong
}

TEST_P(RecordStoreTest, TheSameResultStoredTwiceIsRecordedOnce) {
    auto store = OpenRecordStore(where_);
    store->CreateSeries(MakeSeries("board", 1, 100), When);
    Upload upload;
    upload.time = When;
    upload.station = "st";
    upload.serial = "QV1";
    upload.status = "finished";
    upload.series = "board";
    upload.number = store->Reserve("board", "st", "QV1", When);
    store->ResolveAndAdd(upload, true, "");
    store->ResolveAndAdd(upload, true, "");  // kept and stored again after a lost answer
    Upload plain = upload;
    plain.series = "";
    plain.number.reset();
    plain.serial = "QV2";
    store->AddUpload(plain);
    store->AddUpload(plain);
    EXPECT_EQ(store->Uploads(std::nullopt, std::nullopt).size(), 2u);
    EXPECT_EQ(store->Report("board").written, 1);
}

INSTANTIATE_TEST_SUITE_P(Databases, RecordStoreTest,
                         ::testing::Values(Kind::Sqlite, Kind::Postgres), [](const auto& info) {
                             return info.param == Kind::Sqlite ? "Sqlite" : "Postgres";
                         });

TEST(SqliteStore, AWriterThatHoldsTheLockPastTheBoundFailsWithAClearError) {
    char folder[] = "/tmp/quorvel-records-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/line.db";
    auto store = OpenRecordStore(path);
    store->CreateSeries(MakeSeries("board", 1, 100), When);
    auto holder = OpenSqlite(path);
    holder->Begin();
    const auto start = std::chrono::steady_clock::now();
    try {
        store->Reserve("board", "st", "QV", When);
        ADD_FAILURE() << "reserved past a held lock";
    } catch (const RecordsError& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::Database);
        EXPECT_NE(std::string(e.what()).find("locked by another program for 10 s"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(SqliteLockWaitMs));
    holder->Run("ROLLBACK");
    EXPECT_EQ(store->Reserve("board", "st", "QV", When), 1);  // nothing was taken meanwhile
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
}

TEST(SqliteStore, FilesThatCannotBeOpenedAreRefusedWithThePath) {
    try {
        OpenRecordStore("/nonexistent-folder/line.db");
        ADD_FAILURE() << "opened";
    } catch (const RecordsError& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::Database);
        EXPECT_NE(std::string(e.what()).find("/nonexistent-folder/line.db: cannot open"),
                  std::string::npos)
            << e.what();
    }
}

TEST(PostgresStore, RefusedCredentialsAndNoServerAreDatabaseErrors) {
    if (Server().Missing()) GTEST_SKIP() << Server().Problem();
    ASSERT_EQ(Server().Problem(), "");
    for (const std::string& address :
         {Server().AddressWithPassword("wrong"), std::string("host=/nonexistent port=5432")}) {
        try {
            OpenRecordStore(address);
            ADD_FAILURE() << "connected to " << address;
        } catch (const RecordsError& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::Database);
            EXPECT_NE(std::string(e.what()).find("cannot connect"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos)
                << "the password shows: " << e.what();
        }
    }
}

TEST(SqliteStore, OnlyCreateMakesAFileThatIsNotThere) {
    char folder[] = "/tmp/quorvel-records-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/typo.db";
    for (const Access access : {Access::Read, Access::Write}) {
        try {
            OpenRecordStore(path, access);
            ADD_FAILURE() << "opened a file that is not there";
        } catch (const RecordsError& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::Database);
            EXPECT_NE(std::string(e.what()).find(path + ": the database file does not exist"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(path)) << "the file was made";
    }
    OpenRecordStore(path, Access::Create)->CreateSeries(MakeSeries("board", 1, 9), When);
    EXPECT_EQ(OpenRecordStore(path, Access::Read)->FindSeries("board").last, 9);
    EXPECT_EQ(OpenRecordStore(path, Access::Write)->Reserve("board", "st", "QV", When), 1);
    std::filesystem::remove_all(folder);
}

// Addresses that libpq cannot read, or that name no server, each with the password it holds
// (in one of its forms): no message may show any part of it.
struct MalformedAddress {
    std::string address;
    std::string secret;  // a piece of the password that must not show
};

TEST(PostgresStore, NoMessageShowsThePasswordOfAMalformedAddress) {
    const MalformedAddress cases[] = {
        {"postgresql://postgres:revpw%secret@127.0.0.1:55432/postgres", "revpw"},
        {"postgresql://postgres:hunter%32x@[::1:55432/postgres", "hunter"},
        {"postgresql://postgres:zebra%2Fpw@[::1]:notaport/postgres", "zebra"},
        {"postgresql://user:ibis%ZZ@127.0.0.1:1/db", "ibis"},
        {"postgresql://user:otter9@127.0.0.1:1/db?sslmode=bogus", "otter"},
        {"postgresql://user@127.0.0.1:1/db?password=llama7&sslmode=bogus", "llama"},
        {"postgres://user:%6Eewt@127.0.0.1:1/db?port=x", "newt"},  // percent-encoded "n"
        {"host=127.0.0.1 port=notaport password=walrus1", "walrus"},
        {"host=127.0.0.1 password='moose two' sslmode=bogus", "moose"},
        {"host=127.0.0.1 port=1 user=u password=gecko3 dbname=x", "gecko"},
        {"host=127.0.0.1 password = 'crane\\'s' port=1 bogus", "crane"},
    };
    for (const auto& [address, secret] : cases) {
        SCOPED_TRACE(address);
        try {
            OpenRecordStore(address);
            ADD_FAILURE() << "connected";
        } catch (const RecordsError& e) {
            const std::string message = e.what();
            EXPECT_EQ(e.Kind(), ErrorKind::Database);
            EXPECT_NE(message.find("PostgreSQL server"), std::string::npos) << message;
            EXPECT_EQ(message.find(secret), std::string::npos) << "the password shows: " << message;
        }
    }
    // What libpq may quote: every form of the password goes, the rest of the text stays.
    EXPECT_EQ(HidePasswords("invalid percent-encoded token: \"revpw%secret\"",
                            "postgresql://u:revpw%secret@h/db"),
              "invalid percent-encoded token: \"***\"");
    EXPECT_EQ(HidePasswords("bad URI \"postgresql://u:a%41b@[::1/db\" here", "x"),
              "bad URI \"postgresql://u:***@[::1/db\" here");
    EXPECT_EQ(HidePasswords("value password=abc def", "host=h password=abc"),
              "value password=*** def");
}

// A clean schema in the server's database, and the server's defaults back as they were.
class PostgresServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (Server().Missing()) GTEST_SKIP() << Server().Problem();
        ASSERT_EQ(Server().Problem(), "");
        auto admin = ConnectPostgres(Server().Address());
        admin->Run("DROP SCHEMA IF EXISTS public CASCADE");
        admin->Run("CREATE SCHEMA public");
        store_ = OpenRecordStore(Server().Address());
        store_->CreateSeries(MakeSeries("board", 1, 1000), When);
    }
    void TearDown() override {
        if (Server().Missing() || !Server().Problem().empty()) return;
        ConnectPostgres(Server().Address())->Run("ALTER DATABASE postgres RESET ALL");
    }

    std::unique_ptr<RecordStore> store_;
};

// True once a connection waits for a lock at the server.
bool SomeoneWaitsForALock() {
    const auto rows = ConnectPostgres(Server().Address())
                          ->Run(
                              "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = "
                              "'Lock' AND application_name = 'quorvel-loader'");
    return !rows.empty() && rows[0][0] != std::string("0");
}

bool WaitUntil(const std::function<bool()>& done) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < bound) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(PostgresServerTest, ARowHeldByAnotherConnectionEndsInTheLockBoundOrAtCtrlC) {
    auto holder = ConnectPostgres(Server().Address());
    holder->Begin();
    holder->Run("SELECT name FROM series WHERE name = 'board' FOR UPDATE");
    const auto start = std::chrono::steady_clock::now();
    try {
        store_->Reserve("board", "st", "QV", When);
        ADD_FAILURE() << "reserved past a held row";
    } catch (const RecordsError& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::Database);
        EXPECT_NE(std::string(e.what()).find("the database stayed locked by another program for "
                                             "10 s"),
                  std::string::npos)
            << e.what();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // The server times the wait itself, from a little after our clock started (its timer may
    // end a few milliseconds early by ours).
    EXPECT_GE(waited, std::chrono::milliseconds(PostgresLockWaitMs) - std::chrono::seconds(1));
    EXPECT_LT(waited, std::chrono::milliseconds(PostgresLockWaitMs) + std::chrono::seconds(50));

    // Ctrl-C (here a counter that grows) cancels the wait at the server at once.
    std::atomic<int> presses{0};
    store_->SetInterrupt([&presses] { return presses.load(); });
    std::thread press([&] {
        if (WaitUntil(SomeoneWaitsForALock)) ++presses;
    });
    try {
        store_->Reserve("board", "st", "QV", When);
        ADD_FAILURE() << "reserved past a held row";
    } catch (const RecordsError& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::Interrupted) << e.what();
        EXPECT_NE(std::string(e.what()).find("interrupted"), std::string::npos) << e.what();
    }
    press.join();
    EXPECT_EQ(presses.load(), 1) << "the reservation never waited";
    holder->Run("ROLLBACK");
    EXPECT_EQ(store_->Reserve("board", "st", "QV", When), 1);  // nothing was taken meanwhile
}

TEST_F(PostgresServerTest, AServerRestartBetweenTwoStatementsIsRiddenOut) {
    const auto first = store_->Reserve("board", "st", "QV1", When);
    ASSERT_EQ(first, 1);
    ASSERT_TRUE(Server().Restart());
    Upload upload;
    upload.time = When;
    upload.station = "st";
    upload.serial = "QV1";
    upload.status = "finished";
    upload.series = "board";
    upload.number = first;
    store_->ResolveAndAdd(upload, true, "");
    EXPECT_EQ(store_->Reserve("board", "st", "QV2", When), 2);
    EXPECT_EQ(store_->Report("board").written, 1);
    EXPECT_EQ(store_->Uploads(std::nullopt, std::nullopt).size(), 1u);
}

TEST_F(PostgresServerTest, AStricterDefaultIsolationStillHandsOutEveryNumberOnce) {
    for (const std::string level : {"repeatable read", "serializable"}) {
        SCOPED_TRACE(level);
        ConnectPostgres(Server().Address())
            ->Run("ALTER DATABASE postgres SET default_transaction_isolation = '" + level + "'");
        constexpr int Stations = 4;
        constexpr int Each = 15;
        std::vector<std::vector<std::int64_t>> taken(Stations);
        std::vector<std::string> errors(Stations);
        std::vector<std::thread> threads;
        for (int s = 0; s < Stations; ++s) {
            threads.emplace_back([&, s] {
                try {
                    auto store = OpenRecordStore(Server().Address());
                    for (int i = 0; i < Each; ++i) {
                        const auto number = store->Reserve("board", "st", "QV", When);
                        if (number) taken[s].push_back(*number);
                    }
                } catch (const RecordsError& e) {
                    errors[s] = e.what();
                }
            });
        }
        for (auto& thread : threads) thread.join();
        std::set<std::int64_t> all;
        for (int s = 0; s < Stations; ++s) {
            EXPECT_EQ(errors[s], "");
            EXPECT_EQ(taken[s].size(), static_cast<std::size_t>(Each));
            all.insert(taken[s].begin(), taken[s].end());
        }
        EXPECT_EQ(all.size(), static_cast<std::size_t>(Stations * Each));
    }
}

TEST(StoreAddress, ServerAddressesAreToldFromFilePaths) {
    EXPECT_TRUE(IsServerAddress("postgresql://line@db.example/quorvel"));
    EXPECT_TRUE(IsServerAddress("postgres://db/quorvel"));
    EXPECT_TRUE(IsServerAddress("host=/run/postgresql dbname=quorvel"));
    EXPECT_TRUE(IsServerAddress(" dbname = quorvel"));
    EXPECT_FALSE(IsServerAddress("line.db"));
    EXPECT_FALSE(IsServerAddress("./a=b.db"));
    EXPECT_FALSE(IsServerAddress("/var/lib/line=1.db"));
}

}  // namespace
}  // namespace quorvel::records
