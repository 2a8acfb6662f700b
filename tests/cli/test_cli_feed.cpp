// Signed firmware feeds end to end: keygen and sign (and Debian's minisign on the same files),
// releases, and upload --feed to the simulated adapter: the flash holds the release's image, and
// every spoiled feed is refused before the adapter is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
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

namespace quorvel::test {
namespace {

// The example test key's documented password (examples/feed/README.md).
constexpr const char* TestPassword = "example-test-key-never-for-real-firmware";
// The feeds these tests write expire here, or long ago.
constexpr const char* Future = "2099-01-01T00:00:00Z";
constexpr const char* Past = "2021-06-01T00:00:00Z";
// Exit status of a feed that failed a check.
constexpr int FeedRefused = 5;

// Wraps text in single quotes for the shell, where nothing is expanded, so paths with spaces or
// `$` pass as one word; each embedded quote becomes '\'' (close, escaped quote, reopen), so it's
// becomes 'it'\''s'.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Reads the whole file in binary. A missing or unreadable file gives an empty string instead of an
// error, so callers can read logs and streams that a run never wrote.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs `command` through the shell with standard input from `input` ("" for /dev/null).
ProcessResult RunShell(const std::string& command, const std::string& input,
                       const ScratchFolder& streams) {
    // The redirections follow the whole command, so the process's stdout and stderr land in files
    // in `streams` and are read back after the shell returns. An empty `input` becomes /dev/null,
    // so the program never waits on the test's own terminal.
    const std::string line = command + " >" + Quote(streams.Path("out")) + " 2>" +
                             Quote(streams.Path("err")) + " <" +
                             Quote(input.empty() ? "/dev/null" : input);
    // std::system blocks until the shell exits and returns its wait status, not the exit code
    // itself.
    const int status = std::system(line.c_str());
    ProcessResult result;
    // A process killed by a signal has no exit code and yields -1, which matches none of the
    // statuses the tests expect (0, 2, 5).
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadText(streams.Path("out"));
    result.err = ReadText(streams.Path("err"));
    return result;
}

// quorvel-loader with `arguments`, its standard input from the file `input`.
ProcessResult RunLoaderWithInput(const std::vector<std::string>& arguments,
                                 const std::string& input, const std::string& environment = "") {
    // The variable assignments go in front of the command, so the shell sets them for this one
    // process only.
    std::string command = environment.empty() ? "" : environment + " ";
    command += Quote(QUORVEL_LOADER_PATH);
    for (const std::string& argument : arguments) command += " " + Quote(argument);
    // Each call gets its own scratch folder for the two streams, so one run's output can never be
    // read as another's.
    const ScratchFolder streams;
    return RunShell(command, input, streams);
}

// A feed folder: the example's firmware and test key, a feed.json the test writes, the
// installation's settings folder, and the simulated adapter's log and flash.
class FeedRun {
  public:
    // Copies the example feed into this object's own scratch folder, so a case that spoils the
    // feed or a firmware file leaves the source tree unchanged. The password file is later given
    // as standard input to sign and minisign.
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
    // With no name this is the feed folder itself, as passed to --feed; with a name it is a file
    // inside that folder.
    std::string Feed(const std::string& name = "") const {
        return folder_.Path("feed") + (name.empty() ? "" : "/" + name);
    }
    std::string Path(const std::string& name) const { return folder_.Path(name); }

    // The environment of every run: this test's settings folder and simulated adapter.
    std::string Environment() const {
        // The simulator's settings: where it logs its calls, one adapter, and the file standing
        // for its flash. Flash() and AdapterTouched() read those two files back.
        const std::string config =
            "log = " + Path("events.log") +
            "\nadapter = QV000001 | Quorvel USB adapter\nflash_out = " + Path("flash.bin") + "\n";
        // Each call rewrites sim.conf. The settings folder under XDG_CONFIG_HOME belongs to this
        // run alone, so installation state, such as the sequence the replay case records through
        // Releases(), carries over between this object's runs but not between objects.
        return "XDG_CONFIG_HOME=" + Quote(Path("config")) +
               " QUORVEL_SIM_CONFIG=" + Quote(folder_.Write("sim.conf", config));
    }

    // Writes feed.json: `sequence`, `expires`, each (version, channel) a release of the
    // firmware blink-VERSION.hex with its size and SHA-256 as the system's sha256sum gives it.
    void WriteFeed(std::uint64_t sequence, const std::string& expires,
                   const std::vector<std::pair<std::string, std::string>>& releases,
                   const std::function<void(nlohmann::ordered_json&)>& edit = {}) const {
        // ordered_json keeps insertion order, so dump(2) writes the fields in this order, and
        // those exact bytes are what Sign later signs.
        nlohmann::ordered_json feed = {{"format_version", 1},
                                       {"product", "Quorvel blink example"},
                                       {"sequence", sequence},
                                       {"expires", expires},
                                       {"releases", nlohmann::ordered_json::array()}};
        for (const auto& [version, channel] : releases) {
            const std::string firmware = "blink-" + version + ".hex";
            // The digest and size come from the firmware files as they are now. A firmware changed
            // after WriteFeed, as in the swapped and longer cases, therefore no longer matches the
            // feed.
            feed["releases"].push_back({{"name", "Blink"},
                                        {"version", version},
                                        {"date", "2026-12-18"},
                                        {"channel", channel},
                                        {"firmware", firmware},
                                        {"sha256", Sha256Sum(Feed(firmware))},
                                        {"size", std::filesystem::file_size(Feed(firmware))},
                                        {"notes", "Release " + version + "."}});
        }
        // The edit runs after the releases are filled in, so it can overwrite a computed field
        // (the zeroed sha256) or add one (padding). The old feed.json.minisig stays until Sign
        // replaces it.
        if (edit) edit(feed);
        std::ofstream(Feed("feed.json"), std::ios::binary) << feed.dump(2) << "\n";
    }

    // Signs feed.json with `key` (the example test key unless named) through `sign`.
    void Sign(const std::string& key = "") const {
        // The password reaches sign on standard input from the password file. The ASSERT only
        // returns from Sign, not from the calling test, so the caller goes on after a failed
        // signature.
        const ProcessResult signed_ = RunLoaderWithInput(
            {"sign", Feed("feed.json"), "--key", key.empty() ? Feed("test-key.key") : key},
            Path("password"));
        ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
    }

    // Lists the feed checked against the public test key. Extra arguments such as --channel or
    // --json are appended last.
    ProcessResult Releases(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> arguments = {"releases", "--feed", Feed(), "--key",
                                              Feed("test-key.pub")};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return RunLoader(arguments, Environment());
    }

    ProcessResult Upload(const std::string& release,
                         const std::vector<std::string>& more = {}) const {
        // `release` is a version such as "1.0" or "latest". --simulate drives the adapter that
        // Environment() configures, and the upload's bytes end up in flash.bin.
        std::vector<std::string> arguments = {
            "upload",    "--feed", Feed(),       "--key",     Feed("test-key.pub"),
            "--release", release,  "--simulate", "--tick-ms", "1"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return RunLoader(arguments, Environment());
    }

    std::vector<std::uint8_t> Flash() const { return ReadBytes(Path("flash.bin")); }

    // The adapter was opened or written: any FT_Open or FT_Write in the simulator's log.
    bool AdapterTouched() const {
        // A run that never opened the simulator leaves no log, and the empty text counts as
        // untouched.
        const std::string log = ReadText(Path("events.log"));
        return log.find("FT_Open") != std::string::npos ||
               log.find("FT_Write") != std::string::npos;
    }

  private:
    ScratchFolder folder_;
};

// The image an upload of `hex` leaves in flash 0x0000..0x7F3F, from the image command.
std::vector<std::uint8_t> ImageOf(const std::string& hex) {
    // Builds the reference bytes with the loader's own image command. A failure is only an EXPECT,
    // so the caller still compares, and its empty image then fails FlashHolds.
    ScratchFolder folder;
    const ProcessResult made = RunLoader({"image", hex, "--output", folder.Path("image.bin")});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return ReadBytes(folder.Path("image.bin"));
}

// Compares only the first UploadBytes of the flash, so anything past the upload area is ignored.
// An image of the wrong size, such as the empty one a failed ImageOf returns, never matches.
bool FlashHolds(const std::vector<std::uint8_t>& flash, const std::vector<std::uint8_t>& image) {
    return image.size() == UploadBytes && flash.size() >= UploadBytes &&
           std::equal(image.begin(), image.end(), flash.begin());
}

TEST(CliFeed, TheExampleFeedUploadsTheNewestReleaseOfEachChannel) {
    const FeedRun run;
    // "latest" with no --channel takes the stable channel: Blink 1.0, although beta already has
    // 1.1.
    const ProcessResult stable = run.Upload("latest");
    ASSERT_EQ(stable.exitCode, 0) << stable.out << stable.err;
    EXPECT_NE(stable.out.find("release Blink 1.0 (stable"), std::string::npos) << stable.out;
    EXPECT_NE(stable.out.find("Upload finished successful."), std::string::npos);
    EXPECT_TRUE(FlashHolds(run.Flash(), ImageOf(FeedRun::ExampleFeed("blink-1.0.hex"))));

    // The same FeedRun uploads again, so flash.bin now has to hold the 1.1 image in place of 1.0.
    const ProcessResult beta = run.Upload("latest", {"--channel", "beta"});
    ASSERT_EQ(beta.exitCode, 0) << beta.out << beta.err;
    EXPECT_NE(beta.out.find("release Blink 1.1 (beta"), std::string::npos) << beta.out;
    EXPECT_TRUE(FlashHolds(run.Flash(), ImageOf(FeedRun::ExampleFeed("blink-1.1.hex"))));

    // A beta release named on the stable channel is refused, and says how to take it.
    const ProcessResult refused = run.Upload("1.1");
    // A release on the wrong channel is a refused feed (5), not bad usage (2).
    EXPECT_EQ(refused.exitCode, FeedRefused);
    EXPECT_NE(refused.err.find("--channel beta"), std::string::npos) << refused.err;
}

TEST(CliFeed, APinnedVersionKeepsBeingWrittenWhenANewerOneAppears) {
    const FeedRun run;
    const auto first = ImageOf(FeedRun::ExampleFeed("blink-1.0.hex"));
    const auto newer = ImageOf(FeedRun::ExampleFeed("blink-1.1.hex"));
    // Sequence 3, then 4: each feed is newer than the one this installation took before it, so
    // neither is refused as a replay.
    run.WriteFeed(3, Future, {{"1.0", "stable"}});
    run.Sign();
    ASSERT_EQ(run.Upload("1.0").exitCode, 0);
    EXPECT_TRUE(FlashHolds(run.Flash(), first));

    // Now 1.1 is also stable. The pinned "1.0" must still write the first image, while "latest"
    // moves to 1.1.
    run.WriteFeed(4, Future, {{"1.0", "stable"}, {"1.1", "stable"}});
    run.Sign();
    const ProcessResult pinned = run.Upload("1.0");
    ASSERT_EQ(pinned.exitCode, 0) << pinned.err;
    EXPECT_TRUE(FlashHolds(run.Flash(), first));
    const ProcessResult latest = run.Upload("latest");
    ASSERT_EQ(latest.exitCode, 0) << latest.err;
    EXPECT_TRUE(FlashHolds(run.Flash(), newer));
}

// One spoiled feed: how the test spoils the signed feed, and the check that must refuse it.
struct Spoiled {
    // Used in SCOPED_TRACE; `check` is the word expected in "feed refused, nothing sent: CHECK
    // check failed: ".
    const char* name;
    std::function<void(const FeedRun&)> spoil;
    const char* check;
};

TEST(CliFeed, EachSpoiledFeedIsRefusedBeforeTheAdapterIsTouched) {
    // trunc replaces the whole content, so the written text is exactly the file afterwards.
    auto writeFile = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    const Spoiled cases[] = {
        {"empty signature", [&](const FeedRun& r) { writeFile(r.Feed("feed.json.minisig"), ""); },
         "signature"},
        {"truncated signature",
         [&](const FeedRun& r) {
             const std::string text = ReadText(r.Feed("feed.json.minisig"));
             // Half of the signature file: not empty, but cut off.
             writeFile(r.Feed("feed.json.minisig"), text.substr(0, text.size() / 2));
         },
         "signature"},
        {"no signature file",
         [](const FeedRun& r) { std::filesystem::remove(r.Feed("feed.json.minisig")); },
         "signature"},
        {"another key's signature",
         [](const FeedRun& r) {
             // keygen reads the password twice from the file "twice", which the loop below writes
             // before calling spoil.
             const ProcessResult made =
                 RunLoaderWithInput({"keygen", r.Path("other"), "--test-kdf"}, r.Path("twice"));
             ASSERT_EQ(made.exitCode, 0) << made.err;
             // The new key re-signs feed.json, but the upload still checks against test-key.pub.
             r.Sign(r.Path("other.key"));
         },
         "signature"},
        {"one changed byte in the feed",
         [&](const FeedRun& r) {
             std::string text = ReadText(r.Feed("feed.json"));
             // In `"sequence": 2` the digit sits 12 characters after the opening quote, so the
             // sequence becomes 9 while the old signature stays.
             text[text.find("\"sequence\": 2") + 12] = '9';
             writeFile(r.Feed("feed.json"), text);
         },
         "signature"},
        {"expired feed",
         [](const FeedRun& r) {
             // Properly signed, and sequence 7 is newer than 2, so only the expiry in Past can
             // fail.
             r.WriteFeed(7, Past, {{"1.0", "stable"}});
             r.Sign();
         },
         "expiry"},
        {"replayed older feed",
         [](const FeedRun& r) {
             // This installation took sequence 2 from the example feed before.
             ASSERT_EQ(r.Releases().exitCode, 0);
             // Signed and not expired, but sequence 1 is older than the 2 just recorded by
             // Releases() above.
             r.WriteFeed(1, Future, {{"1.0", "stable"}});
             r.Sign();
         },
         "sequence"},
        {"firmware swapped on the server",
         [](const FeedRun& r) {
             // blink-1.0.hex now holds the 1.1 firmware, while the feed still names the 1.0 digest
             // and size.
             std::filesystem::copy_file(r.Feed("blink-1.1.hex"), r.Feed("blink-1.0.hex"),
                                        std::filesystem::copy_options::overwrite_existing);
         },
         "firmware"},
        {"firmware one byte longer",
         [&](const FeedRun& r) {
             // Appends one newline, so the firmware no longer matches the feed's size and digest.
             writeFile(r.Feed("blink-1.0.hex"), ReadText(r.Feed("blink-1.0.hex")) + "\n");
         },
         "firmware"},
        {"feed larger than 1 MiB",
         [](const FeedRun& r) {
             // 1 << 20 = 1,048,576 spaces alone exceed 1 MiB. Sign asserts success, so signing
             // accepts the large feed and only the upload's size check refuses it.
             r.WriteFeed(8, Future, {{"1.0", "stable"}}, [](nlohmann::ordered_json& feed) {
                 feed["padding"] = std::string(std::size_t{1} << 20, ' ');
             });
             r.Sign();
         },
         "size"},
    };
    // Each case starts from a fresh FeedRun, so no case sees another's spoiled files or recorded
    // sequence.
    for (const Spoiled& spoiled : cases) {
        SCOPED_TRACE(spoiled.name);
        const FeedRun run;
        const std::string twice = std::string(TestPassword) + "\n" + TestPassword + "\n";
        std::ofstream(run.Path("twice")) << twice;
        spoiled.spoil(run);
        // Version 1.0 exists in every spoiled feed, so the refusal comes from the check and not
        // from a missing release.
        const ProcessResult result = run.Upload("1.0");
        EXPECT_EQ(result.exitCode, FeedRefused) << result.out << result.err;
        EXPECT_NE(result.err.find(std::string("feed refused, nothing sent: ") + spoiled.check +
                                  " check failed: "),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.out.find("Upload finished"), std::string::npos) << result.out;
        EXPECT_FALSE(run.AdapterTouched());
        // Passes when flash.bin is absent, or present without the 1.0 image.
        EXPECT_FALSE(FileExists(run.Path("flash.bin")) &&
                     FlashHolds(run.Flash(), ImageOf(FeedRun::ExampleFeed("blink-1.0.hex"))));
    }
}

TEST(CliFeed, KeysAndSignaturesAreMinisignsBothWays) {
    const FeedRun run;
    const std::string twice = std::string(TestPassword) + "\n" + TestPassword + "\n";
    const std::string input = run.Path("twice");
    std::ofstream(input) << twice;
    const std::string name = run.Path("maker");
    // keygen writes NAME.key and NAME.pub, reading the password twice from `input`.
    const ProcessResult made = RunLoaderWithInput({"keygen", name, "--test-kdf"}, input);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    struct stat info {};
    ASSERT_EQ(stat((name + ".key").c_str(), &info), 0);
    // Only the owner may read and write the secret key file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Neither the key file nor the output contains the password in plain text.
    EXPECT_EQ(ReadText(name + ".key").find(TestPassword), std::string::npos);
    EXPECT_EQ(made.out.find(TestPassword), std::string::npos);
    // A key is never overwritten.
    const ProcessResult again = RunLoaderWithInput({"keygen", name, "--test-kdf"}, input);
    // A second keygen to the same name fails as usage (2) and names the existing file.
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;

    // Ours signed, minisign checks.
    const ScratchFolder streams;
    const std::string file = run.Path("notes.txt");
    std::ofstream(file) << "release notes\n";
    ASSERT_EQ(
        RunLoaderWithInput({"sign", file, "--key", name + ".key"}, run.Path("password")).exitCode,
        0);
    // Calls the system's minisign from PATH, which must be installed for this test.
    const ProcessResult checked =
        RunShell("minisign -V -p " + Quote(name + ".pub") + " -m " + Quote(file), "", streams);
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    // Prehashed by default ("ED": base64 "RU..."); --legacy signs the bytes themselves ("Ed":
    // "RW..."), and minisign checks that too.
    const auto algorithmLine = [&] {
        std::istringstream lines(ReadText(file + ".minisig"));
        std::string line;
        std::getline(lines, line);
        // The first line of a .minisig is its untrusted comment; the second getline leaves the
        // signature line, whose first two base64 characters encode the algorithm.
        std::getline(lines, line);
        return line.substr(0, 2);
    };
    EXPECT_EQ(algorithmLine(), "RU");
    ASSERT_EQ(
        RunLoaderWithInput({"sign", file, "--key", name + ".key", "--legacy"}, run.Path("password"))
            .exitCode,
        0);
    // Signing the same file again overwrites notes.txt.minisig, so the same helper now reads the
    // legacy signature.
    EXPECT_EQ(algorithmLine(), "RW");
    const ProcessResult checkedLegacy =
        RunShell("minisign -V -p " + Quote(name + ".pub") + " -m " + Quote(file), "", streams);
    EXPECT_EQ(checkedLegacy.exitCode, 0) << checkedLegacy.out << checkedLegacy.err;

    // minisign signs the feed with the example key, the program takes it.
    const ProcessResult signedByMinisign =
        RunShell("minisign -S -s " + Quote(run.Feed("test-key.key")) + " -m " +
                     Quote(run.Feed("feed.json")) + " -t 'signed by minisign'",
                 run.Path("password"), streams);
    // minisign reads the example key's password from the password file on standard input, then
    // replaces feed.json.minisig.
    ASSERT_EQ(signedByMinisign.exitCode, 0) << signedByMinisign.err;
    // Releases() checks with test-key.pub, so exit 0 shows that the minisign signature is
    // accepted.
    const ProcessResult listed = run.Releases({"--json"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("\"version\":\"1.0\""), std::string::npos) << listed.out;

    // A wrong password signs nothing; two different passwords make no key.
    std::ofstream(run.Path("wrong")) << "not the password\nnot the password\n";
    const ProcessResult wrong =
        RunLoaderWithInput({"sign", file, "--key", name + ".key"}, run.Path("wrong"));
    // A wrong password is bad usage (2), not a refused feed.
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.err.find("wrong password"), std::string::npos) << wrong.err;
    std::ofstream(run.Path("differ")) << "one password\nanother one\n";
    const ProcessResult differ =
        RunLoaderWithInput({"keygen", run.Path("second"), "--test-kdf"}, run.Path("differ"));
    EXPECT_EQ(differ.exitCode, 2);
    // The mismatched passwords leave neither half of the key pair behind.
    EXPECT_FALSE(FileExists(run.Path("second.key")));
    EXPECT_FALSE(FileExists(run.Path("second.pub")));
}

TEST(CliFeed, ReleasesListsTheChannelAndMarksTheNewest) {
    const FeedRun run;
    const ProcessResult stable = run.Releases();
    ASSERT_EQ(stable.exitCode, 0) << stable.err;
    // Tab-separated fields; the date and the 803 bytes come from the example feed.json as copied,
    // not from WriteFeed.
    EXPECT_NE(stable.out.find("1.0\tstable\t2026-12-01\tBlink\t803 bytes\tnewest\n"),
              std::string::npos)
        << stable.out;
    // The stable listing leaves out the beta release 1.1 altogether.
    EXPECT_EQ(stable.out.find("1.1"), std::string::npos) << stable.out;
    const ProcessResult beta = run.Releases({"--channel", "beta", "--json"});
    ASSERT_EQ(beta.exitCode, 0) << beta.err;
    std::vector<nlohmann::json> lines;
    std::istringstream in(beta.out);
    // --json writes one JSON object per line: a feed event first, then one line per release on the
    // beta channel, where only the last is marked newest.
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 3u) << beta.out;
    EXPECT_EQ(lines[0]["event"], "feed");
    EXPECT_EQ(lines[0]["sequence"], 2);
    EXPECT_EQ(lines[1]["newest"], false);
    EXPECT_EQ(lines[2]["version"], "1.1");
    EXPECT_EQ(lines[2]["newest"], true);
    // The listed digest matches the system's sha256sum of the firmware file.
    EXPECT_EQ(lines[2]["sha256"], Sha256Sum(run.Feed("blink-1.1.hex")));
    // A key that is not a key is bad usage, not a refused feed.
    const ProcessResult badKey =
        RunLoader({"releases", "--feed", run.Feed(), "--key", "RWnonsense"}, run.Environment());
    // A value that is neither a key file nor a valid key is usage (2), never a refused feed (5).
    EXPECT_EQ(badKey.exitCode, 2) << badKey.err;
    // A mistyped key path is named as a missing file, not as a malformed key.
    const ProcessResult missingKey = RunLoader(
        {"releases", "--feed", run.Feed(), "--key", run.Feed("test-kye.pub")}, run.Environment());
    // The misspelled "kye" path is reported as a missing file.
    EXPECT_EQ(missingKey.exitCode, 2) << missingKey.err;
    EXPECT_NE(missingKey.err.find("test-kye.pub: no such file"), std::string::npos)
        << missingKey.err;
}

TEST(CliFeed, SignChecksAFeedBeforeSigningIt) {
    const FeedRun run;
    // Saved so the test can show that a refused sign leaves the old signature byte for byte.
    const std::string signature = ReadText(run.Feed("feed.json.minisig"));
    // A firmware whose digest the feed does not name: nothing is signed.
    run.WriteFeed(9, Future, {{"1.0", "stable"}}, [](nlohmann::ordered_json& feed) {
        // Sixty-four zeros cannot be the firmware's digest, so sign's own check fails.
        feed["releases"][0]["sha256"] = std::string(64, '0');
    });
    const ProcessResult refused = RunLoaderWithInput(
        {"sign", run.Feed("feed.json"), "--key", run.Feed("test-key.key")}, run.Path("password"));
    // Sign's refusal is usage (2), unlike upload's refused feed (5).
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("not signed: "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("SHA-256"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadText(run.Feed("feed.json.minisig")), signature);
    // A firmware outside the feed's folder: refused as well.
    run.WriteFeed(9, Future, {{"1.0", "stable"}}, [](nlohmann::ordered_json& feed) {
        // The release points outside the feed folder.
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
    // A simulated line of two adapters. Its environment replaces Environment(), and only the
    // settings folder still comes from `run`.
    Line line(Adapter("QV000001") + Adapter("QV000002"));
    const ProcessResult result = RunLoader(
        {"upload", "--feed", run.Feed(), "--key", run.Feed("test-key.pub"), "--release", "latest",
         "--channel", "beta", "--all", "--json", "--simulate", "--tick-ms", "1"},
        "XDG_CONFIG_HOME=" + Quote(run.Path("config")) + " " + line.Environment());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<Json> lines = JsonLines(result.out);
    const auto image = ImageOf(FeedRun::ExampleFeed("blink-1.1.hex"));
    // Each adapter's own flash file must hold the 1.1 image, and each must have exactly one result
    // event carrying the firmware's digest.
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
    // Neither a file nor a feed was given.
    EXPECT_EQ(RunLoader({"upload", "--simulate"}, run.Environment()).exitCode, 2);
    // Both a hex file and a feed were given, which is usage (2).
    EXPECT_EQ(RunLoader({"upload", Blink, "--feed", run.Feed(), "--key", run.Feed("test-key.pub"),
                         "--release", "1.0", "--simulate"},
                        run.Environment())
                  .exitCode,
              2);
    // A feed without --release.
    const ProcessResult noRelease =
        RunLoader({"upload", "--feed", run.Feed(), "--key", run.Feed("test-key.pub"), "--simulate"},
                  run.Environment());
    EXPECT_EQ(noRelease.exitCode, 2);
    // Checked once after all three runs, which share one simulator log path.
    EXPECT_FALSE(run.AdapterTouched());
}

}  // namespace
}  // namespace quorvel::test
