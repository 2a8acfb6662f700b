// Signed firmware feeds end to end: keygen and sign (and Debian's minisign on the same files),
// releases, and upload --feed to the simulated adapter: the flash holds the release's image, and
// every spoiled feed is refused before the adapter is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "line_test_support.h"
#include "platform/child_process.h"

namespace quorvel::test {
namespace {

// The example test key's documented password (examples/feed/README.md).
constexpr const char* TestPassword = "example-test-key-never-for-real-firmware";
// The feeds these tests write expire here, or long ago.
constexpr const char* Future = "2099-01-01T00:00:00Z";
constexpr const char* Past = "2021-06-01T00:00:00Z";
// Exit status of a feed that failed a check.
constexpr int FeedRefused = 5;

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `command` through the shell with standard input from `input` ("" for /dev/null).
ProcessResult RunShell(const std::string& command, const std::string& input,
                       const ScratchFolder& streams) {
    const std::string line = command + " >" + Quote(streams.Path("out")) + " 2>" +
                             Quote(streams.Path("err")) + " <" +
                             Quote(input.empty() ? "/dev/null" : input);
    const int status = std::system(line.c_str());
    ProcessResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadText(streams.Path("out"));
    result.err = ReadText(streams.Path("err"));
    return result;
}

// quorvel-loader with `arguments`, its standard input from the file `input`.
ProcessResult RunLoaderWithInput(const std::vector<std::string>& arguments,
                                 const std::string& input, const std::string& environment = "") {
    std::string command = environment.empty() ? "" : environment + " ";
    command += Quote(QUORVEL_LOADER_PATH);
    for (const std::string& argument : arguments) command += " " + Quote(argument);
    const ScratchFolder streams;
    return RunShell(command, input, streams);
}

// A feed folder: the example's firmware and test key, a feed.json the test writes, the
// installation's settings folder, and the simulated adapter's log and flash.
class FeedRun {
  public:
    FeedRun() {
        std::filesystem::create_directories(Feed());
        for (const char* name : {"blink-1.0.hex", "blink-1.1.hex", "test-key.key", "test-key.pub",
                                 "feed.json", "feed.json.minisig"}) {
            std::filesystem::copy_file(ExampleFeed(name), Feed(name));
        }
        folder_.Write("password", std::string(TestPassword) + "\n");
    }

    static std::string ExampleFeed(const std::string& name) {
        return std::string(QUORVEL_SOURCE_DIR) + "/examples/feed/" + name;
    }
    std::string Feed(const std::string& name = "") const {
        return folder_.Path("feed") + (name.empty() ? "" : "/" + name);
    }
    std::string Path(const std::string& name) const { return folder_.Path(name); }

    // The environment of every run: this test's settings folder and simulated adapter.
    std::string Environment() const {
        const std::string config =
            "log = " + Path("events.log") +
            "\nadapter = QV000001 | Quorvel USB adapter\nflash_out = " + Path("flash.bin") + "\n" +
            PatientBootloader;
        return "XDG_CONFIG_HOME=" + Quote(Path("config")) +
               " XDG_CACHE_HOME=" + Quote(Path("cache")) +
               " QUORVEL_FEED_CONFIG=" + Quote(Path("maker-feed.json")) +
               " no_proxy=127.0.0.1 NO_PROXY=127.0.0.1 https_proxy= HTTPS_PROXY=" +
               " QUORVEL_SIM_CONFIG=" + Quote(folder_.Write("sim.conf", config));
    }

    // Writes feed.json: `sequence`, `expires`, each (version, channel) a release of the
    // firmware blink-VERSION.hex with its size and SHA-256 as the system's sha256sum gives it.
    void WriteFeed(std::uint64_t sequence, const std::string& expires,
                   const std::vector<std::pair<std::string, std::string>>& releases,
                   const std::function<void(nlohmann::ordered_json&)>& edit = {}) const {
        nlohmann::ordered_json feed = {{"format_version", 1},
                                       {"product", "Quorvel blink example"},
                                       {"sequence", sequence},
                                       {"expires", expires},
                                       {"releases", nlohmann::ordered_json::array()}};
        for (const auto& [version, channel] : releases) {
            const std::string firmware = "blink-" + version + ".hex";
            feed["releases"].push_back({{"name", "Blink"},
                                        {"version", version},
                                        {"date", "2026-12-18"},
                                        {"channel", channel},
                                        {"firmware", firmware},
                                        {"sha256", Sha256Sum(Feed(firmware))},
                                        {"size", std::filesystem::file_size(Feed(firmware))},
                                        {"notes", "Release " + version + "."}});
        }
        if (edit) edit(feed);
        std::ofstream(Feed("feed.json"), std::ios::binary) << feed.dump(2) << "\n";
    }

    // Signs feed.json with `key` (the example test key unless named) through `sign`.
    void Sign(const std::string& key = "") const {
        const ProcessResult signed_ = RunLoaderWithInput(
            {"sign", Feed("feed.json"), "--key", key.empty() ? Feed("test-key.key") : key},
            Path("password"));
        ASSERT_EQ(signed_.exitCode, 0) << signed_;
    }

    // Where the runs read the feed: its folder here, or a URL (with more options, a CA file).
    void ReadFrom(const std::string& location, const std::vector<std::string>& more = {}) {
        location_ = location;
        locationOptions_ = more;
    }

    ProcessResult Releases(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> arguments = {"releases", "--feed", Location(), "--key",
                                              Feed("test-key.pub")};
        arguments.insert(arguments.end(), locationOptions_.begin(), locationOptions_.end());
        arguments.insert(arguments.end(), more.begin(), more.end());
        return RunLoader(arguments, Environment());
    }

    ProcessResult Upload(const std::string& release,
                         const std::vector<std::string>& more = {}) const {
        std::vector<std::string> arguments = {
            "upload",    "--feed", Location(),  "--key", Feed("test-key.pub"),
            "--release", release,  "--simulate"};
        arguments.insert(arguments.end(), locationOptions_.begin(), locationOptions_.end());
        arguments.insert(arguments.end(), more.begin(), more.end());
        return RunLoader(arguments, Environment());
    }

    std::vector<std::uint8_t> Flash() const { return ReadBytes(Path("flash.bin")); }

    // The adapter was opened or written: any FT_Open or FT_Write in the simulator's log.
    bool AdapterTouched() const {
        const std::string log = ReadText(Path("events.log"));
        return log.find("FT_Open") != std::string::npos ||
               log.find("FT_Write") != std::string::npos;
    }

  private:
    std::string Location() const { return location_.empty() ? Feed() : location_; }

    ScratchFolder folder_;
    std::string location_;
    std::vector<std::string> locationOptions_;
};

// The image an upload of `hex` leaves in flash 0x0000..0x7F3F, from the image command.
std::vector<std::uint8_t> ImageOf(const std::string& hex) {
    ScratchFolder folder;
    const ProcessResult made = RunLoader({"image", hex, "--output", folder.Path("image.bin")});
    EXPECT_EQ(made.exitCode, 0) << made;
    return ReadBytes(folder.Path("image.bin"));
}

bool FlashHolds(const std::vector<std::uint8_t>& flash, const std::vector<std::uint8_t>& image) {
    return image.size() == UploadBytes && flash.size() >= UploadBytes &&
           std::equal(image.begin(), image.end(), flash.begin());
}

TEST(CliFeed, TheExampleFeedUploadsTheNewestReleaseOfEachChannel) {
    const FeedRun run;
    const ProcessResult stable = run.Upload("latest");
    ASSERT_EQ(stable.exitCode, 0) << stable.out << stable.err;
    EXPECT_NE(stable.out.find("release Blink 1.0 (stable"), std::string::npos) << stable.out;
    EXPECT_NE(stable.out.find("Upload finished successful."), std::string::npos);
    EXPECT_TRUE(FlashHolds(run.Flash(), ImageOf(FeedRun::ExampleFeed("blink-1.0.hex"))));

    const ProcessResult beta = run.Upload("latest", {"--channel", "beta"});
    ASSERT_EQ(beta.exitCode, 0) << beta.out << beta.err;
    EXPECT_NE(beta.out.find("release Blink 1.1 (beta"), std::string::npos) << beta.out;
    EXPECT_TRUE(FlashHolds(run.Flash(), ImageOf(FeedRun::ExampleFeed("blink-1.1.hex"))));

    // A beta release named on the stable channel is refused, and says how to take it.
    const ProcessResult refused = run.Upload("1.1");
    EXPECT_EQ(refused.exitCode, FeedRefused);
    EXPECT_NE(refused.err.find("--channel beta"), std::string::npos) << refused.err;
}

TEST(CliFeed, APinnedVersionKeepsBeingWrittenWhenANewerOneAppears) {
    const FeedRun run;
    const auto first = ImageOf(FeedRun::ExampleFeed("blink-1.0.hex"));
    const auto newer = ImageOf(FeedRun::ExampleFeed("blink-1.1.hex"));
    run.WriteFeed(3, Future, {{"1.0", "stable"}});
    run.Sign();
    ASSERT_EQ(run.Upload("1.0").exitCode, 0);
    EXPECT_TRUE(FlashHolds(run.Flash(), first));

    run.WriteFeed(4, Future, {{"1.0", "stable"}, {"1.1", "stable"}});
    run.Sign();
    const ProcessResult pinned = run.Upload("1.0");
    ASSERT_EQ(pinned.exitCode, 0) << pinned;
    EXPECT_TRUE(FlashHolds(run.Flash(), first));
    const ProcessResult latest = run.Upload("latest");
    ASSERT_EQ(latest.exitCode, 0) << latest;
    EXPECT_TRUE(FlashHolds(run.Flash(), newer));
}

// One spoiled feed: how the test spoils the signed feed, and the check that must refuse it.
struct Spoiled {
    const char* name;
    std::function<void(const FeedRun&)> spoil;
    const char* check;
};

// Every way a feed is spoiled that the checks must catch, whatever carries the feed.
std::vector<Spoiled> SpoiledCases() {
    auto writeFile = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    return {
        {"empty signature",
         [writeFile](const FeedRun& r) { writeFile(r.Feed("feed.json.minisig"), ""); },
         "signature"},
        {"truncated signature",
         [writeFile](const FeedRun& r) {
             const std::string text = ReadText(r.Feed("feed.json.minisig"));
             writeFile(r.Feed("feed.json.minisig"), text.substr(0, text.size() / 2));
         },
         "signature"},
        {"no signature file",
         [](const FeedRun& r) { std::filesystem::remove(r.Feed("feed.json.minisig")); },
         "signature"},
        {"another key's signature",
         [](const FeedRun& r) {
             const ProcessResult made =
                 RunLoaderWithInput({"keygen", r.Path("other"), "--test-kdf"}, r.Path("twice"));
             ASSERT_EQ(made.exitCode, 0) << made;
             r.Sign(r.Path("other.key"));
         },
         "signature"},
        {"one changed byte in the feed",
         [writeFile](const FeedRun& r) {
             std::string text = ReadText(r.Feed("feed.json"));
             text[text.find("\"sequence\": 2") + 12] = '9';
             writeFile(r.Feed("feed.json"), text);
         },
         "signature"},
        {"expired feed",
         [](const FeedRun& r) {
             r.WriteFeed(7, Past, {{"1.0", "stable"}});
             r.Sign();
         },
         "expiry"},
        {"replayed older feed",
         [](const FeedRun& r) {
             // This installation took sequence 2 from the example feed before.
             ASSERT_EQ(r.Releases().exitCode, 0);
             r.WriteFeed(1, Future, {{"1.0", "stable"}});
             r.Sign();
         },
         "sequence"},
        {"firmware swapped on the server",
         [](const FeedRun& r) {
             std::filesystem::copy_file(r.Feed("blink-1.1.hex"), r.Feed("blink-1.0.hex"),
                                        std::filesystem::copy_options::overwrite_existing);
         },
         "firmware"},
        {"firmware one byte longer",
         [writeFile](const FeedRun& r) {
             writeFile(r.Feed("blink-1.0.hex"), ReadText(r.Feed("blink-1.0.hex")) + "\n");
         },
         "firmware"},
        {"feed larger than 1 MiB",
         [](const FeedRun& r) {
             r.WriteFeed(8, Future, {{"1.0", "stable"}}, [](nlohmann::ordered_json& feed) {
                 feed["padding"] = std::string(std::size_t{1} << 20, ' ');
             });
             r.Sign();
         },
         "size"},
    };
}

// Spoils a fresh feed folder each way and uploads from it (through `serve`, which may point the
// run at a server for the folder): each is refused by its check before the adapter is touched.
void ExpectEachSpoiledFeedRefused(const std::function<void(FeedRun&)>& serve) {
    for (const Spoiled& spoiled : SpoiledCases()) {
        SCOPED_TRACE(spoiled.name);
        FeedRun run;
        const std::string twice = std::string(TestPassword) + "\n" + TestPassword + "\n";
        std::ofstream(run.Path("twice")) << twice;
        spoiled.spoil(run);
        serve(run);
        const ProcessResult result = run.Upload("1.0");
        EXPECT_EQ(result.exitCode, FeedRefused) << result.out << result.err;
        EXPECT_NE(result.err.find(std::string("feed refused, nothing sent: ") + spoiled.check +
                                  " check failed: "),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.out.find("Upload finished"), std::string::npos) << result.out;
        EXPECT_FALSE(run.AdapterTouched());
        EXPECT_FALSE(FileExists(run.Path("flash.bin")) &&
                     FlashHolds(run.Flash(), ImageOf(FeedRun::ExampleFeed("blink-1.0.hex"))));
    }
}

TEST(CliFeed, EachSpoiledFeedIsRefusedBeforeTheAdapterIsTouched) {
    ExpectEachSpoiledFeedRefused([](FeedRun&) {});
}

TEST(CliFeed, KeysAndSignaturesAreMinisignsBothWays) {
    const FeedRun run;
    const std::string twice = std::string(TestPassword) + "\n" + TestPassword + "\n";
    const std::string input = run.Path("twice");
    std::ofstream(input) << twice;
    const std::string name = run.Path("maker");
    const ProcessResult made = RunLoaderWithInput({"keygen", name, "--test-kdf"}, input);
    ASSERT_EQ(made.exitCode, 0) << made;
    struct stat info {};
    ASSERT_EQ(stat((name + ".key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadText(name + ".key").find(TestPassword), std::string::npos);
    EXPECT_EQ(made.out.find(TestPassword), std::string::npos);
    // A key is never overwritten.
    const ProcessResult again = RunLoaderWithInput({"keygen", name, "--test-kdf"}, input);
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;

    // Ours signed, minisign checks.
    const ScratchFolder streams;
    const std::string file = run.Path("notes.txt");
    std::ofstream(file) << "release notes\n";
    ASSERT_EQ(
        RunLoaderWithInput({"sign", file, "--key", name + ".key"}, run.Path("password")).exitCode,
        0);
    const ProcessResult checked =
        RunShell("minisign -V -p " + Quote(name + ".pub") + " -m " + Quote(file), "", streams);
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    // Prehashed by default ("ED": base64 "RU..."); --legacy signs the bytes themselves ("Ed":
    // "RW..."), and minisign checks that too.
    const auto algorithmLine = [&] {
        std::istringstream lines(ReadText(file + ".minisig"));
        std::string line;
        std::getline(lines, line);
        std::getline(lines, line);
        return line.substr(0, 2);
    };
    EXPECT_EQ(algorithmLine(), "RU");
    ASSERT_EQ(
        RunLoaderWithInput({"sign", file, "--key", name + ".key", "--legacy"}, run.Path("password"))
            .exitCode,
        0);
    EXPECT_EQ(algorithmLine(), "RW");
    const ProcessResult checkedLegacy =
        RunShell("minisign -V -p " + Quote(name + ".pub") + " -m " + Quote(file), "", streams);
    EXPECT_EQ(checkedLegacy.exitCode, 0) << checkedLegacy.out << checkedLegacy.err;

    // minisign signs the feed with the example key, the program takes it.
    const ProcessResult signedByMinisign =
        RunShell("minisign -S -s " + Quote(run.Feed("test-key.key")) + " -m " +
                     Quote(run.Feed("feed.json")) + " -t 'signed by minisign'",
                 run.Path("password"), streams);
    ASSERT_EQ(signedByMinisign.exitCode, 0) << signedByMinisign;
    const ProcessResult listed = run.Releases({"--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed;
    EXPECT_NE(listed.out.find("\"version\":\"1.0\""), std::string::npos) << listed.out;

    // A wrong password signs nothing; two different passwords make no key.
    std::ofstream(run.Path("wrong")) << "not the password\nnot the password\n";
    const ProcessResult wrong =
        RunLoaderWithInput({"sign", file, "--key", name + ".key"}, run.Path("wrong"));
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.err.find("wrong password"), std::string::npos) << wrong.err;
    std::ofstream(run.Path("differ")) << "one password\nanother one\n";
    const ProcessResult differ =
        RunLoaderWithInput({"keygen", run.Path("second"), "--test-kdf"}, run.Path("differ"));
    EXPECT_EQ(differ.exitCode, 2);
    EXPECT_FALSE(FileExists(run.Path("second.key")));
    EXPECT_FALSE(FileExists(run.Path("second.pub")));
}

TEST(CliFeed, ReleasesListsTheChannelAndMarksTheNewest) {
    const FeedRun run;
    const ProcessResult stable = run.Releases();
    ASSERT_EQ(stable.exitCode, 0) << stable;
    EXPECT_NE(stable.out.find("1.0\tstable\t2026-12-01\tBlink\t803 bytes\tnewest\n"),
              std::string::npos)
        << stable.out;
    EXPECT_EQ(stable.out.find("1.1"), std::string::npos) << stable.out;
    const ProcessResult beta = run.Releases({"--channel", "beta", "--json"});
    ASSERT_EQ(beta.exitCode, 0) << beta;
    std::vector<nlohmann::json> lines;
    std::istringstream in(beta.out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 3u) << beta.out;
    EXPECT_EQ(lines[0]["event"], "feed");
    EXPECT_EQ(lines[0]["sequence"], 2);
    EXPECT_EQ(lines[1]["newest"], false);
    EXPECT_EQ(lines[2]["version"], "1.1");
    EXPECT_EQ(lines[2]["newest"], true);
    EXPECT_EQ(lines[2]["sha256"], Sha256Sum(run.Feed("blink-1.1.hex")));
    // A key that is not a key is bad usage, not a refused feed.
    const ProcessResult badKey =
        RunLoader({"releases", "--feed", run.Feed(), "--key", "RWnonsense"}, run.Environment());
    EXPECT_EQ(badKey.exitCode, 2) << badKey.err;
    // A mistyped key path is named as a missing file, not as a malformed key.
    const ProcessResult missingKey = RunLoader(
        {"releases", "--feed", run.Feed(), "--key", run.Feed("test-kye.pub")}, run.Environment());
    EXPECT_EQ(missingKey.exitCode, 2) << missingKey.err;
    EXPECT_NE(missingKey.err.find("test-kye.pub: no such file"), std::string::npos)
        << missingKey.err;
}

TEST(CliFeed, SignChecksAFeedBeforeSigningIt) {
    const FeedRun run;
    const std::string signature = ReadText(run.Feed("feed.json.minisig"));
    // A firmware whose digest the feed does not name: nothing is signed.
    run.WriteFeed(9, Future, {{"1.0", "stable"}}, [](nlohmann::ordered_json& feed) {
        feed["releases"][0]["sha256"] = std::string(64, '0');
    });
    const ProcessResult refused = RunLoaderWithInput(
        {"sign", run.Feed("feed.json"), "--key", run.Feed("test-key.key")}, run.Path("password"));
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("not signed: "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("SHA-256"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadText(run.Feed("feed.json.minisig")), signature);
    // A firmware outside the feed's folder: refused as well.
    run.WriteFeed(9, Future, {{"1.0", "stable"}}, [](nlohmann::ordered_json& feed) {
        feed["releases"][0]["firmware"] = "../blink-1.0.hex";
    });
    EXPECT_EQ(RunLoaderWithInput({"sign", run.Feed("feed.json"), "--key", run.Feed("test-key.key")},
                                 run.Path("password"))
                  .exitCode,
              2);
    EXPECT_EQ(ReadText(run.Feed("feed.json.minisig")), signature);
}

TEST(CliFeed, EveryAdapterOfAllGetsTheCheckedRelease) {
    const FeedRun run;
    Line line(Adapter("QV000001") + Adapter("QV000002"));
    const ProcessResult result =
        RunLoader({"upload", "--feed", run.Feed(), "--key", run.Feed("test-key.pub"), "--release",
                   "latest", "--channel", "beta", "--all", "--json", "--simulate"},
                  "XDG_CONFIG_HOME=" + Quote(run.Path("config")) + " " + line.Environment());
    ASSERT_EQ(result.exitCode, 0) << result;
    const std::vector<Json> lines = JsonLines(result.out);
    const auto image = ImageOf(FeedRun::ExampleFeed("blink-1.1.hex"));
    for (const std::string serial : {"QV000001", "QV000002"}) {
        SCOPED_TRACE(serial);
        EXPECT_TRUE(FlashHolds(line.Flash(serial + ".bin"), image));
        const auto results = Events(lines, "result", serial);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]["sha256"], Sha256Sum(run.Feed("blink-1.1.hex")));
    }
}

TEST(CliFeed, UploadTakesAFileOrAFeed) {
    const FeedRun run;
    EXPECT_EQ(RunLoader({"upload", "--simulate"}, run.Environment()).exitCode, 2);
    EXPECT_EQ(RunLoader({"upload", Blink, "--feed", run.Feed(), "--key", run.Feed("test-key.pub"),
                         "--release", "1.0", "--simulate"},
                        run.Environment())
                  .exitCode,
              2);
    const ProcessResult noRelease =
        RunLoader({"upload", "--feed", run.Feed(), "--key", run.Feed("test-key.pub"), "--simulate"},
                  run.Environment());
    EXPECT_EQ(noRelease.exitCode, 2);
    EXPECT_FALSE(run.AdapterTouched());
}

// A throwaway certificate authority made with the system's openssl at run time, the certificate
// it signs for 127.0.0.1, and a certificate for 127.0.0.1 that it did not sign.
class TestAuthority {
  public:
    TestAuthority() {
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
        Run("openssl req -x509" + ec + " -keyout " + Quote(Path("ca.key")) + " -out " +
            Quote(Ca()) + " -subj '/CN=Quorvel feed test CA'");
        folder_.Write("san.ext", "subjectAltName=IP:127.0.0.1\n");
        Run("openssl req" + ec + " -keyout " + Quote(Key()) + " -out " + Quote(Path("server.csr")) +
            " -subj '/CN=127.0.0.1'");
        Run("openssl x509 -req -in " + Quote(Path("server.csr")) + " -CA " + Quote(Ca()) +
            " -CAkey " + Quote(Path("ca.key")) + " -CAcreateserial -days 2 -out " +
            Quote(Certificate()) + " -extfile " + Quote(Path("san.ext")));
        Run("openssl req -x509" + ec + " -keyout " + Quote(RogueKey()) + " -out " +
            Quote(RogueCertificate()) +
            " -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1");
    }
    static const TestAuthority& Shared() {
        static const TestAuthority authority;
        return authority;
    }
    std::string Ca() const { return Path("ca.pem"); }
    std::string Certificate() const { return Path("server.pem"); }
    std::string Key() const { return Path("server.key"); }
    std::string RogueCertificate() const { return Path("rogue.pem"); }
    std::string RogueKey() const { return Path("rogue.key"); }

  private:
    std::string Path(const std::string& name) const { return folder_.Path(name); }
    void Run(const std::string& command) const {
        const ScratchFolder streams;
        const ProcessResult made = RunShell(command, "", streams);
        ASSERT_EQ(made.exitCode, 0) << command << "\n" << made.err;
    }
    ScratchFolder folder_;
};

// tests/feed/https_feed_server.py serving `root` on 127.0.0.1 with a certificate, ended with the
// object.
class HttpsServer {
  public:
    HttpsServer(const std::string& root, const std::string& certificate, const std::string& key) {
        std::string error;
        const bool started =
            process_.Start("/usr/bin/python3",
                           {std::string(QUORVEL_SOURCE_DIR) + "/tests/feed/https_feed_server.py",
                            root, certificate, key},
                           error);
        EXPECT_TRUE(started) << error;
        if (!started) return;
        EXPECT_TRUE(WaitUntil([this] {
            Collect();
            return out_.find('\n') != std::string::npos;
        })) << err_;
        port_ = std::atoi(out_.c_str() + out_.find(' ') + 1);
    }
    std::string Url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    // The requests logged so far ("GET /feed.json HTTP/1.1" 200 ...).
    const std::string& Log() {
        Collect();
        return err_;
    }
    void Stop() { process_.Kill(); }

  private:
    void Collect() { process_.ReadAvailable(out_, err_); }
    platform::ChildProcess process_;
    std::string out_;
    std::string err_;
    int port_ = 0;
};

TEST(CliFeedHttps, ListsAndFlashesTheNewestReleaseOverHttps) {
    FeedRun run;
    const TestAuthority& ca = TestAuthority::Shared();
    HttpsServer server(run.Feed(), ca.Certificate(), ca.Key());
    // A redirect within the server is followed.
    run.ReadFrom(server.Url("moved/feed.json"), {"--ca-file", ca.Ca()});
    const ProcessResult listed = run.Releases({"--channel", "beta", "--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("\"version\":\"1.0\""), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("\"version\":\"1.1\""), std::string::npos) << listed.out;

    run.ReadFrom(server.Url(""), {"--ca-file", ca.Ca()});
    const ProcessResult beta = run.Upload("latest", {"--channel", "beta"});
    ASSERT_EQ(beta.exitCode, 0) << beta.out << beta.err;
    EXPECT_NE(beta.out.find("Upload finished successful."), std::string::npos);
    EXPECT_TRUE(FlashHolds(run.Flash(), ImageOf(FeedRun::ExampleFeed("blink-1.1.hex"))));
    EXPECT_NE(server.Log().find("GET /blink-1.1.hex"), std::string::npos) << server.Log();
}

TEST(CliFeedHttps, EachSpoiledFeedIsRefusedOverHttpsToo) {
    const TestAuthority& ca = TestAuthority::Shared();
    std::vector<std::unique_ptr<HttpsServer>> servers;
    ExpectEachSpoiledFeedRefused([&](FeedRun& run) {
        servers.push_back(std::make_unique<HttpsServer>(run.Feed(), ca.Certificate(), ca.Key()));
        run.ReadFrom(servers.back()->Url("feed.json"), {"--ca-file", ca.Ca()});
    });
}

// A server's answer that is not the feed: the check that refuses it and words of its reason.
struct BadAnswer {
    const char* name;
    std::string path;  // the feed's path on the server
    bool rogue;        // the server shows a certificate the test authority did not sign
    const char* check;
    const char* reason;
};

TEST(CliFeedHttps, WhatTheServerGetsWrongIsRefusedWithNothingWritten) {
    const TestAuthority& ca = TestAuthority::Shared();
    const BadAnswer answers[] = {
        {"HTTP error", "status/503/feed.json", false, "read", "HTTP status 503"},
        {"missing feed", "nothing/feed.json", false, "read", "HTTP status 404"},
        {"redirect to another host", "elsewhere/feed.json", false, "read", "another host"},
        {"certificate the CA did not sign", "feed.json", true, "read", "certificate"},
        {"plain HTTP", "", false, "read", "https://"},
    };
    for (const BadAnswer& answer : answers) {
        SCOPED_TRACE(answer.name);
        FeedRun run;
        HttpsServer server(run.Feed(), answer.rogue ? ca.RogueCertificate() : ca.Certificate(),
                           answer.rogue ? ca.RogueKey() : ca.Key());
        std::string url = server.Url(answer.path);
        if (answer.path.empty()) url = "http://127.0.0.1:1/feed.json";
        run.ReadFrom(url, {"--ca-file", ca.Ca()});
        const ProcessResult result = run.Upload("1.0");
        EXPECT_EQ(result.exitCode, FeedRefused) << result.err;
        EXPECT_NE(result.err.find(std::string("nothing sent: ") + answer.check + " check failed"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(answer.reason), std::string::npos) << result.err;
        EXPECT_FALSE(run.AdapterTouched());
        EXPECT_FALSE(FileExists(run.Path("flash.bin")));
    }
}

TEST(CliFeedHttps, UserInfoNeverShowsInMessages) {
    const TestAuthority& ca = TestAuthority::Shared();
    FeedRun run;
    HttpsServer server(run.Feed(), ca.Certificate(), ca.Key());
    std::string url = server.Url("status/401/feed.json");
    url.insert(std::string("https://").size(), "maker:hunter2@");
    run.ReadFrom(url, {"--ca-file", ca.Ca()});
    const ProcessResult result = run.Releases();
    EXPECT_EQ(result.exitCode, FeedRefused) << result.err;
    EXPECT_NE(result.err.find("HTTP status 401"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("maker:"), std::string::npos) << result.err;
}

TEST(CliFeedHttps, TheLastCheckedFeedAndFirmwareInstallOffline) {
    const TestAuthority& ca = TestAuthority::Shared();
    FeedRun run;
    const auto first = ImageOf(FeedRun::ExampleFeed("blink-1.0.hex"));
    const auto newer = ImageOf(FeedRun::ExampleFeed("blink-1.1.hex"));
    auto server = std::make_unique<HttpsServer>(run.Feed(), ca.Certificate(), ca.Key());
    run.ReadFrom(server->Url("feed.json"), {"--ca-file", ca.Ca()});
    ASSERT_EQ(run.Upload("1.0").exitCode, 0);
    EXPECT_TRUE(FlashHolds(run.Flash(), first));

    // A newer release appears; the line keeps flashing the version it pinned, from the cache.
    run.WriteFeed(3, Future, {{"1.0", "stable"}, {"1.1", "stable"}});
    run.Sign();
    const ProcessResult pinned = run.Upload("1.0");
    ASSERT_EQ(pinned.exitCode, 0) << pinned.err;
    EXPECT_TRUE(FlashHolds(run.Flash(), first));
    EXPECT_EQ(
        server->Log().find("GET /blink-1.0.hex", server->Log().find("GET /blink-1.0.hex") + 1),
        std::string::npos)
        << "the cached firmware was fetched again: " << server->Log();
    ASSERT_EQ(run.Upload("latest").exitCode, 0);
    EXPECT_TRUE(FlashHolds(run.Flash(), newer));

    // Offline: the cached feed (sequence 3) and both firmware files install.
    server->Stop();
    server.reset();
    for (const auto& [release, image] : {std::pair{"1.0", first}, std::pair{"latest", newer}}) {
        SCOPED_TRACE(release);
        std::filesystem::remove(run.Path("flash.bin"));
        const ProcessResult offline = run.Upload(release);
        ASSERT_EQ(offline.exitCode, 0) << offline.err;
        EXPECT_NE(offline.err.find("cannot be reached"), std::string::npos) << offline.err;
        EXPECT_TRUE(FlashHolds(run.Flash(), image));
    }

    // A cached firmware that changed is checked again, and refused offline.
    std::filesystem::path cached;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(run.Path("cache"))) {
        if (entry.path().filename() == Sha256Sum(run.Feed("blink-1.1.hex")) + ".hex") {
            cached = entry.path();
        }
    }
    ASSERT_FALSE(cached.empty());
    std::filesystem::copy_file(run.Feed("blink-1.0.hex"), cached,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(run.Path("flash.bin"));
    const ProcessResult swapped = run.Upload("latest");
    EXPECT_EQ(swapped.exitCode, FeedRefused) << swapped.err;
    EXPECT_FALSE(FileExists(run.Path("flash.bin")));
}

TEST(CliFeedHttps, ACachedFeedIsStillHeldToItsExpiry) {
    const TestAuthority& ca = TestAuthority::Shared();
    FeedRun run;
    // Expires a few seconds from now (whole seconds, UTC).
    const std::time_t expiry = std::time(nullptr) + 3;
    char expires[32];
    std::strftime(expires, sizeof expires, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&expiry));
    run.WriteFeed(3, expires, {{"1.0", "stable"}});
    run.Sign();
    {
        HttpsServer server(run.Feed(), ca.Certificate(), ca.Key());
        run.ReadFrom(server.Url("feed.json"), {"--ca-file", ca.Ca()});
        const ProcessResult online = run.Releases();
        ASSERT_EQ(online.exitCode, 0) << online.err;
    }
    ASSERT_TRUE(WaitUntil([&] { return std::time(nullptr) > expiry; }, std::chrono::seconds(30)));
    const ProcessResult offline = run.Upload("1.0");
    EXPECT_EQ(offline.exitCode, FeedRefused) << offline.err;
    EXPECT_NE(offline.err.find("expiry check failed"), std::string::npos) << offline.err;
    EXPECT_FALSE(run.AdapterTouched());
}

TEST(CliFeedHttps, CtrlCStopsADownloadWithNothingSent) {
    const TestAuthority& ca = TestAuthority::Shared();
    FeedRun run;
    HttpsServer server(run.Feed(), ca.Certificate(), ca.Key());
    RunningLoader loader(
        {"upload", "--feed", server.Url("slow/feed.json"), "--key", run.Feed("test-key.pub"),
         "--ca-file", ca.Ca(), "--release", "1.0", "--simulate"},
        run.Environment());
    ASSERT_TRUE(
        WaitUntil([&] { return server.Log().find("GET /slow/feed.json") != std::string::npos; }));
    loader.Signal(SIGINT);
    const ProcessResult result = loader.Finish();
    EXPECT_EQ(result.exitCode, 130) << result.err;
    EXPECT_NE(result.err.find("stopped while fetching"), std::string::npos) << result.err;
    EXPECT_FALSE(run.AdapterTouched());
}

TEST(CliFeedHttps, TheMakersConfigurationNamesTheFeedAndCheckTellsWhatIsNewer) {
    const TestAuthority& ca = TestAuthority::Shared();
    FeedRun run;
    HttpsServer server(run.Feed(), ca.Certificate(), ca.Key());
    const nlohmann::json config = {
        {"url", server.Url("feed.json")}, {"key", run.Feed("test-key.pub")}, {"ca_file", ca.Ca()}};
    std::ofstream(run.Path("maker-feed.json")) << config.dump();
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
    };
    // Before anything was installed from the feed, every release is newer.
    const Case before[] = {
        {{"check"}, 10},
        {{"check", "--installed", "1.0"}, 0},
        {{"check", "--installed", "1.0", "--channel", "beta"}, 10},
        {{"check", "--installed", "1.1", "--channel", "beta"}, 0},
        {{"check", "--installed", "0.9"}, 10},
    };
    for (const Case& c : before) {
        SCOPED_TRACE(c.arguments.back());
        const ProcessResult checked = RunLoader(c.arguments, run.Environment());
        EXPECT_EQ(checked.exitCode, c.exitCode) << checked.out << checked.err;
    }
    const ProcessResult json = RunLoader({"check", "--json"}, run.Environment());
    EXPECT_EQ(nlohmann::json::parse(json.out)["newest"], "1.0") << json.out;

    // upload --release without --feed takes the configuration's feed.
    const ProcessResult uploaded = RunLoader(
        {"upload", "--release", "latest", "--simulate", "--tick-ms", "1"}, run.Environment());
    ASSERT_EQ(uploaded.exitCode, 0) << uploaded.err;
    EXPECT_TRUE(FlashHolds(run.Flash(), ImageOf(FeedRun::ExampleFeed("blink-1.0.hex"))));
    EXPECT_EQ(RunLoader({"check"}, run.Environment()).exitCode, 0);
    EXPECT_EQ(RunLoader({"check", "--channel", "beta"}, run.Environment()).exitCode, 10);

    // A configuration that is not one is bad usage; a feed that cannot be read is a refusal.
    std::ofstream(run.Path("maker-feed.json"), std::ios::trunc) << "{\"url\": 3}";
    EXPECT_EQ(RunLoader({"check"}, run.Environment()).exitCode, 2);
    std::ofstream(run.Path("maker-feed.json"), std::ios::trunc) << nlohmann::json{
        {"url", server.Url("status/500/feed.json")},
        {"key", run.Feed("test-key.pub")},
        {"ca_file", ca.Ca()}}.dump();
    EXPECT_EQ(RunLoader({"check"}, run.Environment()).exitCode, FeedRefused);
}

}  // namespace
}  // namespace quorvel::test
