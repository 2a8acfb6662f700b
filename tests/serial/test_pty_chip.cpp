// The pseudo-terminal chip itself: bytes and line changes reach it through two channels (the
// port and the interposer's FIFO), yet it must take them in the order the program made them,
// also when its thread ran late and both channels hold something. The interposer is linked into
// this process, so the test's own open, writes and line changes are reported as a loader's are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pty_chip.h"

namespace quorvel::test {
namespace {

// How long the chip may take to act on what came while it was held (generous: a loaded machine).
constexpr auto ChipPatience = std::chrono::seconds(20);
// How long the chip is held after the last change, so that both channels surely hold it all.
constexpr auto HeldAfterLastChange = std::chrono::milliseconds(200);
// The bootloader's probe byte.
constexpr unsigned char Probe = 0xC1;

std::vector<ChipEvent> Named(const std::vector<ChipEvent>& log, const std::string& name) {
    std::vector<ChipEvent> found;
    for (const ChipEvent& e : log) {
        if (e.name == name) found.push_back(e);
    }
    return found;
}

// The chip's log once it holds `resets` resets and a probe, or as it is at the deadline.
std::vector<ChipEvent> LogOnceSeen(const PtyChip& chip, std::size_t resets) {
    const auto deadline = std::chrono::steady_clock::now() + ChipPatience;
    std::vector<ChipEvent> log = chip.Log();
    while (std::chrono::steady_clock::now() < deadline &&
           (Named(log, "reset").size() < resets || Named(log, "probe").empty())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        log = chip.Log();
    }
    return log;
}

TEST(PtyChipOrder, BytesWrittenBeforeALineChangeReachTheChipBeforeItWhenTheChipRanLate) {
    PtyChip chip(sim::AdapterConfig{});
    ASSERT_EQ(setenv("QUORVEL_PTY_EVENTS", chip.EventsPath().c_str(), 1), 0);
    chip.Hold(true);

    // The port's first open clears both lines and raises both: a normal adapter resets into its
    // bootloader, whose probe window opens.
    const int port = open(chip.PortPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(port, 0);
    termios settings{};
    ASSERT_EQ(tcgetattr(port, &settings), 0);
    cfmakeraw(&settings);
    cfsetspeed(&settings, B500000);
    ASSERT_EQ(tcsetattr(port, TCSANOW, &settings), 0);
    // The probe, then both lines down and up again: a second reset, after the probe.
    ASSERT_EQ(write(port, &Probe, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int both = TIOCM_DTR | TIOCM_RTS;
    ASSERT_EQ(ioctl(port, TIOCMBIC, &both), 0);
    ASSERT_EQ(ioctl(port, TIOCMBIS, &both), 0);
    std::this_thread::sleep_for(HeldAfterLastChange);
    chip.Hold(false);

    const std::vector<ChipEvent> log = LogOnceSeen(chip, 2);
    close(port);
    std::vector<std::string> order;
    for (const ChipEvent& e : log) {
        if (e.name == "reset" || e.name == "probe") order.push_back(e.name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"reset", "probe", "reset"}));
    const auto probes = Named(log, "probe");
    const auto resets = Named(log, "reset");
    ASSERT_EQ(probes.size(), 1u);
    ASSERT_EQ(resets.size(), 2u);
    // The bootloader the first reset started answered it, at the time it was written: at least
    // the pause before the line change ahead of the second reset.
    EXPECT_EQ(probes[0].Field("answered"), "1");
    EXPECT_GE(resets[1].us - probes[0].us, 20000);
}

}  // namespace
}  // namespace quorvel::test
