// Keys and signatures in minisign's published Ed25519 format, so that a maker can check what this
// program signs with `minisign -V`, and sign with `minisign -S` what it checks.
//
//   public key file:  "untrusted comment: ...\n" base64("Ed" key_id[8] public_key[32]) "\n"
//   secret key file:  "untrusted comment: ...\n" base64("Ed" "Sc" "B2" salt[32] opslimit[8]
//                     memlimit[8] (key_id[8] secret_key[64] checksum[32]) XOR scrypt) "\n"
//   signature file:   "untrusted comment: ...\n" base64("ED" key_id[8] Ed25519(BLAKE2b-512(file)))
//                     "\ntrusted comment: TEXT\n" base64(Ed25519(signature[64] TEXT)) "\n"
//
// Numbers are little-endian; checksum is BLAKE2b-256("Ed" key_id secret_key); scrypt is
// scrypt-salsa20/8-sha256 of the password with the salt and limits stored. Every primitive comes
// from libsodium.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::feed {

using KeyId = std::array<std::uint8_t, 8>;
using PublicKeyBytes = std::array<std::uint8_t, 32>;

struct PublicKey {
    KeyId id{};
    PublicKeyBytes key{};
};

// The key id as minisign shows it: 16 upper-case hexadecimal digits of the little-endian number.
std::string KeyIdText(const KeyId& id);

// The key's one-line form ("RW..."), as `minisign -P` takes it.
std::string PublicKeyBase64(const PublicKey& key);

// A public key file's text, or the one-line form alone: nullopt with `error` when it is neither.
std::optional<PublicKey> ParsePublicKey(const std::string& text, std::string& error);

// The public key file for `key`.
std::string PublicKeyFile(const PublicKey& key);

// Cost of the password's scrypt, stored in the secret key file.
struct KdfLimits {
    std::uint64_t opsLimit = 0;
    std::uint64_t memLimit = 0;
};
// What `keygen` uses: libsodium's "sensitive" limits (1 GiB, about two seconds), as minisign's own.
KdfLimits StrongKdfLimits();
// libsodium's "interactive" limits (16 MiB): for test keys only, where speed matters more.
KdfLimits TestKdfLimits();

// A new key pair: both files' texts. False with `error` when the password is empty or the key
// derivation fails (out of memory).
struct NewKeyPair {
    PublicKey publicKey;
    std::string publicFile;
    std::string secretFile;
};
bool GenerateKeyPair(const std::string& password, const KdfLimits& limits, NewKeyPair& pair,
                     std::string& error);

// A secret key opened with its password. Its bytes are wiped when it goes.
class SecretKey {
  public:
    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;

    const KeyId& Id() const { return id_; }
    PublicKey Public() const;

    // The signature file for `message`, `trustedComment` signed with it: prehashed ("ED", over
    // the message's BLAKE2b-512), or legacy ("Ed", over the message itself), which a browser's
    // Ed25519 can check too.
    enum class Algorithm { Prehashed, Legacy };
    std::string Sign(const std::uint8_t* message, std::size_t size,
                     const std::string& trustedComment,
                     Algorithm algorithm = Algorithm::Prehashed) const;

  private:
    friend bool OpenSecretKey(const std::string&, const std::string&, SecretKey&, std::string&);
    KeyId id_{};
    std::array<std::uint8_t, 64> secret_{};
};

// Opens a secret key file with its password. A wrong password is told as such (the checksum does
// not match); false with `error` for anything else (not a minisign secret key, an unknown
// algorithm, key derivation limits beyond the strong ones).
bool OpenSecretKey(const std::string& fileText, const std::string& password, SecretKey& key,
                   std::string& error);

// Why a signature was refused, one reason each.
enum class SignatureFailure {
    None,
    Missing,        // no signature, or an empty file
    Malformed,      // not the four lines of a signature file, bad base64, a wrong length
    Algorithm,      // neither "ED" nor "Ed"
    OtherKey,       // made by another key than the one pinned (its key id differs)
    Invalid,        // the signature does not hold for these bytes: they changed, or it is forged
    CommentForged,  // the trusted comment does not hold under the global signature
};

// What checking a signature found.
struct SignatureCheck {
    SignatureFailure failure = SignatureFailure::None;
    std::string reason;          // for people: what was wrong, expected and found
    std::string trustedComment;  // when it held
    KeyId signedBy{};            // the key id the signature names, once read
    bool ok() const { return failure == SignatureFailure::None; }
};

// Checks the signature file's text against `key` for `message`. Takes prehashed ("ED")
// signatures and, as minisign does, the legacy ("Ed") ones over the bytes themselves.
SignatureCheck VerifySignature(const PublicKey& key, const std::uint8_t* message, std::size_t size,
                               const std::string& signatureText);

// A short name of each failure, for JSON and the test vectors ("other-key", ...).
const char* SignatureFailureName(SignatureFailure failure);

}  // namespace quorvel::feed
