// The status board of upload --all on a real terminal: the program runs on a pseudo-terminal of a
// set size, and what it wrote is drawn on a small screen of that size (wrapping, scrolling, cursor
// up, erase below) and read back, as an operator would see it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.h"
#include "line_test_support.h"

namespace quorvel::test {
namespace {

// Longest a run may take (the uploads are slowed to last a few seconds each).
constexpr auto RunBound = std::chrono::seconds(120);
// Uploads of a few seconds, so that the board is drawn many times.
const std::string FewSeconds = "timing = realistic\nprogramming_ms = 8\n";
// A serial number in full-width letters: 8 columns in 10 bytes.
const std::string WideSerial =
    "\xEF\xBC\xB1\xEF\xBC\xB6"
    "0002";

// A terminal screen: printable characters with automatic wrap (a character in the last column
// leaves the cursor there until the next one), CR, LF (scrolling at the bottom: rows that leave
// the top are kept), cursor up (ESC [ n A) and erase below (ESC [ J); other sequences ignored.
// A three-byte UTF-8 character from U+3000 up takes two columns, every other one.
class Screen {
  public:
    Screen(int rows, int columns) : columns_(columns), cells_(rows) {}

    void Resize(int columns) { columns_ = columns; }

    void Feed(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const auto byte = static_cast<unsigned char>(bytes[at]);
            if (byte == 0x1B) {
                at = Escape(bytes, at);
            } else if (byte == '\r') {
                column_ = 0;
                wrapPending_ = false;
                ++at;
            } else if (byte == '\n') {
                LineFeed();
                wrapPending_ = false;
                ++at;
            } else {
                const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
                Put(bytes.substr(at, length), length == 3 && byte >= 0xE3 ? 2 : 1);
                at += length;
            }
        }
    }

    // Every row that left the top, then the screen's rows, each without its trailing blanks.
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows = scrolled_;
        for (const auto& row : cells_) rows.push_back(Text(row));
        while (!rows.empty() && rows.back().empty()) rows.pop_back();
        return rows;
    }

  private:
    using Row = std::vector<std::string>;  // one cell a column; "" for the right half of a wide one

    static std::string Text(const Row& row) {
        std::string text;
        for (const std::string& cell : row) text += cell.empty() ? "" : cell;
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }

    void LineFeed() {
        if (row_ + 1 < static_cast<int>(cells_.size())) {
            ++row_;
            return;
        }
        scrolled_.push_back(Text(cells_.front()));
        cells_.erase(cells_.begin());
        cells_.emplace_back();
    }

    void Put(const std::string& character, int width) {
        if (wrapPending_ || column_ + width > columns_) {
            column_ = 0;
            LineFeed();
        }
        wrapPending_ = false;
        Row& row = cells_[static_cast<std::size_t>(row_)];
        if (static_cast<int>(row.size()) < column_ + width)
            row.resize(static_cast<std::size_t>(column_ + width), " ");
        row[static_cast<std::size_t>(column_)] = character;
        if (width == 2) row[static_cast<std::size_t>(column_ + 1)] = "";
        column_ += width;
        if (column_ >= columns_) {
            column_ = columns_ - 1;
            wrapPending_ = true;
        }
    }

    std::size_t Escape(const std::string& bytes, std::size_t at) {
        if (at + 1 >= bytes.size() || bytes[at + 1] != '[') return at + 1;
        std::size_t end = at + 2;
        while (end < bytes.size() &&
               (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == ';'))
            ++end;
        if (end >= bytes.size()) return end;
        const std::string number = bytes.substr(at + 2, end - at - 2);
        const int count = number.empty() ? 1 : std::stoi(number);
        wrapPending_ = false;
        if (bytes[end] == 'A') {
            row_ = std::max(0, row_ - count);
        } else if (bytes[end] == 'J') {
            Row& row = cells_[static_cast<std::size_t>(row_)];
            if (static_cast<int>(row.size()) > column_)
                row.resize(static_cast<std::size_t>(column_));
            for (std::size_t r = static_cast<std::size_t>(row_) + 1; r < cells_.size(); ++r)
                cells_[r].clear();
        }
        return end + 1;
    }

    int columns_;
    std::vector<Row> cells_;
    std::vector<std::string> scrolled_;
    int row_ = 0;
    int column_ = 0;
    bool wrapPending_ = false;
};

// quorvel-loader with its standard output and error on a new pseudo-terminal of `rows` x
// `columns`, which is its controlling terminal (so that a resize signals it).
class TerminalRun {
  public:
    TerminalRun(const std::vector<std::string>& arguments, const std::string& environment, int rows,
                int columns) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        SetSize(rows, columns);
        const std::string slave = ptsname(master_);
        std::vector<std::string> words = {QUORVEL_LOADER_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        child_ = fork();
        if (child_ == 0) {
            setsid();
            const int port = open(slave.c_str(), O_RDWR);
            if (port < 0 || ioctl(port, TIOCSCTTY, 0) != 0) _exit(127);
            dup2(port, STDOUT_FILENO);
            dup2(port, STDERR_FILENO);
            const auto eq = environment.find('=');
            setenv(environment.substr(0, eq).c_str(), environment.substr(eq + 1).c_str(), 1);
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        EXPECT_GT(child_, 0);
    }
    ~TerminalRun() {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        close(master_);
    }
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    void SetSize(int rows, int columns) {
        winsize size{};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        EXPECT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
    }

    // Reads what the program wrote until `done` holds for all of it, or the program ended and
    // its output was read; false when the bound passed first.
    template <class Done>
    bool ReadUntil(Done&& done) {
        const auto end = std::chrono::steady_clock::now() + RunBound;
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready{master_, POLLIN, 0};
            if (poll(&ready, 1, 20) == 1) {
                char buffer[4096];
                const ssize_t n = read(master_, buffer, sizeof buffer);
                // EIO: every end of the terminal's other side is closed, the program ended.
                if (n <= 0) return true;
                output_.append(buffer, static_cast<std::size_t>(n));
            }
            if (done(output_)) return true;
        }
        return false;
    }

    // The program's exit status once it ended.
    int Wait() {
        int status = 0;
        waitpid(child_, &status, 0);
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& Output() const { return output_; }

  private:
    int master_ = -1;
    pid_t child_ = -1;
    std::string output_;
};

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string Lines(const std::vector<std::string>& rows) {
    std::string text;
    for (const std::string& row : rows) text += row + "\n";
    return text;
}

// Two adapters whose status lines ("QV000001  uploading   50%  16288/32576 bytes") are wider
// than a 40-column terminal, one named in full-width letters: the screen ends with the run's
// table and summary, and not one copy of the redrawn block is left on it or scrolled off.
TEST(CliBoard, LinesWiderThanTheTerminalLeaveNoCopiesBehind) {
    Line line(FewSeconds + Adapter("QV000001") + "adapter = " + WideSerial +
              " | Quorvel USB adapter\nflash_out = @/wide.bin\n");
    constexpr int Rows = 12;
    constexpr int Columns = 40;
    TerminalRun run({"upload", Blink, "--all", "--simulate"}, line.Environment(), Rows, Columns);
    ASSERT_TRUE(run.ReadUntil([](const std::string&) { return false; }));
    EXPECT_EQ(run.Wait(), 0) << run.Output();
    // Drawn many times over.
    EXPECT_GE(Occurrences(run.Output(), "uploading"), 10u) << run.Output();

    Screen screen(Rows, Columns);
    screen.Feed(run.Output());
    const std::string shown = Lines(screen.Rows());
    EXPECT_EQ(Occurrences(shown, "uploading"), 0u) << shown;
    EXPECT_EQ(Occurrences(shown, "per hour"), 0u) << shown;
    // Each adapter once, in the table.
    EXPECT_EQ(Occurrences(shown, "QV000001"), 1u) << shown;
    EXPECT_EQ(Occurrences(shown, WideSerial), 1u) << shown;
    EXPECT_EQ(Occurrences(shown, "2 finished, 0 no answer"), 1u) << shown;
    EXPECT_TRUE(FlashHoldsImage(line.Flash("QV000001.bin")));
    EXPECT_TRUE(FlashHoldsImage(line.Flash("wide.bin")));
}

// The terminal made narrower while the board shows: the block is drawn at the new width from
// then on.
TEST(CliBoard, ANarrowerTerminalGetsTheBlockAtItsNewWidth) {
    Line line(FewSeconds + Adapter("QV000001") + Adapter("QV000002"));
    constexpr int Rows = 20;
    TerminalRun run({"upload", Blink, "--all", "--simulate"}, line.Environment(), Rows, 100);
    ASSERT_TRUE(run.ReadUntil(
        [](const std::string& out) { return out.find("uploading") != std::string::npos; }));
    const std::size_t before = run.Output().size();
    run.SetSize(Rows, 30);
    ASSERT_TRUE(run.ReadUntil([](const std::string&) { return false; }));
    EXPECT_EQ(run.Wait(), 0) << run.Output();

    // The blocks drawn after the resize: between two erases, each line at most 30 columns.
    const std::string after = run.Output().substr(before);
    std::vector<std::string> blocks;
    for (auto at = after.find("\x1b[J"); at != std::string::npos;) {
        const auto next = after.find("\x1b[J", at + 1);
        if (next == std::string::npos) break;
        blocks.push_back(after.substr(at + 3, after.rfind("\x1b[", next - 1) - at - 3));
        at = next;
    }
    ASSERT_GE(blocks.size(), 2u) << after;
    // The last block before the table, drawn well after the resize.
    const std::string& last = blocks.back();
    EXPECT_NE(last.find("finished"), std::string::npos) << last;
    std::size_t start = 0;
    for (auto end = last.find('\n'); end != std::string::npos; end = last.find('\n', start)) {
        std::string text = last.substr(start, end - start);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        EXPECT_LE(text.size(), 30u) << text;
        start = end + 1;
    }
}

}  // namespace
}  // namespace quorvel::test
