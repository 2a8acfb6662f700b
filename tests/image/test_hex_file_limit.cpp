// Reading a HEX file is bounded: a file beyond the limit is refused without exhausting memory,
// and a pipe that ends within the limit is read like a file. POSIX only (sparse files, FIFOs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "hex_test_support.h"
#include "image/hex_reader.h"
#include "platform/file_access.h"

namespace quorvel {
namespace {

using platform::MaxReadFileSize;

const std::string Firmware = test::Data(0x0000, {0x11, 0x22, 0x33, 0x44}) + "\n" +
                             test::Data(0x0100, {0x55, 0x66}) + "\n" + test::EndOfFile + "\n";

std::string TooLargeMessage(const std::string& path) {
    return path +
           ": the file is larger than 64 MiB, the most read from one file; choose the "
           "firmware's Intel HEX file";
}

class HexFileLimitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writer whose reader has gone gets EPIPE instead of ending the test program.
        std::signal(SIGPIPE, SIG_IGN);
        test::FillCanary(image);
    }
    void TearDown() override { std::filesystem::remove(path); }

    // A file of `size` bytes that starts with `head` and takes no disk space beyond it.
    void MakeSparseFile(std::uintmax_t size, const std::string& head) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(head.data(), 1, head.size(), file);
        std::fclose(file);
        std::filesystem::resize_file(path, size);
    }

    FlashImageBytes image{};
    const std::string path = ::testing::TempDir() + "quorvel_limit_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(HexFileLimitTest, AFileBeyondTheLimitIsRefusedWithItsNameAndTheLimit) {
    static_assert(MaxReadFileSize == 64 * 1024 * 1024);
    MakeSparseFile(MaxReadFileSize + 1, Firmware);
    const HexLoadResult result = LoadHexFile(image, path);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.line, 0u);
    EXPECT_EQ(result.Message(), TooLargeMessage(path));
    EXPECT_EQ(test::FirstDifference(image, test::ExpectedImage({})), "");
}

// A reader that knows the size first (the web page) refuses in the same words.
TEST_F(HexFileLimitTest, TheRefusalWithoutReadingIsTheFileReadersOwn) {
    MakeSparseFile(MaxReadFileSize + 1, Firmware);
    const HexLoadResult read = LoadHexFile(image, path);
    const HexLoadResult refused = HexFileTooLarge(path);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.line, 0u);
    EXPECT_EQ(refused.Message(), read.Message());
}

TEST_F(HexFileLimitTest, AFileOfExactlyTheLimitIsReadWhole) {
    MakeSparseFile(MaxReadFileSize, Firmware);
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_EQ(platform::ReadWholeFile(path, bytes, error), platform::ReadFileResult::Read) << error;
    EXPECT_EQ(bytes.size(), MaxReadFileSize);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<long>(Firmware.size())),
              Firmware);
}

// A named pipe whose writer thread sends `content`, then (when `endless`) `content` again until
// the reader goes away.
class FifoWriter {
  public:
    FifoWriter(const std::string& path, std::string content, bool endless)
        : path_(path), writer_([this, content = std::move(content), endless] {
              const int fd = ::open(path_.c_str(), O_WRONLY);
              if (fd < 0) return;
              do {
                  for (std::size_t sent = 0; sent < content.size();) {
                      const ssize_t put = ::write(fd, content.data() + sent, content.size() - sent);
                      if (put <= 0) {
                          ::close(fd);
                          return;
                      }
                      sent += static_cast<std::size_t>(put);
                      written_ += static_cast<std::size_t>(put);
                  }
              } while (endless);
              ::close(fd);
          }) {}
    ~FifoWriter() {
        // Should the reader never have opened the pipe, a reader that opens and leaves at once
        // lets the writer's open return and its first write fail.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        writer_.join();
    }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

    std::size_t Written() const { return written_; }

  private:
    std::string path_;
    std::atomic<std::size_t> written_{0};
    std::thread writer_;
};

TEST_F(HexFileLimitTest, APipeThatEndsWithinTheLimitIsReadLikeAFile) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    {
        FifoWriter writer(path, Firmware, false);
        const HexLoadResult result = LoadHexFile(image, path);
        ASSERT_TRUE(result.ok) << result.Message();
        EXPECT_EQ(result.bytesStored, 6u);
    }
    EXPECT_EQ(test::FirstDifference(image, test::ExpectedImage({{0x0000, {0x11, 0x22, 0x33, 0x44}},
                                                                {0x0100, {0x55, 0x66}}})),
              "");
}

TEST_F(HexFileLimitTest, APipeWithoutEndIsRefusedAtTheLimit) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string lines;
    while (lines.size() < 65536) lines += test::Data(0x0000, test::Sequence(16)) + "\n";
    FifoWriter writer(path, lines, true);
    const HexLoadResult result = LoadHexFile(image, path);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.Message(), TooLargeMessage(path));
    EXPECT_EQ(test::FirstDifference(image, test::ExpectedImage({})), "");
    // The reader stopped at the limit: the writer got no further than the pipe's buffer beyond.
    EXPECT_GT(writer.Written(), MaxReadFileSize);
    EXPECT_LT(writer.Written(), MaxReadFileSize + 2 * lines.size() + (1u << 20));
}

}  // namespace
}  // namespace quorvel
