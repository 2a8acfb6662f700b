// quorvel-loader keygen NAME
// quorvel-loader sign FILE --key SECRETKEY [--trusted-comment TEXT] [--legacy]
// quorvel-loader releases --feed PATH --key PUBKEY [--channel stable|beta] [--json]
//
// Keys and signatures are minisign's: `minisign -V -p NAME.pub -m FILE` checks what `sign`
// wrote, and `minisign -S -s NAME.key` signs with a key `keygen` made.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "cli/commands.h"
#include "cli/feed_access.h"
#include "cli/json_lines.h"
#include "cli/printable_text.h"
#include "platform/file_access.h"
#include "platform/secret_input.h"

namespace quorvel::cli {

#ifdef QUORVEL_HAVE_FEED

namespace {

// Reads the password once, or twice for a new key (both must match). On failure prints why and
// sets ExitBadInput.
bool ReadPassword(bool twice, std::string& password, CommandResult& result) {
    // ReadSecretLine shows the prompt and reads one line into `password`. If it fails, its reason
    // is reported with ExitBadInput and nothing is returned to the caller.
    std::string error;
    if (!platform::ReadSecretLine("Password: ", password, error)) {
        Fail(result, ExitBadInput, "password: " + error);
        return false;
    }
    // Sign opens an existing key, so one read is enough for it. Only keygen asks twice, so that a
    // mistyped password is caught before a key protected by it is written.
    if (!twice) return true;
    std::string again;
    if (!platform::ReadSecretLine("Password (again): ", again, error)) {
        // The caller wipes the password only after a successful read, so on this failing path the
        // first copy is wiped here before returning.
        platform::WipeSecret(password);
        Fail(result, ExitBadInput, "password: " + error);
        return false;
    }
    // The comparison result is kept in a bool so that the second copy can be wiped at once,
    // whatever the outcome. On a mismatch the first copy is wiped too, and the caller gets false
    // with nothing written.
    const bool same = again == password;
    platform::WipeSecret(again);
    if (!same) {
        platform::WipeSecret(password);
        Fail(result, ExitBadInput, "the two passwords differ: nothing was written");
        return false;
    }
    return true;
}

// Both target files are checked before the password is asked, so an existing half of a pair
// already stops the command. For example, NAME "k" with only k.key present fails with ExitBadInput
// and no prompt. The error_code overload keeps a failing existence query from throwing.
void Keygen(const std::string& name, bool testKdf, CommandResult& result) {
    const std::string publicPath = name + ".pub";
    const std::string secretPath = name + ".key";
    std::error_code code;
    for (const std::string& path : {publicPath, secretPath}) {
        if (std::filesystem::exists(path, code)) {
            Fail(result, ExitBadInput,
                 path + " already exists: a key is never overwritten (choose another NAME)");
            return;
        }
    }
    std::string password;
    // After a false return, ReadPassword has already reported the failure and wiped both copies,
    // so Keygen just stops.
    if (!ReadPassword(true, password, result)) return;
    feed::NewKeyPair pair;
    std::string error;
    // The hidden --test-kdf flag picks the light scrypt limits; every other run uses the strong
    // ones.
    const bool made = feed::GenerateKeyPair(
        password, testKdf ? feed::TestKdfLimits() : feed::StrongKdfLimits(), pair, error);
    // The password is wiped as soon as GenerateKeyPair returns, before its result is checked, so
    // it is cleared on the failing path and the succeeding path alike.
    platform::WipeSecret(password);
    if (!made) {
        Fail(result, ExitBadInput, error);
        return;
    }
    // The secret key is written first, through CreateNewPrivateFile, and the public key only after
    // it succeeds. If the public write then fails, the secret file stays on disk, and a rerun with
    // the same NAME is refused by the existence check above.
    if (!platform::CreateNewPrivateFile(
            secretPath, reinterpret_cast<const std::uint8_t*>(pair.secretFile.data()),
            pair.secretFile.size(), error)) {
        Fail(result, ExitBadInput, secretPath + ": cannot write the secret key (" + error + ")");
        return;
    }
    if (!platform::WriteWholeFile(publicPath,
                                  reinterpret_cast<const std::uint8_t*>(pair.publicFile.data()),
                                  pair.publicFile.size(), error)) {
        Fail(result, ExitBadInput, publicPath + ": cannot write the public key (" + error + ")");
        return;
    }
    // Only the key id and the public key's base64 text reach standard output. Paths go through
    // Printable so that control characters in NAME show escaped.
    std::printf("key %s\n", feed::KeyIdText(pair.publicKey.id).c_str());
    std::printf("public key %s: %s\n", Printable(publicPath).c_str(),
                feed::PublicKeyBase64(pair.publicKey).c_str());
    std::printf("secret key %s, protected by the password: keep both secret\n",
                Printable(secretPath).c_str());
}

// A feed (a JSON object with "releases") is checked before it is signed: its form, and each
// release's firmware beside it, so a maker never signs a feed that every front would refuse.
bool CheckFeedBeforeSigning(const std::string& path, const std::vector<std::uint8_t>& bytes,
                            CommandResult& result) {
    // The last argument turns exceptions off, so malformed JSON yields a discarded value instead
    // of throwing. Anything that is not an object with "releases" counts as an ordinary file and
    // is signed unchecked: a HEX file or a JSON array returns true here.
    const nlohmann::json parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("releases")) return true;
    feed::FeedError error;
    const std::optional<feed::Feed> feed =
        feed::ParseFeed(std::string(bytes.begin(), bytes.end()), error);
    if (!feed) {
        Fail(result, ExitBadInput, path + ": not signed: " + error.reason);
        return false;
    }
    // The feed's location, taken from its local path, is what FirmwarePath resolves each release's
    // firmware entry against.
    const std::optional<feed::FeedLocation> where = feed::LocalFeedLocation(path, error);
    // The releases are checked in the feed's order, and the first one that fails stops the whole
    // check. Releases after it are not examined.
    for (const feed::Release& release : feed->releases) {
        const std::optional<std::string> firmware =
            feed::FirmwarePath(*where, release.firmware, error);
        if (!firmware) {
            Fail(result, ExitBadInput, path + ": not signed: " + error.reason);
            return false;
        }
        std::vector<std::uint8_t> firmwareBytes;
        std::string reason;
        // A read result other than Read with an empty reason is reported as "too large". Sign uses
        // the same wording for the file it was given.
        if (platform::ReadWholeFile(*firmware, firmwareBytes, reason) !=
            platform::ReadFileResult::Read) {
            Fail(result, ExitBadInput,
                 path + ": not signed: release " + release.version + ": " + *firmware +
                     ": cannot read (" + (reason.empty() ? "too large" : reason) + ")");
            return false;
        }
        // CheckFirmware compares the firmware bytes with the release's entry (its size and
        // SHA-256, as the sign command's help states) and fills `error` when they differ.
        if (!feed::CheckFirmware(release, firmwareBytes, error)) {
            Fail(result, ExitBadInput, path + ": not signed: " + error.reason);
            return false;
        }
    }
    return true;
}

// The steps run in this order: read the file, check it when it is a feed, read the key file, then
// ask for the password. Any failure before the password read therefore ends the command without a
// prompt.
void Sign(const std::string& file, const std::string& keyPath, const std::string& comment,
          bool legacy, CommandResult& result) {
    std::vector<std::uint8_t> bytes;
    std::string reason;
    if (platform::ReadWholeFile(file, bytes, reason) != platform::ReadFileResult::Read) {
        Fail(result, ExitBadInput,
             file + ": cannot read (" + (reason.empty() ? "too large" : reason) + ")");
        return;
    }
    if (!CheckFeedBeforeSigning(file, bytes, result)) return;
    std::vector<std::uint8_t> keyBytes;
    if (platform::ReadWholeFile(keyPath, keyBytes, reason) != platform::ReadFileResult::Read) {
        Fail(result, ExitBadInput, keyPath + ": cannot read the secret key (" + reason + ")");
        return;
    }
    std::string password;
    if (!ReadPassword(false, password, result)) return;
    feed::SecretKey key;
    std::string error;
    // The password is wiped right after OpenSecretKey on both outcomes. Only the opened key in
    // `key` is kept for signing.
    const bool opened =
        feed::OpenSecretKey(std::string(keyBytes.begin(), keyBytes.end()), password, key, error);
    platform::WipeSecret(password);
    if (!opened) {
        Fail(result, ExitBadInput, keyPath + ": " + error);
        return;
    }
    std::string trusted = comment;
    // With no --trusted-comment, the comment is built from the current time and the file's name
    // without its folders. For example, signing fw/feed.json uses "feed.json".
    if (trusted.empty()) {
        trusted = feed::TrustedComment(std::time(nullptr),
                                       std::filesystem::path(file).filename().string());
    }
    // Both a given comment and the default one must be a single line, so either a \n or a \r
    // anywhere in it is refused with ExitBadInput.
    if (trusted.find('\n') != std::string::npos || trusted.find('\r') != std::string::npos) {
        Fail(result, ExitBadInput, "--trusted-comment must be one line");
        return;
    }
    // Prehashed is the default algorithm. --legacy selects minisign's legacy Ed25519 signature
    // over the file bytes themselves, as the flag's help describes.
    const std::string signature = key.Sign(
        bytes.data(), bytes.size(), trusted,
        legacy ? feed::SecretKey::Algorithm::Legacy : feed::SecretKey::Algorithm::Prehashed);
    // The signature goes beside the signed file under the same name plus ".minisig", for example
    // fw/feed.json.minisig.
    const std::string signaturePath = file + ".minisig";
    if (!platform::WriteWholeFile(signaturePath,
                                  reinterpret_cast<const std::uint8_t*>(signature.data()),
                                  signature.size(), error)) {
        Fail(result, ExitBadInput, signaturePath + ": cannot write the signature (" + error + ")");
        return;
    }
    std::printf("signed %s with key %s: %s\n", Printable(file).c_str(),
                feed::KeyIdText(key.Id()).c_str(), Printable(signaturePath).c_str());
}

void Releases(const std::string& location, const std::string& key, const std::string& channel,
              bool json, CommandResult& result) {
    // OpenCheckedFeed loads the feed, checks it against the key, and reports any failure through
    // `result`, so an empty answer only needs a return here.
    const std::optional<CheckedFeed> checked = OpenCheckedFeed(location, key, result);
    if (!checked) return;
    const feed::Feed& feed = checked->feed;
    // The newest release is looked up once for the chosen channel. Each listed release is then
    // marked by comparing its version text with that one's.
    const std::optional<feed::Release> newest = feed::NewestRelease(feed, channel);
    if (json) {
        nlohmann::ordered_json head = {{"event", "feed"},
                                       {"product", feed.product},
                                       {"sequence", feed.sequence},
                                       {"expires", feed.expires},
                                       {"key", feed::KeyIdText(checked->key.id)}};
        // "next_key" appears only when the feed names a next key. JSON carries its base64 text,
        // while the text output shows only its id.
        if (feed.nextKey) head["next_key"] = feed::PublicKeyBase64(*feed.nextKey);
        WriteJsonLine(head);
    } else {
        std::printf("%s: sequence %llu, expires %s, signed by key %s\n",
                    Printable(feed.product).c_str(), static_cast<unsigned long long>(feed.sequence),
                    feed.expires.c_str(), feed::KeyIdText(checked->key.id).c_str());
        if (feed.nextKey) std::printf("next key %s\n", feed::KeyIdText(feed.nextKey->id).c_str());
    }
    for (const feed::Release& release : feed.releases) {
        // A stable release is always listed. A release of any other channel is listed only with
        // --channel beta, so with "beta" every release is shown and with "stable" only the stable
        // ones.
        const bool onChannel = release.channel == "stable" || channel == "beta";
        if (!onChannel) continue;
        const bool isNewest = newest && newest->version == release.version;
        if (json) {
            nlohmann::ordered_json line = ReleaseEvent(feed, release, "release");
            line["newest"] = isNewest;
            WriteJsonLine(line);
            continue;
        }
        // The suffix names the adapter settings a release asks for. A release with both flags set
        // gets ", needs Invert DTR RTS, needs Restore boot" after its byte count.
        std::string needs;
        if (release.invert) needs += ", needs Invert DTR RTS";
        if (release.restoreBoot) needs += ", needs Restore boot";
        std::printf("%s\t%s\t%s\t%s\t%llu bytes%s%s\n", Printable(release.version).c_str(),
                    release.channel.c_str(), release.date.c_str(), Printable(release.name).c_str(),
                    static_cast<unsigned long long>(release.size), needs.c_str(),
                    isNewest ? "\tnewest" : "");
    }
}

}  // namespace

#endif

// The options live in a shared_ptr captured by the callback, so they outlive this function; CLI11
// fills them while parsing, before the callback runs. `result` is captured by reference and must
// outlive the app.
void AddKeygenCommand(CLI::App& app, CommandResult& result) {
    struct Options {
        std::string name;
        bool testKdf = false;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "keygen",
        "Make a key pair for signing firmware feeds (minisign's format): NAME.pub and NAME.key, "
        "the secret key protected by a password read from the terminal (or, when standard input "
        "is no terminal, its first two lines)");
    command->add_option("NAME", options->name, "The key files' path without .pub and .key")
        ->required();
    // For tests (not shown in --help): scrypt's light limits, so that a test key is made fast.
    command->add_flag("--test-kdf", options->testKdf)->group("");
    // In a build without QUORVEL_HAVE_FEED, the command still exists, but its callback only
    // reports through FailFeedAbsent.
    command->callback([options, &result] {
#ifdef QUORVEL_HAVE_FEED
        Keygen(options->name, options->testKdf, result);
#else
        FailFeedAbsent(result);
#endif
    });
}

// This is registered the same way as keygen: the options are shared with the callback, and the
// check of the file and key happens only when the callback runs.
void AddSignCommand(CLI::App& app, CommandResult& result) {
    struct Options {
        std::string file;
        std::string key;
        std::string comment;
        bool legacy = false;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "sign",
        "Sign FILE (a firmware feed, or any file) with a secret key: writes FILE.minisig, which "
        "`minisign -V` checks too; a feed is checked first (its form, each firmware's size and "
        "SHA-256)");
    command->add_option("FILE", options->file, "The file to sign")->required();
    command->add_option("--key", options->key, "The secret key (NAME.key from keygen)")->required();
    command->add_option("--trusted-comment", options->comment,
                        "The signed comment (default: timestamp and file name, as minisign's)");
    command->add_flag("--legacy", options->legacy,
                      "Sign with minisign's legacy Ed algorithm (Ed25519 over the file itself, as "
                      "minisign -S -l): the one signature every front checks, the web page too");
    command->callback([options, &result] {
#ifdef QUORVEL_HAVE_FEED
        Sign(options->file, options->key, options->comment, options->legacy, result);
#else
        FailFeedAbsent(result);
#endif
    });
}

// The channel defaults to "stable", and CLI::IsMember rejects any other value at parse time, so
// Releases only ever sees "stable" or "beta".
void AddReleasesCommand(CLI::App& app, CommandResult& result) {
    struct Options {
        std::string feed;
        std::string key;
        std::string channel = "stable";
        bool json = false;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand(
        "releases",
        "Check a signed firmware feed and list its releases, the newest marked (exit status 0 "
        "checked, 2 bad usage or key, 5 the feed failed a check)");
    command->add_option("--feed", options->feed, "The feed: its path, its folder or a file:// URL")
        ->required();
    command->add_option("--key", options->key, "The feed's public key (file or RW...)")->required();
    command
        ->add_option("--channel", options->channel,
                     "stable (default) or beta (beta and stable releases)")
        ->check(CLI::IsMember({"stable", "beta"}));
    command->add_flag("--json", options->json, "JSON lines: the feed, then one line a release");
    command->callback([options, &result] {
#ifdef QUORVEL_HAVE_FEED
        Releases(options->feed, options->key, options->channel, options->json, result);
#else
        FailFeedAbsent(result);
#endif
    });
}

}  // namespace quorvel::cli
