// Every check of a feed, each refusal naming its check: a table of feeds and signatures against
// one pinned key, the sequence record in a scratch folder.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "feed/feed.h"

namespace quorvel::feed {
namespace {

// The feeds of the tests expire here, or long ago.
constexpr const char* Future = "2099-01-01T00:00:00Z";
// A feed with this expiry is already stale at the time Verify passes, so it reaches the expiry
// check.
constexpr const char* Past = "2020-01-01T00:00:00Z";
// The firmware every release here names.
const std::string Firmware = ":020000040000FA\r\n:00000001FF\r\n";

// A generated key pair together with its opened secret key, which is the part that can sign.
struct Keys {
    NewKeyPair pair;
    SecretKey secret;
};

// Index 0 is the pinned key, and index 1 is another key that the pinned one must not accept. Each
// pair is generated and opened once per process, on first use, so every later test signs with the
// same keys.
const Keys& SigningKey(int which) {
    static Keys keys[2];
    static bool made[2] = {false, false};
    if (!made[which]) {
        std::string error;
        EXPECT_TRUE(GenerateKeyPair("password", TestKdfLimits(), keys[which].pair, error));
        EXPECT_TRUE(
            OpenSecretKey(keys[which].pair.secretFile, "password", keys[which].secret, error));
        made[which] = true;
    }
    return keys[which];
}

// The firmware name follows the version, so "1.0" names "blink-1.0.hex". The options give invert
// false and restore_boot true, which the first test reads back.
nlohmann::ordered_json ReleaseJson(const std::string& version, const std::string& channel) {
    return {{"name", "Blink"},
            {"version", version},
            {"date", "2026-12-01"},
            {"channel", channel},
            {"firmware", "blink-" + version + ".hex"},
            {"sha256", "9f2a5c1e9b1a04b6e7d2f3c4a5b6c7d8e9f0a1b2c3d4e5f60718293a4b5c6d7e"},
            {"size", 1234},
            {"notes", "A note."},
            {"options", {{"invert", false}, {"restore_boot", true}}}};
}

// Two releases, 1.0 on stable and 1.1 on beta, which the release-choosing test extends.
nlohmann::ordered_json FeedJson(std::uint64_t sequence, const std::string& expires) {
    return {{"format_version", 1},
            {"product", "Quorvel blink example"},
            {"sequence", sequence},
            {"expires", expires},
            {"releases", {ReleaseJson("1.0", "stable"), ReleaseJson("1.1", "beta")}}};
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Signs the exact bytes, so feeds dumped with and without indentation need their own signatures.
std::string SignWith(int which, const std::vector<std::uint8_t>& bytes) {
    return SigningKey(which).secret.Sign(bytes.data(), bytes.size(), "test");
}

class FeedChecks : public ::testing::Test {
  protected:
    // The folder is unique per process id and test name, so separate tests and parallel runs never
    // share a sequence record. Anything left by an earlier crashed run is removed before the test
    // starts.
    FeedChecks()
        : folder_(::testing::TempDir() + "quorvel_feed_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name()),
          record_(folder_ + "/settings/feed-sequences.json") {
        std::filesystem::remove_all(folder_);
    }
    ~FeedChecks() override { std::filesystem::remove_all(folder_); }

    const PublicKey& Pinned() const { return SigningKey(0).pair.publicKey; }

    std::optional<Feed> Verify(const std::vector<std::uint8_t>& bytes, const std::string& signature,
                               FeedError& error) const {
        // Checks against the current clock, so Future and Past decide the expiry outcome.
        return VerifyFeed(bytes, signature, Pinned(), std::time(nullptr), record_, error);
    }

    std::string folder_;
    SequenceRecord record_;
};

// The record starts empty here, so sequence 7 is taken and becomes the recorded value.
TEST_F(FeedChecks, ASignedCurrentFeedIsTakenAndItsSequenceRecorded) {
    const auto bytes = Bytes(FeedJson(7, Future).dump(2));
    FeedError error;
    const auto feed = Verify(bytes, SignWith(0, bytes), error);
    ASSERT_TRUE(feed) << error.Text();
    EXPECT_EQ(feed->product, "Quorvel blink example");
    EXPECT_EQ(feed->sequence, 7u);
    ASSERT_EQ(feed->releases.size(), 2u);
    EXPECT_TRUE(feed->releases[0].restoreBoot);
    EXPECT_FALSE(feed->releases[0].invert);
    std::uint64_t seen = 0;
    ASSERT_TRUE(record_.Seen(feed->product, Pinned().id, seen, error)) << error.Text();
    EXPECT_EQ(seen, 7u);
    // The same feed again is no replay: the sequence only must not go down.
    EXPECT_TRUE(Verify(bytes, SignWith(0, bytes), error)) << error.Text();
}

// One refused feed: how it is made from a good one, and the check that must refuse it.
struct Refusal {
    const char* name;
    std::function<void(std::vector<std::uint8_t>& bytes, std::string& signature)> spoil;
    FeedCheck check;
    SignatureFailure signature;
};

// The record is preset to 5 and the base feed carries 6, so the unspoiled feed would pass. Each
// spoil breaks exactly one thing: feeds that must fail a later check are re-signed with the pinned
// key, and they keep a sequence above 5 unless the sequence is the point.
TEST_F(FeedChecks, EachSpoiledFeedIsRefusedByItsOwnCheck) {
    const Refusal refusals[] = {
        {"empty signature", [](auto&, std::string& s) { s.clear(); }, FeedCheck::Signature,
         SignatureFailure::Missing},
        {"truncated signature", [](auto&, std::string& s) { s.resize(s.size() / 2); },
         FeedCheck::Signature, SignatureFailure::Malformed},
        {"signature cut inside its base64",
         [](auto&, std::string& s) {
             // This is the start of the signature's second line. The next line keeps its first 40
             // characters and then resumes at that line's own newline, so the rest of the base64
             // on it is dropped.
             const std::size_t line = s.find('\n') + 1;
             s = s.substr(0, line + 40) + s.substr(s.find('\n', line));
         },
         FeedCheck::Signature, SignatureFailure::Malformed},
        {"another key's signature", [](auto& b, std::string& s) { s = SignWith(1, b); },
         FeedCheck::Signature, SignatureFailure::OtherKey},
        {"one changed byte", [](auto& b, std::string&) { b[b.size() / 2] ^= 0x01; },
         FeedCheck::Signature, SignatureFailure::Invalid},
        {"one byte appended", [](auto& b, std::string&) { b.push_back(' '); }, FeedCheck::Signature,
         SignatureFailure::Invalid},
        {"expired feed",
         [](auto& b, std::string& s) {
             // Sequence 8 would pass the sequence check, so only the expiry can refuse this feed.
             b = Bytes(FeedJson(8, Past).dump());
             s = SignWith(0, b);
         },
         FeedCheck::Expiry, SignatureFailure::None},
        {"replayed older feed",
         [](auto& b, std::string& s) {
             // Sequence 4 is below the recorded 5, which makes the feed a replay even though its
             // signature and expiry are good.
             b = Bytes(FeedJson(4, Future).dump());
             s = SignWith(0, b);
         },
         FeedCheck::Sequence, SignatureFailure::None},
        {"feed over 1 MiB",
         [](auto& b, std::string& s) {
             auto json = FeedJson(9, Future);
             // The padding alone is MaxFeedBytes long, so the whole document is over the limit.
             json["padding"] = std::string(MaxFeedBytes, 'x');
             b = Bytes(json.dump());
             s = SignWith(0, b);
         },
         FeedCheck::Size, SignatureFailure::None},
        {"signed but not a feed",
         [](auto& b, std::string& s) {
             auto json = FeedJson(9, Future);
             json.erase("sequence");
             b = Bytes(json.dump());
             s = SignWith(0, b);
         },
         FeedCheck::Format, SignatureFailure::None},
        {"a release with a bad digest",
         [](auto& b, std::string& s) {
             auto json = FeedJson(9, Future);
             json["releases"][0]["sha256"] = "ABC";
             b = Bytes(json.dump());
             s = SignWith(0, b);
         },
         FeedCheck::Format, SignatureFailure::None},
    };
    // The installation already took sequence 5.
    FeedError error;
    // Seen under the pinned key's id, which is the record that Verify consults.
    ASSERT_TRUE(record_.Record("Quorvel blink example", Pinned().id, 5, error)) << error.Text();
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        auto bytes = Bytes(FeedJson(6, Future).dump(2));
        std::string signature = SignWith(0, bytes);
        refusal.spoil(bytes, signature);
        FeedError refused;
        EXPECT_FALSE(Verify(bytes, signature, refused));
        EXPECT_EQ(FeedCheckName(refused.check), std::string(FeedCheckName(refusal.check)))
            << refused.Text();
        EXPECT_EQ(refused.signature, refusal.signature) << refused.Text();
        // A result of rfind at position 0 equal to 0 means the text starts with "<check> check
        // failed: ".
        EXPECT_EQ(
            refused.Text().rfind(std::string(FeedCheckName(refusal.check)) + " check failed: ", 0),
            0u)
            << refused.Text();
        EXPECT_FALSE(refused.remedy.empty());
        std::uint64_t seen = 0;
        // Every refusal must leave the record at 5, including the expired feed at 8 and the
        // oversized feed at 9.
        ASSERT_TRUE(record_.Seen("Quorvel blink example", Pinned().id, seen, refused));
        EXPECT_EQ(seen, 5u) << "a refused feed must not move the record";
    }
}

// Sequence 50 is recorded under the second key, yet the pinned key's feed at 6 is taken, so one
// key's record never blocks another's.
TEST_F(FeedChecks, TheSequenceIsKeptPerKey) {
    FeedError error;
    ASSERT_TRUE(
        record_.Record("Quorvel blink example", SigningKey(1).pair.publicKey.id, 50, error));
    const auto bytes = Bytes(FeedJson(6, Future).dump());
    EXPECT_TRUE(Verify(bytes, SignWith(0, bytes), error)) << error.Text();
}

TEST_F(FeedChecks, ADamagedRecordRefusesRatherThanForgets) {
    std::filesystem::create_directories(folder_ + "/settings");
    // The record file now exists but is not valid JSON.
    std::ofstream(record_.Path()) << "{not json";
    const auto bytes = Bytes(FeedJson(6, Future).dump());
    FeedError error;
    // The unreadable record is reported as a State refusal rather than read as empty, which would
    // let an older feed through.
    EXPECT_FALSE(Verify(bytes, SignWith(0, bytes), error));
    EXPECT_EQ(error.check, FeedCheck::State) << error.Text();
}

TEST(FeedReleases, LatestFollowsTheChannelAndAPinnedVersionStaysItself) {
    FeedError error;
    auto json = FeedJson(1, Future);
    // Stable now holds 1.0 and 1.0.1, and beta holds 1.1 and 1.2-rc1.
    json["releases"].push_back(ReleaseJson("1.0.1", "stable"));
    json["releases"].push_back(ReleaseJson("1.2-rc1", "beta"));
    const auto feed = ParseFeed(json.dump(), error);
    ASSERT_TRUE(feed) << error.Text();
    EXPECT_EQ(ChooseRelease(*feed, "latest", "stable", error)->version, "1.0.1");
    EXPECT_EQ(ChooseRelease(*feed, "latest", "beta", error)->version, "1.2-rc1");
    EXPECT_EQ(ChooseRelease(*feed, "1.0", "stable", error)->version, "1.0");
    // 1.1 exists only on beta, so asking for it on stable fails, and the error text points to
    // "--channel beta".
    EXPECT_FALSE(ChooseRelease(*feed, "1.1", "stable", error));
    EXPECT_NE(error.Text().find("--channel beta"), std::string::npos) << error.Text();
    EXPECT_FALSE(ChooseRelease(*feed, "2.0", "beta", error));
    // A version found on no channel is reported under the Release check.
    EXPECT_EQ(error.check, FeedCheck::Release);
}

TEST(FeedReleases, VersionsCompareAsNumbers) {
    // Segments compare as numbers, so 9 < 10. A missing trailing segment counts as 0, and a "-rc1"
    // suffix ranks below the plain release.
    EXPECT_LT(CompareVersions("1.9", "1.10"), 0);
    EXPECT_EQ(CompareVersions("1.0", "1.0.0"), 0);
    EXPECT_LT(CompareVersions("1.2-rc1", "1.2"), 0);
    EXPECT_GT(CompareVersions("2", "1.99.99"), 0);
}

TEST(FeedFirmware, SizeAndDigestMustBeTheReleases) {
    nlohmann::ordered_json json = FeedJson(1, Future);
    FeedError error;
    auto feed = ParseFeed(json.dump(), error);
    ASSERT_TRUE(feed);
    Release release = feed->releases[0];
    const auto firmware = Bytes(Firmware);
    // The release is given the real size and digest of Firmware, so the unchanged bytes must pass.
    release.size = firmware.size();
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, firmware.data(), firmware.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    release.sha256 = hex;
    EXPECT_TRUE(CheckFirmware(release, firmware, error)) << error.Text();
    auto swapped = firmware;
    // Flipping one bit keeps the size, so only the digest differs.
    swapped[3] ^= 1;
    EXPECT_FALSE(CheckFirmware(release, swapped, error));
    EXPECT_NE(error.reason.find("SHA-256"), std::string::npos);
    // With one byte added, the size no longer matches either, and the test expects the reason to
    // mention bytes.
    swapped.push_back('\n');
    EXPECT_FALSE(CheckFirmware(release, swapped, error));
    EXPECT_NE(error.reason.find("bytes"), std::string::npos);
}

TEST(FeedFirmware, AFeedNamesOnlyFilesBelowItsFolder) {
    FeedError error;
    const auto where = LocalFeedLocation("file:///srv/feed/feed.json", error);
    ASSERT_TRUE(where) << error.Text();
    // The signature is looked for beside the feed, under its name plus ".minisig".
    EXPECT_EQ(where->signaturePath, "/srv/feed/feed.json.minisig");
    EXPECT_EQ(*FirmwarePath(*where, "fw/blink-1.0.hex", error), "/srv/feed/fw/blink-1.0.hex");
    // Refused names: an absolute path, parent steps that climb out of the folder (even after a
    // subfolder), a URL, a backslash separator and an empty name.
    for (const char* bad :
         {"/etc/passwd", "../x.hex", "fw/../../x.hex", "https://h/x.hex", "fw\\x.hex", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(FirmwarePath(*where, bad, error));
    }
    // Only file: URLs name a local feed, so an https location gives no result.
    EXPECT_FALSE(LocalFeedLocation("https://example.invalid/feed.json", error));
}

TEST(FeedTimes, OnlyAWholeUtcTimeIsAnExpiry) {
    // One day (86400 s) plus one second after the epoch gives 86401.
    EXPECT_EQ(ParseUtcTime("1970-01-02T00:00:01Z"), std::optional<std::time_t>(86401));
    // Refused forms: an impossible day, a date alone, hour 24, an offset other than Z, and a space
    // instead of T.
    for (const char* bad : {"2027-02-30T00:00:00Z", "2027-01-01", "2027-01-01T24:00:00Z",
                            "2027-01-01T00:00:00+01:00", "2027-01-01 00:00:00Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseUtcTime(bad));
    }
}

}  // namespace
}  // namespace quorvel::feed
