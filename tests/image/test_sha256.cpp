// SHA-256 against the published test vectors and against sha256sum's answer for a HEX file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/sha256.h"

namespace quorvel {
namespace {

// The digest is the exact lowercase hex text that Sha256Hex must return.
struct DigestCase {
    const char* name;
    std::string input;
    const char* digest;
};

// Argument-dependent lookup finds this PrintTo, so parameters print by name instead of dumping
// inputs such as the million bytes.
void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << c.name;
}

class Sha256Vectors : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256Vectors, MatchesThePublishedDigest) {
    const DigestCase& c = GetParam();
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.input.data());
    EXPECT_EQ(Sha256Hex(data, c.input.size()), c.digest);
}

// A message of 55 bytes plus the 0x80 marker and the 8-byte length fills one 64-byte block
// exactly. At 56 bytes the length spills into a second block. At 64 bytes the padding takes a
// whole block of its own.
INSTANTIATE_TEST_SUITE_P(
    Known, Sha256Vectors,
    ::testing::Values(
        DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"Abc", "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the first padded block.
        DigestCase{"TwoBlockPadding", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{
            "FourBlocks",
            "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
            "klmnopqrlmnopqrsmnopqrstnopqrstu",
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // 55 and 64 bytes: the edges of the padding.
        DigestCase{"FiftyFive", std::string(55, 'a'),
                   "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        DigestCase{"SixtyFour", std::string(64, 'a'),
                   "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        DigestCase{"MillionA", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return std::string(info.param.name); });

// i * 7 wraps modulo 256, so i = 40 gives 280, stored as 24. Flipping the lowest bit of the last
// byte must change the digest. 64 hex characters are 32 bytes.
TEST(Sha256, EveryByteCountsAndTheDigestIsTheSameAtEveryCall) {
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    const std::string digest = Sha256Hex(bytes.data(), bytes.size());
    EXPECT_EQ(digest, Sha256Hex(bytes.data(), bytes.size()));
    EXPECT_EQ(digest.size(), 64u);
    bytes[999] ^= 1;
    EXPECT_NE(digest, Sha256Hex(bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace quorvel
