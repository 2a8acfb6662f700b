// The port layer on a pseudo-terminal, without the interposer: the settings it leaves on the
// port, exclusive use, reads with time-outs and a port that hangs up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "adapter/d2xx_api.h"
#include "adapter/serial_d2xx.h"
#include "platform/serial_port.h"
#include "pseudo_terminal.h"

namespace quorvel::platform {
namespace {

// A pseudo-terminal with a USB serial port's own defaults (hang-up on close on).
struct Pty : test::PseudoTerminal {
    Pty() {
        termios t = Settings();
        t.c_cflag |= HUPCL;
        EXPECT_EQ(tcsetattr(master, TCSANOW, &t), 0);
    }
    // The slave's settings, as the master end reads them.
    termios Settings() const {
        termios t{};
        EXPECT_EQ(tcgetattr(master, &t), 0);
        return t;
    }
};

TEST(SerialPortSettings, OpenLeavesRaw500000BaudWithoutFlowControl) {
    Pty pty;
    SerialPort port;
    SerialError error;
    ASSERT_TRUE(port.Open(pty.path, error)) << error.text;
    const termios t = pty.Settings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B500000));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B500000));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & (CRTSCTS | CSTOPB | PARENB), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);

    // Bytes pass unchanged both ways, 0x0A and XON/XOFF included.
    const std::uint8_t bytes[] = {0x0A, 0x0D, 0x11, 0x13, 0x00, 0xFF};
    std::size_t written = 0;
    ASSERT_TRUE(port.Write(bytes, sizeof bytes, 1000, written, error)) << error.text;
    EXPECT_EQ(written, sizeof bytes);
    std::uint8_t seen[16] = {};
    std::size_t got = 0;
    for (int tries = 0; tries < 100 && got < sizeof bytes; ++tries) {
        const ssize_t n = read(pty.master, seen + got, sizeof seen - got);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(got, sizeof bytes);
    EXPECT_EQ(std::string(seen, seen + got), std::string(bytes, bytes + sizeof bytes));
    ASSERT_EQ(write(pty.master, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    std::uint8_t back[16] = {};
    ASSERT_TRUE(port.Read(back, sizeof bytes, 2000, got, error)) << error.text;
    EXPECT_EQ(std::string(back, back + got), std::string(bytes, bytes + sizeof bytes));
}

TEST(SerialPortSettings, HangUpIsOffFromTheOpenOn) {
    // Whatever ends the program from here on (a signal, being killed), the last close must not
    // drop the lines.
    Pty pty;
    SerialPort port;
    SerialError error;
    ASSERT_NE(pty.Settings().c_cflag & HUPCL, 0u);
    ASSERT_TRUE(port.Open(pty.path, error)) << error.text;
    EXPECT_EQ(pty.Settings().c_cflag & HUPCL, 0u);
    port.Close();
    EXPECT_EQ(pty.Settings().c_cflag & HUPCL, 0u);
}

// The settings that must be as they were after the port was used: all of them, but hang-up on
// close, which stays off (on, the close would drop both lines).
void ExpectSameSettingsButHangUp(const termios& before, const termios& after) {
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag & ~static_cast<tcflag_t>(HUPCL));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

// One way a use of the port can end; each leaves the port's settings as they were.
struct WayOut {
    const char* name;
    std::function<void(const std::string& path)> use;
};

void PrintTo(const WayOut& wayOut, std::ostream* out) {
    *out << wayOut.name;
}

class SerialPortWayOut : public ::testing::TestWithParam<WayOut> {};

TEST_P(SerialPortWayOut, LeavesThePortsSettingsAsItFoundThem) {
    Pty pty;
    // A terminal's usual settings: 38400 baud, line editing, output processing, hang-up on.
    termios before = pty.Settings();
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    ASSERT_EQ(cfsetspeed(&before, B38400), 0);
    ASSERT_EQ(tcsetattr(pty.master, TCSANOW, &before), 0);
    before = pty.Settings();
    GetParam().use(pty.path);
    ExpectSameSettingsButHangUp(before, pty.Settings());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SerialPortWayOut,
    ::testing::Values(WayOut{"NormalEnd",
                             [](const std::string& path) {
                                 SerialPort port;
                                 SerialError error;
                                 ASSERT_TRUE(port.Open(path, error)) << error.text;
                                 ASSERT_TRUE(port.SetFraming(8, 1, SerialParity::None, error))
                                     << error.text;
                                 ASSERT_TRUE(port.SetFlowControl(false, false, error))
                                     << error.text;
                                 port.Close();
                             }},
                      WayOut{"FailedSetting",
                             [](const std::string& path) {
                                 SerialPort port;
                                 SerialError error;
                                 ASSERT_TRUE(port.Open(path, error)) << error.text;
                                 EXPECT_FALSE(port.SetBaudRate(123456, error));
                                 // The port object ends with the program, as on every error path.
                             }},
                      WayOut{"FailedOpenOfTheDriverTable",
                             [](const std::string& path) {
                                 // The port opens, but a pseudo-terminal has no modem lines: the
                                 // entry's first open fails once the port's settings were made.
                                 ASSERT_TRUE(quorvel::InstallSerialD2xx(path));
                                 quorvel::FtHandle handle = nullptr;
                                 EXPECT_NE(quorvel::D2xxApi.Open(0, &handle), quorvel::FtOk);
                                 EXPECT_NE(quorvel::SerialLastError(), "");
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialPortSettings, SecondOpenOfAnOpenPortIsBusy) {
    Pty pty;
    SerialPort first;
    SerialPort second;
    SerialError error;
    ASSERT_TRUE(first.Open(pty.path, error)) << error.text;
    EXPECT_FALSE(second.Open(pty.path, error));
    EXPECT_EQ(error.fault, SerialFault::Busy) << error.text;
    first.Close();
    EXPECT_TRUE(second.Open(pty.path, error)) << error.text;
}

TEST(SerialPortSettings, ReadWaitsForItsTimeOutThenReturnsWhatCame) {
    Pty pty;
    SerialPort port;
    SerialError error;
    ASSERT_TRUE(port.Open(pty.path, error)) << error.text;
    std::uint8_t buffer[4];
    std::size_t got = 1;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(port.Read(buffer, sizeof buffer, 100, got, error)) << error.text;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(got, 0u);
    std::uint32_t waiting = 1;
    ASSERT_TRUE(port.Waiting(waiting, error)) << error.text;
    EXPECT_EQ(waiting, 0u);
}

TEST(SerialPortSettings, PortThatHangsUpIsGone) {
    Pty pty;
    SerialPort port;
    SerialError error;
    ASSERT_TRUE(port.Open(pty.path, error)) << error.text;
    close(pty.master);
    pty.master = -1;
    std::uint32_t waiting = 0;
    EXPECT_FALSE(port.Waiting(waiting, error));
    EXPECT_EQ(error.fault, SerialFault::Gone) << error.text;
    std::uint8_t buffer[4];
    std::size_t got = 0;
    error = {};
    EXPECT_FALSE(port.Read(buffer, sizeof buffer, 1000, got, error));
    EXPECT_EQ(error.fault, SerialFault::Gone) << error.text;
}

TEST(SerialPortSettings, UnknownRateIsRefused) {
    Pty pty;
    SerialPort port;
    SerialError error;
    ASSERT_TRUE(port.Open(pty.path, error)) << error.text;
    EXPECT_FALSE(port.SetBaudRate(123456, error));
    EXPECT_EQ(error.fault, SerialFault::Unsupported);
    EXPECT_EQ(cfgetospeed(&static_cast<const termios&>(pty.Settings())),
              static_cast<speed_t>(B500000));
}

}  // namespace
}  // namespace quorvel::platform
