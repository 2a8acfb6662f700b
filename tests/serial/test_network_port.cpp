// quorvel-loader with --port rfc2217://127.0.0.1:PORT through Debian's ser2net, in front of the
// pseudo-terminal chip (its interposer preloaded into ser2net): the upload, the line orders the
// local serial ports share, and the failures a network adds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "pty_chip.h"
#include "ser2net_server.h"
#include "serial_sequences.h"
#include "ui/messages.h"

namespace quorvel::test {
namespace {

constexpr const char* Finished = "Upload finished successful.";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

template <class Match>
std::size_t Count(const std::vector<ChipEvent>& events, Match match) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), match));
}

std::size_t ProgrammedBlocks(const std::vector<ChipEvent>& events) {
    return Count(events, [](const ChipEvent& e) {
        return e.name == "block" && e.Field("result") == "programmed";
    });
}

ProcessResult Upload(const std::string& url, std::vector<std::string> options = {}) {
    std::vector<std::string> arguments = {"upload", Blink, "--port", url, "--quiet"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return RunLoader(arguments);
}

TEST(NetworkPort, UploadThroughSer2netLeavesTheImageInFlash) {
    PtyChip chip(sim::AdapterConfig{});
    Ser2net server(chip.PortPath(), chip.Environment());
    ASSERT_TRUE(server.Listening()) << server.Output();
    const auto result = Upload(server.Url());
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err << server.Output();
    EXPECT_TRUE(Contains(result.out, Finished)) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(FlashHoldsImage(chip.Flash().data(), chip.Flash().size()));
    EXPECT_EQ(ProgrammedBlocks(chip.Log()), 509u);
}

TEST(NetworkPort, SilentChipEndsWithTheNoAnswerText) {
    sim::AdapterConfig config;
    config.silent = true;
    PtyChip chip(config);
    Ser2net server(chip.PortPath(), chip.Environment());
    ASSERT_TRUE(server.Listening()) << server.Output();
    const auto result = Upload(server.Url(), {"--tick-ms", "1"});
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, NoAnswerText)) << result.out;
    EXPECT_FALSE(Contains(result.out, Finished));
}

// ser2net gone in the middle of the blocks: its connection is closed, so the upload ends at once
// saying that the server went away, never in success. With the real tick, waiting out the
// block's resends took about two minutes.
TEST(NetworkPort, ServerKilledDuringTheBlocksEndsAtOnceSayingTheServerWentAway) {
    PtyChip chip(sim::AdapterConfig{});
    Ser2net server(chip.PortPath(), chip.Environment());
    ASSERT_TRUE(server.Listening()) << server.Output();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> blocksAtKill{0};
    std::atomic<std::chrono::steady_clock::time_point> killedAt{};
    std::thread killer([&] {
        while (!done && ProgrammedBlocks(chip.Log()) < 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        blocksAtKill = ProgrammedBlocks(chip.Log());
        server.Kill();
        killedAt = std::chrono::steady_clock::now();
    });
    const auto result = Upload(server.Url(), {"--json"});
    const auto ended = std::chrono::steady_clock::now();
    done = true;
    killer.join();
    EXPECT_GE(blocksAtKill.load(), 100u);
    EXPECT_LT(ProgrammedBlocks(chip.Log()), 509u);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_TRUE(Contains(
        result.err, std::string("quorvel-loader: ") + ServerGoneText + " (" + server.Url() + ": "))
        << result.err;
    EXPECT_TRUE(Contains(result.out, R"("event":"result","status":"failed")")) << result.out;
    EXPECT_FALSE(Contains(result.out + result.err, NoAnswerText)) << result.out;
    EXPECT_FALSE(Contains(result.out + result.err, Finished));
    EXPECT_FALSE(Contains(result.out, R"("event":"resend")")) << result.out;
    // No window to wait out: the closed connection is the end (generous: the machine is shared).
    const std::chrono::duration<double> afterKill = ended - killedAt.load();
    std::printf("the upload ended %.2f s after the server was killed\n", afterKill.count());
    EXPECT_LT(afterKill.count(), 15.0);
}

// A loopback TCP service that is no RFC 2217 server: it answers whatever comes with a banner.
class NonsenseServer {
  public:
    // `closeAtOnce`: closes each connection as soon as it accepted it, saying nothing.
    explicit NonsenseServer(bool closeAtOnce = false) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, closeAtOnce] {
            while (!stop_) {
                pollfd entry{listener_, POLLIN, 0};
                if (::poll(&entry, 1, 10) <= 0) continue;
                const int client = ::accept(listener_, nullptr, nullptr);
                if (closeAtOnce) {
                    ::close(client);
                    continue;
                }
                char buffer[64];
                pollfd in{client, POLLIN, 0};
                if (::poll(&in, 1, 2000) > 0 && ::recv(client, buffer, sizeof buffer, 0) > 0) {
                    const char banner[] = "SSH-2.0-nonsense\r\n";
                    ::send(client, banner, sizeof banner - 1, MSG_NOSIGNAL);
                }
                ::poll(&in, 1, 2000);
                ::close(client);
            }
        });
    }
    ~NonsenseServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(NetworkPort, FailuresToOpenAreClearAndBounded) {
    NonsenseServer nonsense;
    NonsenseServer closing(true);
    struct Case {
        const char* name;
        std::string url;
        int exitCode;
        std::vector<std::string> says;
    };
    const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const Case cases[] = {
        {"connection refused", refused, 3, {CantOpenAdapterText, "Connection refused"}},
        {"plain TCP service",
         nonsense.Url(),
         3,
         {CantOpenAdapterText, "does not speak RFC 2217", "plain TCP service"}},
        {"name not resolved",
         "rfc2217://no-such-host.invalid:4001",
         3,
         {CantOpenAdapterText, "does not resolve"}},
        {"server closes at once",
         closing.Url(),
         3,
         {CantOpenAdapterText, "closed the connection before the port was ready"}},
        {"malformed address", "rfc2217://127.0.0.1", 2, {"rfc2217://HOST:PORT"}},
        {"IPv6 address without brackets",
         "rfc2217://::1:4001",
         2,
         {"goes in brackets (rfc2217://[::1]:4001)"}},
        {"another scheme", "telnet://127.0.0.1:4001", 2, {"rfc2217://127.0.0.1:4001"}},
        {"mistyped scheme", "rfc2117://127.0.0.1:4001", 2, {"rfc2217://127.0.0.1:4001"}},
        {"no scheme", "127.0.0.1:4001", 2, {"needs its scheme", "rfc2217://127.0.0.1:4001"}},
    };
    for (const Case& c : cases) {
        for (const char* command : {"upload", "list"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            std::vector<std::string> arguments = {command, "--port", c.url};
            if (std::string(command) == "upload") arguments = {command, Blink, "--port", c.url};
            const auto start = std::chrono::steady_clock::now();
            const auto result = RunLoader(arguments);
            const auto seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
            // list names the port without opening it: only a malformed address fails there.
            if (std::string(command) == "list" && c.exitCode != 2) {
                EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
                EXPECT_TRUE(Contains(result.out, c.url)) << result.out;
                continue;
            }
            EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
            for (const std::string& part : c.says)
                EXPECT_TRUE(Contains(result.err, part)) << result.err;
            EXPECT_FALSE(Contains(result.err, "adapter is gone")) << result.err;
            EXPECT_FALSE(Contains(result.err, "No such file")) << result.err;
            EXPECT_LT(seconds.count(), 30.0);
        }
    }
}

// A connection that fails sends nothing: the unit's number is given back, not void, and the next
// upload gets it.
TEST(NetworkPort, AFailedConnectionGivesTheUnitNumberBack) {
    ScratchFolder folder;
    const std::string db = folder.Path("line.db");
    ASSERT_EQ(RunLoader({"series", "create", "board", "--db", db, "--at", "0x1000", "--format",
                         "le32", "--first", "7"})
                  .exitCode,
              0);
    const auto show = [&db] {
        const auto shown = RunLoader({"series", "show", "board", "--db", db, "--json"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        return nlohmann::json::parse(shown.out, nullptr, false);
    };
    const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const auto failed = Upload(refused, {"--db", db, "--series", "board"});
    EXPECT_EQ(failed.exitCode, 3) << failed.out << failed.err;
    EXPECT_TRUE(Contains(failed.err, "Connection refused")) << failed.err;
    auto series = show();
    EXPECT_EQ(series.value("next", 0), 7) << series;
    EXPECT_EQ(series.value("void", -1), 0) << series;
    EXPECT_TRUE(series["unresolved"].empty()) << series;
    // The same under --all: the child that cannot connect reports it, and the run gives its
    // number back.
    const auto all = RunLoader(
        {"upload", Blink, "--all", "--quiet", "--port", refused, "--db", db, "--series", "board"});
    EXPECT_EQ(all.exitCode, 1) << all.out << all.err;
    EXPECT_TRUE(Contains(all.out + all.err, "Connection refused")) << all.out << all.err;
    series = show();
    EXPECT_EQ(series.value("next", 0), 7) << series;
    EXPECT_EQ(series.value("void", -1), 0) << series;
    EXPECT_TRUE(series["unresolved"].empty()) << series;

    PtyChip chip(sim::AdapterConfig{});
    Ser2net server(chip.PortPath(), chip.Environment());
    ASSERT_TRUE(server.Listening()) << server.Output();
    const auto done = Upload(server.Url(), {"--db", db, "--series", "board"});
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
    EXPECT_TRUE(Contains(done.out, "unit number 7")) << done.out;
    series = show();
    EXPECT_EQ(series.value("next", 0), 8) << series;
    EXPECT_EQ(series.value("written", 0), 1) << series;
    EXPECT_EQ(series.value("void", -1), 0) << series;
}

// A name whose lookup takes long (a name server that does not answer): the upload gives up at the
// open's 5 s bound, and Ctrl-C during the lookup ends it at once as an interruption.
TEST(NetworkPort, ANameLookupIsBoundedAndCtrlCEndsIt) {
    ScratchFolder folder;
    const std::string mark = folder.Path("lookup");
    const std::string environment = std::string("LD_PRELOAD=") + QUORVEL_SLOW_RESOLVER +
                                    " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}"
                                    "verify_asan_link_order=0 QUORVEL_SLOW_LOOKUP_MARK=" +
                                    mark;
    const std::string url = "rfc2217://rig.slow.test:4001";
    auto start = std::chrono::steady_clock::now();
    const auto bounded = RunLoader({"upload", Blink, "--port", url}, environment);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(bounded.exitCode, 3) << bounded.out << bounded.err;
    EXPECT_TRUE(Contains(bounded.err, "the name rig.slow.test did not resolve within 5 s"))
        << bounded.err;
    EXPECT_GE(seconds.count(), 4.9);
    EXPECT_LT(seconds.count(), 15.0);

    std::filesystem::remove(mark);
    RunningLoader loader({"upload", Blink, "--port", url}, environment);
    ASSERT_TRUE(WaitUntil([&] { return FileExists(mark); }, std::chrono::seconds(20)));
    start = std::chrono::steady_clock::now();
    loader.Signal(SIGINT);
    const auto interrupted = loader.Finish();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(interrupted.exitCode, 130) << interrupted.out << interrupted.err;
    EXPECT_TRUE(Contains(interrupted.err, "interrupted")) << interrupted.err;
    EXPECT_LT(seconds.count(), 4.0);
}

// upload --all over ports named one by one: four behind ser2net, one local, one where nobody
// listens. Each named port is one child; the one that cannot be opened fails with its reason and
// the others finish, with the same JSON and production record as --all over adapters.
TEST(NetworkPort, AllOverNamedPortsUploadsToEachAtOnce) {
    std::vector<std::unique_ptr<PtyChip>> chips;
    std::vector<std::unique_ptr<Ser2net>> servers;
    std::vector<std::string> arguments = {"upload", Blink, "--all", "--json", "--log", ""};
    for (int i = 0; i < 4; ++i) {
        chips.push_back(std::make_unique<PtyChip>(sim::AdapterConfig{}));
        servers.push_back(
            std::make_unique<Ser2net>(chips.back()->PortPath(), chips.back()->Environment()));
        ASSERT_TRUE(servers.back()->Listening()) << servers.back()->Output();
        arguments.insert(arguments.end(), {"--port", servers.back()->Url()});
    }
    PtyChip local(sim::AdapterConfig{});
    const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    arguments.insert(arguments.end(), {"--port", local.PortPath(), "--port", refused});
    char folder[] = "/tmp/quorvel-network-all-XXXXXX";
    const std::string log = std::string(::mkdtemp(folder)) + "/record.jsonl";
    arguments[5] = log;

    const auto result = RunLoader(arguments, local.Environment());
    EXPECT_NE(result.exitCode, 0) << result.out << result.err;
    for (const auto& chip : chips) {
        EXPECT_TRUE(FlashHoldsImage(chip->Flash().data(), chip->Flash().size()));
    }
    EXPECT_TRUE(FlashHoldsImage(local.Flash().data(), local.Flash().size()));

    // One result per port, with the port named; the refused one failed with its reason.
    std::vector<nlohmann::json> results;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_discarded() && event.value("event", "") == "result") results.push_back(event);
    }
    ASSERT_EQ(results.size(), 6u) << result.out;
    // The closing table names the ports.
    EXPECT_TRUE(Contains(result.err, "\nport ")) << result.err;
    for (const auto& event : results) {
        const std::string port = event.value("port", "");
        if (port == refused) {
            EXPECT_EQ(event.value("status", ""), "failed") << event;
            EXPECT_TRUE(Contains(event.value("message", ""), "Connection refused")) << event;
        } else {
            EXPECT_EQ(event.value("status", ""), "finished") << event;
        }
    }
    std::ifstream record(log);
    std::size_t entries = 0;
    for (std::string line; std::getline(record, line);) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(entry.is_discarded()) << line;
        EXPECT_FALSE(entry.value("port", "").empty()) << line;
        ++entries;
    }
    EXPECT_EQ(entries, 6u);
    std::filesystem::remove_all(std::filesystem::path(log).parent_path());
}

// A network port reports no serial number: the records name the port's address in its place, in
// the database and in the --log line, for one upload and for --all.
TEST(NetworkPort, RecordsNameThePortsAddressInPlaceOfTheSerialNumber) {
    PtyChip first(sim::AdapterConfig{});
    Ser2net firstServer(first.PortPath(), first.Environment());
    ASSERT_TRUE(firstServer.Listening()) << firstServer.Output();
    PtyChip second(sim::AdapterConfig{});
    Ser2net secondServer(second.PortPath(), second.Environment());
    ASSERT_TRUE(secondServer.Listening()) << secondServer.Output();
    ScratchFolder folder;
    const std::string db = folder.Path("line.db");
    const std::string log = folder.Path("record.jsonl");
    const auto created = RunLoader({"series", "create", "board", "--db", db, "--at", "0x1000",
                                    "--format", "le32", "--first", "1"});
    if (created.exitCode == 4 && Contains(created.err, "not in this build"))
        GTEST_SKIP() << "no database in this build";
    ASSERT_EQ(created.exitCode, 0) << created.err;

    const auto one = Upload(firstServer.Url(), {"--db", db, "--series", "board", "--log", log});
    ASSERT_EQ(one.exitCode, 0) << one.out << one.err;
    const auto all =
        RunLoader({"upload", Blink, "--all", "--quiet", "--port", firstServer.Url(), "--port",
                   secondServer.Url(), "--db", db, "--series", "board", "--log", log});
    ASSERT_EQ(all.exitCode, 0) << all.out << all.err;

    const auto records = RunLoader({"records", "--db", db, "--json"});
    ASSERT_EQ(records.exitCode, 0) << records.err;
    std::vector<std::string> serials;
    std::istringstream rows(records.out);
    for (std::string row; std::getline(rows, row);) {
        const auto upload = nlohmann::json::parse(row, nullptr, false);
        ASSERT_FALSE(upload.is_discarded()) << row;
        EXPECT_EQ(upload.value("serial", ""), upload.value("port", "")) << row;
        serials.push_back(upload.value("serial", ""));
    }
    ASSERT_EQ(serials.size(), 3u) << records.out;
    EXPECT_EQ(serials[0], firstServer.Url());
    std::sort(serials.begin() + 1, serials.end());
    std::vector<std::string> ports = {firstServer.Url(), secondServer.Url()};
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(std::vector<std::string>(serials.begin() + 1, serials.end()), ports);
    std::ifstream record(log);
    std::size_t entries = 0;
    for (std::string line; std::getline(record, line); ++entries) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(Contains(entry.value("serial", ""), "rfc2217://127.0.0.1:")) << line;
    }
    EXPECT_EQ(entries, 3u);
    // Each number was reserved for the port, written, and none is left unresolved.
    const auto shown = RunLoader({"series", "show", "board", "--db", db, "--json"});
    const auto report = nlohmann::json::parse(shown.out, nullptr, false);
    EXPECT_EQ(report.value("written", 0), 3) << shown.out;
}

// A program of ours started with its output in a file, ended by the test.
class Started {
  public:
    Started(const std::string& command, const std::string& output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", "-c", ("exec " + command + " >" + output + " 2>&1").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Started() {
        if (pid_ > 0) Stop(SIGKILL);
    }
    // Sends `signal` and waits for the end; the exit status, or -1 when a signal ended it.
    int Stop(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The walk docs/network-ports.md gives a new user: quorvel-sim-pty, ser2net started with the line
// it prints, and an upload through it to the simulated adapter.
TEST(NetworkPort, SimulatedAdapterProgramServedBySer2netTakesAnUpload) {
    ScratchFolder folder;
    const std::uint16_t port = FreeLoopbackPort();
    const std::string simOutput = folder.Path("sim.txt");
    Started sim(std::string(QUORVEL_SIM_PTY) + " --tcp-port " + std::to_string(port), simOutput);
    std::string command;
    ASSERT_TRUE(WaitUntil([&] {
        const std::string text = ReadText(simOutput);
        const auto at = text.find("env LD_PRELOAD=");
        const auto end = text.find('\n', at);
        if (at == std::string::npos || end == std::string::npos) return false;
        command = text.substr(at, end - at);
        return true;
    })) << ReadText(simOutput);
    const std::string text = ReadText(simOutput);
    EXPECT_TRUE(Contains(text, "accepter: telnet(rfc2217),tcp,127.0.0.1," + std::to_string(port)))
        << text;
    EXPECT_TRUE(Contains(text, "--port rfc2217://127.0.0.1:" + std::to_string(port))) << text;
    // As printed; the sanitizers' runtime in a test build is loaded behind ser2net's own start.
    Started ser2net(
        "env ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 " + command,
        folder.Path("ser2net.txt"));
    ASSERT_TRUE(WaitUntil([&] { return LoopbackListens(port); }, std::chrono::seconds(20)))
        << ReadText(folder.Path("ser2net.txt"));
    const auto result = Upload("rfc2217://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, Finished)) << result.out;
    // The program reports the blocks once the adapter restarts (ser2net's lines after the close).
    EXPECT_TRUE(
        WaitUntil([&] { return Contains(ReadText(simOutput), "509 blocks programmed in all"); },
                  std::chrono::seconds(30)))
        << ReadText(simOutput);
    ser2net.Stop(SIGTERM);
    EXPECT_EQ(sim.Stop(SIGINT), 0) << ReadText(simOutput);
}

class NetworkSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(NetworkSequence, LinesMoveInTheLocalPortsOrder) {
    const SequenceCase& c = GetParam();
    sim::AdapterConfig config;
    config.inverted = c.invert;
    if (c.restoreBoot) config.flash = sim::FlashStart::Application;
    PtyChip chip(config);
    Ser2net server(chip.PortPath(), chip.Environment());
    ASSERT_TRUE(server.Listening()) << server.Output();
    std::vector<std::string> options;
    if (c.invert) options.push_back("--invert");
    if (c.restoreBoot) options.push_back("--restore-boot");
    const auto result = Upload(server.Url(), options);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(FlashHoldsImage(chip.Flash().data(), chip.Flash().size()));
    // The same requests as through a local port: the first open's clearing (DTR, then RTS),
    // OpenAdapter's, then the sequence's, each line its own acknowledged SET-CONTROL.
    std::vector<LineStep> expected = {{0, 1}, {0, 0}, {0, 0}, {0, 0}};
    const auto sequence = StepsToTheEnd(c);
    expected.insert(expected.end(), sequence.begin(), sequence.end());
    const std::vector<LineStep> seen = RequestedSteps(chip.Log());
    ASSERT_GE(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(seen[i].dtr, expected[i].dtr) << "step " << i;
        EXPECT_EQ(seen[i].rts, expected[i].rts) << "step " << i;
        EXPECT_EQ(seen[i].restore, expected[i].restore) << "step " << i;
    }
    // After the loader closed the connection ser2net raises both lines of its own (its default
    // for a port nobody uses); nothing else follows.
    for (std::size_t i = expected.size(); i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].dtr + seen[i].rts, 2) << "step " << i;
    }
    EXPECT_LE(seen.size(), expected.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(InvertAndRestoreBoot, NetworkSequence, ::testing::ValuesIn(SequenceCases),
                         [](const auto& info) { return SequenceName(info.param); });

}  // namespace
}  // namespace quorvel::test
