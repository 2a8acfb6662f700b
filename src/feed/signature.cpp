#include "feed/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorvel::feed {

namespace {

constexpr const char* UntrustedPrefix = "untrusted comment: ";
constexpr const char* TrustedPrefix = "trusted comment: ";
// Bytes of each binary part, as the format lays them out.
constexpr std::size_t AlgorithmBytes = 2;
constexpr std::size_t SaltBytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr std::size_t ChecksumBytes = 32;
constexpr std::size_t SecretBytes = crypto_sign_SECRETKEYBYTES;
// key id, secret key and checksum: the part the password's scrypt hides
constexpr std::size_t SealedBytes = 8 + SecretBytes + ChecksumBytes;
constexpr std::size_t SecretFileBytes = 3 * AlgorithmBytes + SaltBytes + 8 + 8 + SealedBytes;
constexpr std::size_t PublicFileBytes = AlgorithmBytes + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t SignatureLineBytes = AlgorithmBytes + 8 + crypto_sign_BYTES;
constexpr std::size_t PrehashBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
// Longest trusted comment taken: minisign's own bound.
constexpr std::size_t MaxTrustedComment = 8192;

bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string ToBase64(const std::uint8_t* data, std::size_t size) {
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Decodes exactly `size` bytes of standard base64; false for anything else.
bool FromBase64(const std::string& text, std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &got, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    return got == size && end == text.data() + text.size();
}

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The base64 line of a key file: the first line after the untrusted comment.
bool KeyLine(const std::string& text, std::string& line) {
    const std::vector<std::string> lines = Lines(text);
    if (lines.size() >= 2 && StartsWith(lines[0], UntrustedPrefix)) {
        line = lines[1];
        return true;
    }
    if (lines.size() == 1) {
        line = lines[0];
        return true;
    }
    return false;
}

std::array<std::uint8_t, PrehashBytes> Prehash(const std::uint8_t* message, std::size_t size) {
    std::array<std::uint8_t, PrehashBytes> hash{};
    crypto_generichash(hash.data(), hash.size(), message, size, nullptr, 0);
    return hash;
}

void PutLe64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t GetLe64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// BLAKE2b-256("Ed" key_id secret_key): the secret key file's check of the password.
std::array<std::uint8_t, ChecksumBytes> KeyChecksum(const KeyId& id, const std::uint8_t* secret) {
    std::array<std::uint8_t, AlgorithmBytes + 8 + SecretBytes> input{};
    std::memcpy(input.data(), "Ed", AlgorithmBytes);
    std::memcpy(input.data() + AlgorithmBytes, id.data(), id.size());
    std::memcpy(input.data() + AlgorithmBytes + 8, secret, SecretBytes);
    std::array<std::uint8_t, ChecksumBytes> sum{};
    crypto_generichash(sum.data(), sum.size(), input.data(), input.size(), nullptr, 0);
    sodium_memzero(input.data(), input.size());
    return sum;
}

// The scrypt stream that hides the sealed part; false when the derivation fails (memory).
bool KeyStream(const std::string& password, const std::uint8_t* salt, const KdfLimits& limits,
               std::uint8_t* stream) {
    return crypto_pwhash_scryptsalsa208sha256(stream, SealedBytes, password.data(), password.size(),
                                              salt, limits.opsLimit,
                                              static_cast<std::size_t>(limits.memLimit)) == 0;
}

SignatureCheck Refused(SignatureFailure failure, std::string reason) {
    SignatureCheck check;
    check.failure = failure;
    check.reason = std::move(reason);
    return check;
}

}  // namespace

std::string KeyIdText(const KeyId& id) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (int i = 7; i >= 0; --i) {
        text += digits[id[static_cast<std::size_t>(i)] >> 4];
        text += digits[id[static_cast<std::size_t>(i)] & 0xF];
    }
    return text;
}

std::string PublicKeyBase64(const PublicKey& key) {
    std::array<std::uint8_t, PublicFileBytes> raw{};
    std::memcpy(raw.data(), "Ed", AlgorithmBytes);
    std::memcpy(raw.data() + AlgorithmBytes, key.id.data(), key.id.size());
    std::memcpy(raw.data() + AlgorithmBytes + 8, key.key.data(), key.key.size());
    return ToBase64(raw.data(), raw.size());
}

std::optional<PublicKey> ParsePublicKey(const std::string& text, std::string& error) {
    if (!SodiumReady()) {
        error = "the cryptography library (libsodium) could not start";
        return std::nullopt;
    }
    std::string line;
    std::array<std::uint8_t, PublicFileBytes> raw{};
    if (!KeyLine(text, line) || !FromBase64(line, raw.data(), raw.size())) {
        error =
            "not a minisign public key (expected a line \"untrusted comment: ...\" and a "
            "base64 line of " +
            std::to_string(PublicFileBytes) + " bytes)";
        return std::nullopt;
    }
    if (std::memcmp(raw.data(), "Ed", AlgorithmBytes) != 0) {
        error = "not an Ed25519 public key (its algorithm is not \"Ed\")";
        return std::nullopt;
    }
    PublicKey key;
    std::memcpy(key.id.data(), raw.data() + AlgorithmBytes, key.id.size());
    std::memcpy(key.key.data(), raw.data() + AlgorithmBytes + 8, key.key.size());
    return key;
}

std::string PublicKeyFile(const PublicKey& key) {
    return std::string(UntrustedPrefix) + "minisign public key " + KeyIdText(key.id) + "\n" +
           PublicKeyBase64(key) + "\n";
}

KdfLimits StrongKdfLimits() {
    return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE,
            crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
}

KdfLimits TestKdfLimits() {
    return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_INTERACTIVE};
}

bool GenerateKeyPair(const std::string& password, const KdfLimits& limits, NewKeyPair& pair,
                     std::string& error) {
    if (!SodiumReady()) {
        error = "the cryptography library (libsodium) could not start";
        return false;
    }
    if (password.empty()) {
        error = "the password is empty: a secret key must be protected by a password";
        return false;
    }
    std::array<std::uint8_t, SecretFileBytes> raw{};
    std::uint8_t* at = raw.data();
    std::memcpy(at, "EdScB2", 3 * AlgorithmBytes);
    at += 3 * AlgorithmBytes;
    std::uint8_t* salt = at;
    randombytes_buf(salt, SaltBytes);
    at += SaltBytes;
    PutLe64(at, limits.opsLimit);
    PutLe64(at + 8, limits.memLimit);
    at += 16;
    std::uint8_t* sealed = at;
    KeyId id{};
    randombytes_buf(id.data(), id.size());
    std::memcpy(sealed, id.data(), id.size());
    crypto_sign_keypair(pair.publicKey.key.data(), sealed + 8);
    pair.publicKey.id = id;
    const auto sum = KeyChecksum(id, sealed + 8);
    std::memcpy(sealed + 8 + SecretBytes, sum.data(), sum.size());
    std::array<std::uint8_t, SealedBytes> stream{};
    if (!KeyStream(password, salt, limits, stream.data())) {
        sodium_memzero(raw.data(), raw.size());
        error = "the password's key derivation (scrypt) failed: not enough memory?";
        return false;
    }
    for (std::size_t i = 0; i < SealedBytes; ++i) sealed[i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
    pair.publicFile = PublicKeyFile(pair.publicKey);
    pair.secretFile = std::string(UntrustedPrefix) + "minisign encrypted secret key\n" +
                      ToBase64(raw.data(), raw.size()) + "\n";
    sodium_memzero(raw.data(), raw.size());
    return true;
}

SecretKey::~SecretKey() {
    sodium_memzero(secret_.data(), secret_.size());
}

SecretKey::SecretKey(SecretKey&& other) noexcept : id_(other.id_), secret_(other.secret_) {
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    if (this != &other) {
        id_ = other.id_;
        secret_ = other.secret_;
        sodium_memzero(other.secret_.data(), other.secret_.size());
    }
    return *this;
}

PublicKey SecretKey::Public() const {
    PublicKey key;
    key.id = id_;
    crypto_sign_ed25519_sk_to_pk(key.key.data(), secret_.data());
    return key;
}

std::string SecretKey::Sign(const std::uint8_t* message, std::size_t size,
                            const std::string& trustedComment, Algorithm algorithm) const {
    const bool prehashed = algorithm == Algorithm::Prehashed;
    std::array<std::uint8_t, SignatureLineBytes> line{};
    std::memcpy(line.data(), prehashed ? "ED" : "Ed", AlgorithmBytes);
    std::memcpy(line.data() + AlgorithmBytes, id_.data(), id_.size());
    std::uint8_t* signature = line.data() + AlgorithmBytes + 8;
    if (prehashed) {
        const auto hash = Prehash(message, size);
        crypto_sign_detached(signature, nullptr, hash.data(), hash.size(), secret_.data());
    } else {
        crypto_sign_detached(signature, nullptr, message, size, secret_.data());
    }
    std::vector<std::uint8_t> global(signature, signature + crypto_sign_BYTES);
    global.insert(global.end(), trustedComment.begin(), trustedComment.end());
    std::array<std::uint8_t, crypto_sign_BYTES> globalSignature{};
    crypto_sign_detached(globalSignature.data(), nullptr, global.data(), global.size(),
                         secret_.data());
    return std::string(UntrustedPrefix) + "signature from quorvel-loader secret key\n" +
           ToBase64(line.data(), line.size()) + "\n" + TrustedPrefix + trustedComment + "\n" +
           ToBase64(globalSignature.data(), globalSignature.size()) + "\n";
}

bool OpenSecretKey(const std::string& fileText, const std::string& password, SecretKey& key,
                   std::string& error) {
    if (!SodiumReady()) {
        error = "the cryptography library (libsodium) could not start";
        return false;
    }
    std::string line;
    std::array<std::uint8_t, SecretFileBytes> raw{};
    if (!KeyLine(fileText, line) || !FromBase64(line, raw.data(), raw.size())) {
        error =
            "not a minisign secret key (expected a line \"untrusted comment: ...\" and a "
            "base64 line of " +
            std::to_string(SecretFileBytes) + " bytes)";
        return false;
    }
    const std::uint8_t* at = raw.data();
    if (std::memcmp(at, "Ed", AlgorithmBytes) != 0) {
        error = "not an Ed25519 secret key (its algorithm is not \"Ed\")";
        return false;
    }
    if (std::memcmp(at + AlgorithmBytes, "\0\0", AlgorithmBytes) == 0) {
        error = "the secret key has no password: protect it with one first (minisign -C)";
        return false;
    }
    if (std::memcmp(at + AlgorithmBytes, "ScB2", 2 * AlgorithmBytes) != 0) {
        error =
            "the secret key uses an unknown key derivation or checksum (expected \"Sc\" and "
            "\"B2\")";
        return false;
    }
    at += 3 * AlgorithmBytes;
    const std::uint8_t* salt = at;
    at += SaltBytes;
    const KdfLimits limits{GetLe64(at), GetLe64(at + 8)};
    at += 16;
    const KdfLimits strong = StrongKdfLimits();
    if (limits.opsLimit > strong.opsLimit || limits.memLimit > strong.memLimit) {
        error = "the secret key's key derivation asks for more than " +
                std::to_string(strong.memLimit >> 20) + " MiB or " +
                std::to_string(strong.opsLimit) + " operations";
        return false;
    }
    std::array<std::uint8_t, SealedBytes> sealed{};
    if (!KeyStream(password, salt, limits, sealed.data())) {
        error = "the password's key derivation (scrypt) failed: not enough memory?";
        return false;
    }
    for (std::size_t i = 0; i < SealedBytes; ++i) sealed[i] ^= at[i];
    KeyId id{};
    std::memcpy(id.data(), sealed.data(), id.size());
    const auto sum = KeyChecksum(id, sealed.data() + 8);
    const bool match =
        sodium_memcmp(sum.data(), sealed.data() + 8 + SecretBytes, ChecksumBytes) == 0;
    if (match) {
        key.id_ = id;
        std::memcpy(key.secret_.data(), sealed.data() + 8, SecretBytes);
    }
    sodium_memzero(sealed.data(), sealed.size());
    sodium_memzero(raw.data(), raw.size());
    if (!match) error = "wrong password for this secret key (its checksum does not match)";
    return match;
}

SignatureCheck VerifySignature(const PublicKey& key, const std::uint8_t* message, std::size_t size,
                               const std::string& signatureText) {
    if (!SodiumReady())
        return Refused(SignatureFailure::Malformed,
                       "the cryptography library (libsodium) could not start");
    const std::vector<std::string> lines = Lines(signatureText);
    const bool blank = std::all_of(signatureText.begin(), signatureText.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
    if (blank) return Refused(SignatureFailure::Missing, "the signature is empty");
    if (lines.size() < 4 || !StartsWith(lines[0], UntrustedPrefix) ||
        !StartsWith(lines[2], TrustedPrefix))
        return Refused(SignatureFailure::Malformed,
                       "the signature is not a whole minisign signature (expected 4 lines: "
                       "untrusted comment, signature, trusted comment, global signature; found " +
                           std::to_string(lines.size()) + ")");
    std::array<std::uint8_t, SignatureLineBytes> line{};
    if (!FromBase64(lines[1], line.data(), line.size()))
        return Refused(SignatureFailure::Malformed,
                       "the signature's second line is not base64 of " +
                           std::to_string(SignatureLineBytes) + " bytes (cut short or damaged)");
    std::array<std::uint8_t, crypto_sign_BYTES> globalSignature{};
    if (!FromBase64(lines[3], globalSignature.data(), globalSignature.size()))
        return Refused(SignatureFailure::Malformed,
                       "the signature's fourth line is not base64 of " +
                           std::to_string(crypto_sign_BYTES) + " bytes (cut short or damaged)");
    const std::string trusted = lines[2].substr(std::strlen(TrustedPrefix));
    if (trusted.size() > MaxTrustedComment)
        return Refused(
            SignatureFailure::Malformed,
            "the trusted comment is longer than " + std::to_string(MaxTrustedComment) + " bytes");
    const bool prehashed = std::memcmp(line.data(), "ED", AlgorithmBytes) == 0;
    if (!prehashed && std::memcmp(line.data(), "Ed", AlgorithmBytes) != 0)
        return Refused(SignatureFailure::Algorithm,
                       "the signature's algorithm is neither \"ED\" nor \"Ed\"");
    KeyId signedBy{};
    std::memcpy(signedBy.data(), line.data() + AlgorithmBytes, signedBy.size());
    if (signedBy != key.id) {
        SignatureCheck check =
            Refused(SignatureFailure::OtherKey, "signed by key " + KeyIdText(signedBy) +
                                                    ", not by the pinned key " + KeyIdText(key.id));
        check.signedBy = signedBy;
        return check;
    }
    const std::uint8_t* signature = line.data() + AlgorithmBytes + 8;
    int verdict = -1;
    if (prehashed) {
        const auto hash = Prehash(message, size);
        verdict = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data());
    } else {
        verdict = crypto_sign_verify_detached(signature, message, size, key.key.data());
    }
    if (verdict != 0) {
        SignatureCheck check = Refused(
            SignatureFailure::Invalid,
            "the signature of key " + KeyIdText(key.id) +
                " does not hold for these bytes: the file was changed after signing, or the "
                "signature is forged");
        check.signedBy = signedBy;
        return check;
    }
    std::vector<std::uint8_t> global(signature, signature + crypto_sign_BYTES);
    global.insert(global.end(), trusted.begin(), trusted.end());
    if (crypto_sign_verify_detached(globalSignature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        SignatureCheck check =
            Refused(SignatureFailure::CommentForged,
                    "the trusted comment was changed after signing (the global signature does "
                    "not hold)");
        check.signedBy = signedBy;
        return check;
    }
    SignatureCheck check;
    check.trustedComment = trusted;
    check.signedBy = signedBy;
    return check;
}

const char* SignatureFailureName(SignatureFailure failure) {
    switch (failure) {
        case SignatureFailure::None:
            return "valid";
        case SignatureFailure::Missing:
            return "missing";
        case SignatureFailure::Malformed:
            return "malformed";
        case SignatureFailure::Algorithm:
            return "algorithm";
        case SignatureFailure::OtherKey:
            return "other-key";
        case SignatureFailure::Invalid:
            return "invalid";
        case SignatureFailure::CommentForged:
            return "comment-forged";
    }
    return "unknown";
}

}  // namespace quorvel::feed
