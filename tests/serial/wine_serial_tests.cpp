// quorvel-loader.exe with --port COM5 under Wine, COM5 mapped through Wine's registry to a
// pseudo-terminal whose master end plays the simulated chip. The interposer is preloaded into
// Wine (its server opens the port, its programs drive the lines), so Wine's own serial code
// reaches the chip's lines. Checked from the chip's log and flash, as the Linux serial tests are.
//
// The environment names QUORVEL_WINE_LOADER (quorvel-loader.exe) and QUORVEL_WINE_PREFIX (a
// Wine prefix of these tests alone: its COM5 mapping changes with every test); for the window's
// case also QUORVEL_WINE_WINDOW (QuorvelLoader.exe) and QUORVEL_WINE_WINDOW_DRIVER
// (window_driver.exe, which drives the window by its messages).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pty_chip.h"
#include "ser2net_server.h"
#include "serial_sequences.h"

namespace quorvel::test {
namespace {

constexpr const char* Finished = "Upload finished successful.";
constexpr const char* NoAnswer = "There is no answer from the adapter.";
constexpr const char* AdapterGone = "The adapter went away during the upload";
// The COM port the tests map to their pseudo-terminal.
constexpr const char* ComPort = "COM5";
// Bytes an upload writes: flash 0x0000..0x7F3F.
constexpr std::size_t UploadBytes = 0x7F40;
// The requests before the sequence's first, as Wine 8 makes them: opening the COM port and each
// change of its settings (DTR and RTS left to the program) clear DTR, then RTS, at the open
// taking both from raised; then OpenAdapter clears both. Twelve requests in all, every one
// leaving both lines clear after the first.
const std::vector<LineStep> WindowsOpenSteps = {{0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
                                                {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Required(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Wine's name for a path of the build machine.
std::string WindowsPath(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
}

// An X server of its own for a window: Xvfb on a display number it finds free, ended with the
// object.
class VirtualDisplay {
  public:
    explicit VirtualDisplay(const std::string& folder) {
        const std::string start = "Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>" +
                                  folder + "/display >/dev/null 2>&1 </dev/null & echo $! >" +
                                  folder + "/xvfb.pid";
        if (std::system(start.c_str()) != 0) return;
        pid_ = std::stoi("0" + ReadText(folder + "/xvfb.pid"));
        const auto giveUp = std::chrono::steady_clock::now() + StartTimeout;
        while (number_.empty() && std::chrono::steady_clock::now() < giveUp) {
            const std::string text = ReadText(folder + "/display");
            if (!text.empty() && text.back() == '\n') number_ = text.substr(0, text.size() - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~VirtualDisplay() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", or "" when the server did not start.
    std::string Name() const { return number_.empty() ? "" : ":" + number_; }

  private:
    // Xvfb names its display within this on a loaded machine.
    static constexpr auto StartTimeout = std::chrono::seconds(30);
    int pid_ = -1;
    std::string number_;
};

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A folder of the test's own, holding blink.hex: Windows programs take an argument starting
// with / for an option, so files are passed relative to it.
class WineSerial : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        loader_ = Required("QUORVEL_WINE_LOADER");
        prefix_ = Required("QUORVEL_WINE_PREFIX");
        ASSERT_FALSE(loader_.empty() || prefix_.empty())
            << "QUORVEL_WINE_LOADER and QUORVEL_WINE_PREFIX name the program and a Wine prefix";
        if (!std::filesystem::exists(prefix_ + "/system.reg")) {
            const std::string boot = WineEnvironment() + " wine wineboot -i >/dev/null 2>&1";
            ASSERT_EQ(std::system(boot.c_str()), 0) << "cannot make the Wine prefix " << prefix_;
        }
    }

    void SetUp() override {
        char folder[] = "/tmp/quorvel-wine-serial-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        std::filesystem::copy_file(std::string(QUORVEL_SOURCE_DIR) + "/examples/blink.hex",
                                   folder_ + "/blink.hex");
    }

    void TearDown() override { std::filesystem::remove_all(folder_); }

    // The shell prefix that runs a Wine command in the private prefix.
    static std::string WineEnvironment() {
        return "WINEPREFIX=" + Quote(prefix_) +
               " WINEDEBUG=-all LC_ALL=C.UTF-8"
               " WINEDLLOVERRIDES='winemenubuilder.exe=d;mscoree,mshtml='";
    }

    // Runs `command` (a shell command line) in the test's folder; its output in out/err.
    Outcome Shell(const std::string& command) const {
        const std::string line = "cd " + Quote(folder_) + " && " + command + " >" +
                                 Quote(folder_ + "/out") + " 2>" + Quote(folder_ + "/err") +
                                 " </dev/null";
        const int status = std::system(line.c_str());
        Outcome run;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadText(folder_ + "/out");
        run.err = ReadText(folder_ + "/err");
        return run;
    }

    // Maps COM5 to the chip's port in the registry and restarts the Wine server, which reads the
    // mapping at its start; then checks that COM5 leads to the pseudo-terminal and nowhere else,
    // before anything opens it.
    void MapComPort(const PtyChip& chip) {
        const Outcome added =
            Shell(WineEnvironment() + " wine reg add 'HKLM\\Software\\Wine\\Ports' /v " + ComPort +
                  " /d " + Quote(chip.PortPath()) + " /f");
        ASSERT_EQ(added.exitCode, 0) << added.err;
        Shell(WineEnvironment() + " wineserver -k; " + WineEnvironment() + " wineserver -w");
        // Wine, started again with the interposer as the loader will be, makes its COM5.
        const Outcome started =
            Shell(chip.Environment() + " " + WineEnvironment() + " wine cmd /c exit");
        ASSERT_EQ(started.exitCode, 0) << started.err;
        std::error_code error;
        const auto target = std::filesystem::read_symlink(prefix_ + "/dosdevices/" + "com5", error);
        ASSERT_FALSE(error) << "Wine made no COM5: " << error.message();
        ASSERT_EQ(target.string(), chip.PortPath()) << "COM5 must lead to the pseudo-terminal";
    }

    // Runs quorvel-loader.exe with the interposer preloaded into Wine.
    Outcome Loader(const PtyChip& chip, const std::vector<std::string>& arguments) const {
        std::string command =
            chip.Environment() + " " + WineEnvironment() + " wine " + Quote(loader_);
        for (const auto& argument : arguments) command += " " + Quote(argument);
        return Shell(command);
    }

    Outcome Upload(const PtyChip& chip, const std::vector<std::string>& options = {}) const {
        std::vector<std::string> arguments = {"upload", "blink.hex", "--port", ComPort, "--quiet"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return Loader(chip, arguments);
    }

    // The bytes the image command of the same program makes of blink.hex.
    std::vector<std::uint8_t> Image(const PtyChip& chip) const {
        const Outcome made = Loader(chip, {"image", "blink.hex", "--output", "image.bin"});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        std::ifstream in(folder_ + "/image.bin", std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    void ExpectFlashHoldsImage(const PtyChip& chip) const {
        const auto image = Image(chip);
        ASSERT_EQ(image.size(), UploadBytes);
        const sim::ChipFlash flash = chip.Flash();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()))
            << "the chip's flash differs from the image";
    }

    static inline std::string loader_;
    static inline std::string prefix_;
    std::string folder_;
};

TEST_F(WineSerial, UploadLeavesTheImageInFlash) {
    PtyChip chip(sim::AdapterConfig{});
    MapComPort(chip);
    const Outcome run = Upload(chip);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, Finished)) << run.out;
    ExpectFlashHoldsImage(chip);
    const auto events = chip.Log();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const ChipEvent& e) {
                                return e.name == "block" && e.Field("result") == "programmed";
                            }),
              509);
}

// The same client under Wine (Winsock) against Debian's ser2net on the loopback, in front of the
// chip: no COM port mapping at all.
TEST_F(WineSerial, NetworkPortThroughSer2netLeavesTheImageInFlash) {
    PtyChip chip(sim::AdapterConfig{});
    Ser2net server(chip.PortPath(), chip.Environment());
    ASSERT_TRUE(server.Listening()) << server.Output();
    const Outcome run = Shell(WineEnvironment() + " wine " + Quote(loader_) + " upload blink.hex" +
                              " --port " + server.Url() + " --quiet");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, Finished)) << run.out;
    ExpectFlashHoldsImage(chip);
    // Refused next: the server is gone, and the reason says so within the bound.
    server.Kill();
    const Outcome refused = Shell(WineEnvironment() + " wine " + Quote(loader_) +
                                  " upload blink.hex --port " + server.Url());
    EXPECT_EQ(refused.exitCode, 3) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err, "Connection refused")) << refused.err;
}

TEST_F(WineSerial, WindowUploadsThroughTheComPort) {
    const std::string window = Required("QUORVEL_WINE_WINDOW");
    const std::string driver = Required("QUORVEL_WINE_WINDOW_DRIVER");
    ASSERT_FALSE(window.empty() || driver.empty())
        << "QUORVEL_WINE_WINDOW and QUORVEL_WINE_WINDOW_DRIVER name the window and its driver";
    VirtualDisplay display(folder_);
    ASSERT_FALSE(display.Name().empty()) << "Xvfb did not start";
    // Without a window manager, every window's close waits for one unless Wine manages none.
    const Outcome managed = Shell(WineEnvironment() +
                                  " wine reg add 'HKCU\\Software\\Wine\\X11 Driver' /v Managed"
                                  " /d N /f");
    ASSERT_EQ(managed.exitCode, 0) << managed.err;
    PtyChip chip(sim::AdapterConfig{});
    MapComPort(chip);
    const Outcome run =
        Shell(chip.Environment() + " DISPLAY=" + display.Name() + " " + WineEnvironment() +
              " wine " + Quote(driver) + " " + Quote(WindowsPath(window)) + " --port " + ComPort +
              " -- upload " + Quote(WindowsPath(folder_ + "/blink.hex")) + " upload-disabled" +
              " message " + Quote(Finished) + " upload-enabled");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectFlashHoldsImage(chip);
}

class WineSerialSequence : public WineSerial, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(WineSerialSequence, LinesMoveAsOnLinux) {
    const SequenceCase& c = GetParam();
    sim::AdapterConfig config;
    config.inverted = c.invert;
    // A firmware written without the bootloader: only the restore-boot command brings it back.
    if (c.restoreBoot) config.flash = sim::FlashStart::Application;
    PtyChip chip(config);
    MapComPort(chip);
    std::vector<std::string> options;
    if (c.invert) options.push_back("--invert");
    if (c.restoreBoot) options.push_back("--restore-boot");
    const Outcome run = Upload(chip, options);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ExpectFlashHoldsImage(chip);

    const std::vector<LineStep> seen = RequestedSteps(chip.Log());
    std::vector<LineStep> expected = WindowsOpenSteps;
    const auto sequence = StepsToTheEnd(c);
    expected.insert(expected.end(), sequence.begin(), sequence.end());
    std::string trace;
    for (const auto& step : seen)
        trace += std::to_string(step.dtr) + std::to_string(step.rts) + (step.restore ? "R " : " ");
    ASSERT_EQ(seen.size(), expected.size()) << trace;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].dtr, expected[i].dtr) << "step " << i << ": " << trace;
        EXPECT_EQ(seen[i].rts, expected[i].rts) << "step " << i << ": " << trace;
        EXPECT_EQ(seen[i].restore, expected[i].restore) << "step " << i << ": " << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(InvertAndRestoreBoot, WineSerialSequence,
                         ::testing::ValuesIn(SequenceCases),
                         [](const auto& info) { return SequenceName(info.param); });

TEST_F(WineSerial, SilentChipEndsWithTheNoAnswerText) {
    sim::AdapterConfig config;
    config.silent = true;
    PtyChip chip(config);
    MapComPort(chip);
    const Outcome run = Upload(chip, {"--tick-ms", "1"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, NoAnswer)) << run.out;
    EXPECT_FALSE(Contains(run.out, Finished));
}

TEST_F(WineSerial, PortVanishingMidUploadFailsClearly) {
    sim::AdapterConfig config;
    config.unplugAfterBlock = 100;
    PtyChip chip(config);
    MapComPort(chip);
    const Outcome run = Upload(chip, {"--tick-ms", "1"});
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(Contains(run.out, Finished));
    // Whether the port's calls fail once it hung up is Wine's to say: when they do, the link
    // counts as gone; when they do not, the block's resends run out.
    EXPECT_TRUE(Contains(run.out, NoAnswer) || Contains(run.err, AdapterGone))
        << run.out << run.err;
    const auto events = chip.Log();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const ChipEvent& e) { return e.name == "unplugged"; }),
              1);
}

}  // namespace
}  // namespace quorvel::test
