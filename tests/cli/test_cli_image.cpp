// quorvel-loader as a process: --version, --help, the image and packets commands, and how it
// reports a bad file or bad usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_test_support.h"
#include "image/hex_reader.h"
#include "transfer/bootloader_protocol.h"

namespace quorvel {
namespace {

using test::ReadBytes;
using test::RunLoader;

// The example hex file in the source tree, the input for most tests here.
const std::string Example = std::string(QUORVEL_SOURCE_DIR) + "/examples/blink.hex";

// Computes the expected bytes through the library itself: load the hex, patch the reset vector if
// asked, and keep the first UploadSize bytes that the image command writes.
std::vector<std::uint8_t> ExpectedImage(const std::string& hexFile, bool patch) {
    FlashImageBytes image{};
    const HexLoadResult result = LoadHexFile(image, hexFile);
    EXPECT_TRUE(result.ok) << result.Message();
    if (patch) PatchResetVector(image);
    return std::vector<std::uint8_t>(image.begin(), image.begin() + UploadSize);
}

TEST(CliImageTest, WritesThePatchedUploadArea) {
    const test::ScratchFolder folder;
    const std::string out = folder.Path("blink.bin");
    const auto run = RunLoader({"image", Example, "--output", out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The whole stdout must match exactly. 32576 is 0x7F40, the byte count of flash
    // 0x0000..0x7F3F.
    EXPECT_EQ(run.out, Example +
                           ": 21 records used, 234 bytes stored below 0x7F40, 14 bytes of "
                           "configuration or ID words (0x200000 and up) not uploaded\nwrote 32576 "
                           "bytes (flash 0x0000..0x7F3F, reset "
                           "vector patched) to " +
                           out + "\n");
    const auto bytes = ReadBytes(out);
    ASSERT_EQ(bytes.size(), UploadSize);
    EXPECT_EQ(bytes, ExpectedImage(Example, true));
    // After patching, the image begins with the BootloaderJump bytes instead of the file's own
    // reset vector.
    EXPECT_TRUE(std::equal(BootloaderJump.begin(), BootloaderJump.end(), bytes.begin()));
}

TEST(CliImageTest, NoPatchKeepsTheFilesResetVector) {
    const test::ScratchFolder folder;
    const std::string out = folder.Path("blink.bin");
    const auto run = RunLoader({"image", Example, "-o", out, "--no-patch"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto bytes = ReadBytes(out);
    // --no-patch gives the unpatched library image.
    EXPECT_EQ(bytes, ExpectedImage(Example, false));
    // blink.hex starts with GOTO 0x0040.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4)),
              (std::vector<std::uint8_t>{0x20, 0xEF, 0x00, 0xF0}));
}

TEST(CliPacketsTest, WritesTheProbeByteAndEveryBlockPacket) {
    const test::ScratchFolder folder;
    const std::string out = folder.Path("blink.wire");
    const auto run = RunLoader({"packets", Example, "--output", out});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The counts fit 64-byte blocks: 32576 / 64 = 509 blocks, and (35122 − 1 probe byte) / 509 =
    // 69 bytes per packet.
    EXPECT_NE(run.out.find("wrote 35122 bytes (probe byte and 509 block packets) to " + out),
              std::string::npos)
        << run.out;

    FlashImageBytes image{};
    ASSERT_TRUE(LoadHexFile(image, Example).ok);
    PatchResetVector(image);
    std::vector<std::uint8_t> expected = {ProbeByte};
    std::uint8_t packet[BlockPacketSize];
    // The expected stream is the probe byte, then each block's packet in rising offset order. The
    // length comes from BuildBlockPacket, so the comparison does not depend on a fixed packet
    // size.
    for (std::size_t offset = 0; offset < UploadSize; offset += BlockSize) {
        const std::size_t length = BuildBlockPacket(image, offset, packet);
        expected.insert(expected.end(), packet, packet + length);
    }
    EXPECT_EQ(ReadBytes(out), expected);
}

// A file the reader refuses: one line on stderr naming the line, exit 2, no output written.
TEST(CliImageTest, AHexErrorIsOneLineWithExitCode2) {
    const test::ScratchFolder folder;
    const std::string hex =
        folder.Write("bad.hex", ":0400000080EF00F09D\r\n:040100001122334400\r\n:00000001FF\r\n");
    // Both commands read the file through the same reader and must report the same one-line error.
    for (const char* command : {"image", "packets"}) {
        const std::string out = folder.Path(std::string(command) + ".out");
        const auto run = RunLoader({command, hex, "--output", out});
        EXPECT_EQ(run.exitCode, 2) << command;
        EXPECT_EQ(run.err, "quorvel-loader: " + hex +
                               ":2: checksum 0x00 found, 0x51 expected; the file is damaged\n");
        EXPECT_EQ(run.out, "");
        // A failed read leaves no output file behind.
        EXPECT_FALSE(test::FileExists(out)) << command;
    }
}

TEST(CliImageTest, AMissingFileOrAnUnwritableOutputIsExitCode2) {
    const test::ScratchFolder folder;
    auto run = RunLoader({"image", folder.Path("missing.hex"), "-o", folder.Path("x.bin")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "quorvel-loader: " + folder.Path("missing.hex") +
                           ": cannot read the file (no such file); check the name and the "
                           "permissions\n");

    // The output's folder does not exist.
    run = RunLoader({"image", Example, "-o", folder.Path("no/such/folder/x.bin")});
    EXPECT_EQ(run.exitCode, 2);
    // rfind(..., 0) == 0 checks only the message's start, since the reason that follows is not
    // fixed by the test.
    EXPECT_EQ(run.err.rfind("quorvel-loader: " + folder.Path("no/such/folder/x.bin") +
                                ": cannot write the file",
                            0),
              0u)
        << run.err;
}

class CliUsageTest : public ::testing::TestWithParam<std::vector<std::string>> {};

// The parameters are fixed before the scratch folder exists, so the placeholders OUT and HEX are
// replaced here.
TEST_P(CliUsageTest, BadUsageIsOneLineOnStderrWithExitCode2) {
    const test::ScratchFolder folder;
    std::vector<std::string> arguments = GetParam();
    for (auto& argument : arguments) {
        if (argument == "OUT") argument = folder.Path("out.bin");
        if (argument == "HEX") argument = Example;
    }
    const auto run = RunLoader(arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("quorvel-loader: ", 0), 0u) << run.err;
    // Exactly one newline, and it is the last character: one line on stderr.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_FALSE(test::FileExists(folder.Path("out.bin")));
}

// Each case is bad usage: nothing, an unknown command, no FILE, no output, an unknown option, an
// extra argument, packets without FILE, --no-patch given to packets, and a lone --output.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsageTest,
    ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"frobnicate"},
                      std::vector<std::string>{"image"}, std::vector<std::string>{"image", "HEX"},
                      std::vector<std::string>{"image", "HEX", "-o", "OUT", "--bogus"},
                      std::vector<std::string>{"image", "HEX", "-o", "OUT", "extra"},
                      std::vector<std::string>{"packets", "-o", "OUT"},
                      std::vector<std::string>{"packets", "HEX", "-o", "OUT", "--no-patch"},
                      std::vector<std::string>{"--output"}));

TEST(CliTest, UsageErrorsSayWhatIsWrong) {
    EXPECT_EQ(RunLoader({"frobnicate"}).err,
              "quorvel-loader: unknown command 'frobnicate' (see quorvel-loader --help)\n");
    EXPECT_EQ(RunLoader({"image"}).err,
              "quorvel-loader: FILE is required (see quorvel-loader --help)\n");
}

TEST(CliTest, VersionIsPrintedOnStdout) {
    const auto run = RunLoader({"--version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, std::string("quorvel-loader ") + QUORVEL_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

TEST(CliTest, EveryCommandHasHelp) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-h"}, {"image", "--help"}, {"packets", "--help"}};
    for (const auto& arguments : cases) {
        const auto run = RunLoader(arguments);
        EXPECT_EQ(run.exitCode, 0) << arguments.front();
        EXPECT_EQ(run.err, "");
        const std::string usage =
            "Usage: quorvel-loader" + (arguments.size() > 1 ? " " + arguments.front() : "");
        EXPECT_NE(run.out.find(usage), std::string::npos) << run.out;
    }
    EXPECT_NE(RunLoader({"image", "--help"}).out.find("--no-patch"), std::string::npos);
}

TEST(CliTest, UploadHelpNamesEveryExitStatus) {
    const auto run = RunLoader({"upload", "--help"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The help may wrap its lines: compared with every run of blanks as one space.
    std::string text;
    for (const char c : run.out) {
        const bool blank = c == ' ' || c == '\n';
        // Turns each run of spaces and newlines into one space and drops leading blanks, so "2
        // bad\n    file" becomes "2 bad file".
        if (!blank || (!text.empty() && text.back() != ' ')) text += blank ? ' ' : c;
    }
    // Each exit status with its description must appear, however the help wraps it.
    for (const char* status :
         {"0 finished", "1 no answer", "2 bad file or usage", "3 driver or adapter",
          "4 database or no number left in the series", "130 interrupted"})
        EXPECT_NE(text.find(status), std::string::npos) << status << "\n" << run.out;
    EXPECT_NE(text.find("--station"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace quorvel
