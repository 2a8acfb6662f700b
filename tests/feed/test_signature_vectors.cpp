// Every signature verifier of this project gives the answers tests/feed/vectors.json holds: this
// one, and the web page's. Some vectors were made by Debian's minisign, the others by
// `quorvel-loader sign` and then changed as each names (tests/feed/make-vectors.sh).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "feed/signature.h"

namespace quorvel::feed {
namespace {

// Parses the vectors file once, on first call: C++ runs the initialiser of a function-local static
// only once, and each later call returns the same parsed tree. The path comes from
// QUORVEL_SOURCE_DIR, so the file is read from the source tree. If the file cannot be opened, the
// string is empty and nlohmann's parse throws.
const nlohmann::json& Vectors() {
    static const nlohmann::json vectors = [] {
        std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/tests/feed/vectors.json");
        return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    }();
    return vectors;
}

TEST(SignatureVectors, EachVerdictIsTheOneTheTableNames) {
    const nlohmann::json& vectors = Vectors();
    ASSERT_TRUE(vectors.contains("vectors"));
    std::size_t valid = 0, refused = 0, byMinisign = 0;
    // Each vector names its key by a label looked up in the "keys" table. It also holds a message,
    // a signature text and a verdict string, which must match SignatureFailureName's text for the
    // check's failure code exactly.
    for (const nlohmann::json& vector : vectors["vectors"]) {
        const std::string name = vector["name"];
        // Every failure inside this iteration is tagged with the vector's name.
        SCOPED_TRACE(name);
        std::string error;
        const auto key = ParsePublicKey(
            vectors["keys"][vector["key"].get<std::string>()].get<std::string>(), error);
        // An ASSERT here ends the whole test, not just this vector, when a table key fails to
        // parse.
        ASSERT_TRUE(key) << error;
        const std::string message = vector["message"];
        const SignatureCheck check =
            VerifySignature(*key, reinterpret_cast<const std::uint8_t*>(message.data()),
                            message.size(), vector["signature"].get<std::string>());
        EXPECT_EQ(std::string(SignatureFailureName(check.failure)),
                  vector["verdict"].get<std::string>())
            << check.reason;
        // A vector without "trusted_comment" falls back to "(not valid)". A valid vector lacking
        // that field then passes only if the verifier reports exactly that text.
        if (check.ok()) {
            EXPECT_EQ(check.trustedComment, vector.value("trusted_comment", "(not valid)"));
            ++valid;
        } else {
            // A refusal must carry a reason as well as a failure code.
            EXPECT_FALSE(check.reason.empty());
            ++refused;
        }
        // value() yields "" when "made_by" is absent, so only vectors marked minisign are counted.
        if (vector.value("made_by", "") == "minisign") ++byMinisign;
    }
    // The table must hold both kinds, and minisign's own signatures.
    EXPECT_GE(valid, 2u);
    // Lower bounds, because a loop over no vectors, or over a trimmed table, would otherwise pass.
    EXPECT_GE(refused, 6u);
    EXPECT_GE(byMinisign, 1u);
}

// The table's "test" key must equal the example key file, compared by base64 text. "other" must
// differ from it by key id.
TEST(SignatureVectors, TheKeysAreTheExampleTestKeyAndAnother) {
    std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/examples/feed/test-key.pub");
    const std::string file(std::istreambuf_iterator<char>(in), {});
    std::string error;
    const auto example = ParsePublicKey(file, error);
    ASSERT_TRUE(example) << error;
    // error is reused across parses; it only matters for the assert that follows each one.
    const auto test = ParsePublicKey(Vectors()["keys"]["test"].get<std::string>(), error);
    ASSERT_TRUE(test) << error;
    EXPECT_EQ(PublicKeyBase64(*example), PublicKeyBase64(*test));
    const auto other = ParsePublicKey(Vectors()["keys"]["other"].get<std::string>(), error);
    ASSERT_TRUE(other) << error;
    EXPECT_NE(KeyIdText(other->id), KeyIdText(test->id));
}

TEST(SecretKeys, AKeyOpensOnlyWithItsPasswordAndItsSignaturesHold) {
    NewKeyPair pair;
    std::string error;
    ASSERT_TRUE(GenerateKeyPair("correct horse", TestKdfLimits(), pair, error)) << error;
    SecretKey wrong;
    // The password lacks one final character. The refusal must say "wrong password", checked as a
    // substring of error.
    EXPECT_FALSE(OpenSecretKey(pair.secretFile, "correct hors", wrong, error));
    EXPECT_NE(error.find("wrong password"), std::string::npos) << error;
    SecretKey key;
    ASSERT_TRUE(OpenSecretKey(pair.secretFile, "correct horse", key, error)) << error;
    // The opened key must be the generated one: the same id and the same public key.
    EXPECT_EQ(KeyIdText(key.Id()), KeyIdText(pair.publicKey.id));
    EXPECT_EQ(PublicKeyBase64(key.Public()), PublicKeyBase64(pair.publicKey));
    const std::string message = "{\"releases\": []}\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    const std::string signature = key.Sign(bytes, message.size(), "release feed 7");
    // Verification goes through the written public file rather than pair.publicKey, so the file's
    // text must parse back to a key that accepts the signature.
    const auto publicKey = ParsePublicKey(pair.publicFile, error);
    ASSERT_TRUE(publicKey) << error;
    const SignatureCheck check = VerifySignature(*publicKey, bytes, message.size(), signature);
    EXPECT_TRUE(check.ok()) << check.reason;
    EXPECT_EQ(check.trustedComment, "release feed 7");
    // The secret key never lies in the file in the clear: its text is not the key's bytes
    // under any password-free reading.
    EXPECT_FALSE(OpenSecretKey(pair.secretFile, "", wrong, error));
}

TEST(SecretKeys, AnEmptyPasswordMakesNoKey) {
    NewKeyPair pair;
    std::string error;
    // An empty password is refused outright and must leave the secret file text empty.
    EXPECT_FALSE(GenerateKeyPair("", TestKdfLimits(), pair, error));
    EXPECT_TRUE(pair.secretFile.empty());
}

}  // namespace
}  // namespace quorvel::feed
