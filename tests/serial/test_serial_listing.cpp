// The serial ports' driver table over a fake sysfs tree, with the interposer linked in: the
// ports are listed again at every count, an open port keeps its entry and handle, and the first
// open's settle is left to the caller's clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapter/d2xx_api.h"
#include "adapter/device_list.h"
#include "adapter/serial_d2xx.h"
#include "fake_sysfs.h"
#include "pseudo_terminal.h"

namespace quorvel::test {
namespace {

// A pseudo-terminal whose slave end stands for a port's device; the master end stays open.
using Pty = PseudoTerminal;

FakeSysfs::Port FtdiPort(const std::string& name, const std::string& serial,
                         const std::string& device = "") {
    return {name, "0403", "6001", serial, "Quorvel USB adapter", device};
}

class SerialListing : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QUORVEL_FAKE_SYSFS", sysfs.Root().c_str(), 1);
        setenv("QUORVEL_FAKE_DEV", (sysfs.Root() + "/dev").c_str(), 1);
    }
    void TearDown() override {
        CloseSerialPorts();
        unsetenv("QUORVEL_FAKE_SYSFS");
        unsetenv("QUORVEL_FAKE_DEV");
    }

    // The serial numbers of a fresh count, in list order.
    static std::vector<std::string> Listed() {
        std::vector<std::string> serials;
        const std::uint32_t count = EnumerateAdapters();
        for (std::uint32_t i = 0; i < count; ++i)
            serials.push_back(AdapterSerialNumber(static_cast<std::int32_t>(i)));
        return serials;
    }

    FakeSysfs sysfs;
};

TEST_F(SerialListing, PortsThatComeAndGoAreSeenAtTheNextCount) {
    ASSERT_TRUE(InstallSerialD2xx(""));
    EXPECT_EQ(Listed(), std::vector<std::string>{});
    sysfs.Plug(FtdiPort("ttyUSB1", "QV000002"));
    EXPECT_EQ(Listed(), std::vector<std::string>{"QV000002"});
    sysfs.Plug(FtdiPort("ttyUSB0", "QV000001"));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"QV000001", "QV000002"}));
    EXPECT_EQ(SerialPortPath(0), "/dev/ttyUSB0");
    EXPECT_EQ(SerialPortPath(1), "/dev/ttyUSB1");
    sysfs.Unplug("ttyUSB0");
    EXPECT_EQ(Listed(), std::vector<std::string>{"QV000002"});
    EXPECT_EQ(SerialPortPath(0), "/dev/ttyUSB1");
}

TEST_F(SerialListing, OpenPortKeepsItsEntryAndHandleWhileOthersComeAndGo) {
    Pty pty;
    sysfs.Plug(FtdiPort("ttyUSB1", "QV000002", pty.path));
    ASSERT_TRUE(InstallSerialD2xx(""));
    ASSERT_EQ(Listed(), std::vector<std::string>{"QV000002"});
    FtHandle handle = nullptr;
    ASSERT_EQ(D2xxApi.Open(0, &handle), FtOk) << SerialLastError();

    // Another adapter, listed before it: the open one moves to index 1 with its handle.
    sysfs.Plug(FtdiPort("ttyUSB0", "QV000001"));
    ASSERT_EQ(Listed(), (std::vector<std::string>{"QV000001", "QV000002"}));
    EXPECT_TRUE(AdapterListedOpen(1));
    EXPECT_FALSE(AdapterListedOpen(0));
    EXPECT_EQ(DeviceList.DeviceRecords[1].ftHandle, handle);
    std::uint32_t waiting = 1;
    EXPECT_EQ(D2xxApi.GetQueueStatus(handle, &waiting), FtOk);
    EXPECT_EQ(waiting, 0u);
}

// What a window does: an upload leaves the port open; then the adapter is pulled out and another
// one plugged in. The gone adapter leaves the list, and its port is closed.
TEST_F(SerialListing, AnOpenPortWhoseAdapterLeftIsClosedAndLeavesTheList) {
    Pty first;
    Pty second;
    sysfs.Plug(FtdiPort("ttyUSB0", "QV000001", first.path));
    ASSERT_TRUE(InstallSerialD2xx(""));
    ASSERT_EQ(Listed(), std::vector<std::string>{"QV000001"});
    ASSERT_TRUE(OpenAdapter(0)) << SerialLastError();
    const FtHandle handle = DeviceList.DeviceHandles[0];

    sysfs.Unplug("ttyUSB0");
    sysfs.Plug(FtdiPort("ttyUSB1", "QV000002", second.path));
    EXPECT_EQ(Listed(), std::vector<std::string>{"QV000002"});
    EXPECT_EQ(SerialPortPath(0), "/dev/ttyUSB1");
    EXPECT_FALSE(AdapterListedOpen(0));
    std::uint32_t waiting = 0;
    EXPECT_EQ(D2xxApi.GetQueueStatus(handle, &waiting), FtInvalidHandle);
    // Nothing holds the first port's end any more: its other end hangs up.
    pollfd hangup{first.master, POLLIN, 0};
    ASSERT_EQ(poll(&hangup, 1, 0), 1);
    EXPECT_NE(hangup.revents & POLLHUP, 0);

    // Another adapter behind the name of one still open (pulled out and another plugged in
    // between two listings) is a new entry, not the old open port.
    ASSERT_TRUE(OpenAdapter(0)) << SerialLastError();
    sysfs.Unplug("ttyUSB1");
    Pty third;
    sysfs.Plug(FtdiPort("ttyUSB1", "QV000003", third.path));
    EXPECT_EQ(Listed(), std::vector<std::string>{"QV000003"});
    EXPECT_FALSE(AdapterListedOpen(0));
    pollfd secondHangup{second.master, POLLIN, 0};
    ASSERT_EQ(poll(&secondHangup, 1, 0), 1);
    EXPECT_NE(secondHangup.revents & POLLHUP, 0);
}

// A port another program holds (as this program holds its own: an exclusive lock) is listed as
// open, found without opening it.
TEST_F(SerialListing, APortAnotherProgramLockedIsListedOpen) {
    Pty held;
    Pty free;
    sysfs.Plug(FtdiPort("ttyUSB0", "QV000001", held.path));
    sysfs.Plug(FtdiPort("ttyUSB1", "QV000002", free.path));
    ASSERT_TRUE(InstallSerialD2xx(""));
    const int holder = open(held.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(Listed(), (std::vector<std::string>{"QV000001", "QV000002"}));
    EXPECT_TRUE(AdapterListedOpen(0));
    EXPECT_FALSE(AdapterListedOpen(1));
    close(holder);
    ASSERT_EQ(Listed(), (std::vector<std::string>{"QV000001", "QV000002"}));
    EXPECT_FALSE(AdapterListedOpen(0));
}

TEST_F(SerialListing, OpenByIndexFindsItsSerialNumberOnAFreshList) {
    // What an upload pinned to a serial number checks after every open of a driver without
    // opening by serial number: the fresh list names the handle's adapter.
    Pty pty;
    sysfs.Plug(FtdiPort("ttyUSB0", "QV000001", pty.path));
    ASSERT_TRUE(InstallSerialD2xx(""));
    ASSERT_EQ(EnumerateAdapters(), 1u);
    PinAdapterSerial("QV000001");
    EXPECT_TRUE(OpenAdapter(0)) << PinnedAdapterError() << SerialLastError();
    EXPECT_EQ(PinnedAdapterError(), "");
    PinAdapterSerial("");
}

TEST_F(SerialListing, FirstOpenReturnsWhileThePortSettles) {
    // The open does not wait out the chip's restart itself: the caller's clock does.
    Pty pty;
    sysfs.Plug(FtdiPort("ttyUSB0", "QV000001", pty.path));
    ASSERT_TRUE(InstallSerialD2xx(""));
    ASSERT_EQ(EnumerateAdapters(), 1u);
    EXPECT_EQ(SerialSettleLeft(0).count(), 0);
    FtHandle handle = nullptr;
    ASSERT_EQ(D2xxApi.Open(0, &handle), FtOk) << SerialLastError();
    const auto left = SerialSettleLeft(0);
    EXPECT_GT(left.count(), 0);
    EXPECT_LE(left.count(), 2500);
    // A reopen of the port the run keeps open does not settle again: the settle still ends where
    // the first open put it, so after a pause less of it is left, by at least the pause (less the
    // rounding up to a whole millisecond).
    const std::chrono::milliseconds pause{100};
    std::this_thread::sleep_for(pause);
    ASSERT_EQ(D2xxApi.Close(handle), FtOk);
    ASSERT_EQ(D2xxApi.Open(0, &handle), FtOk);
    EXPECT_LE(SerialSettleLeft(0).count(),
              std::max<long long>(0, left.count() - pause.count() + 1));
}

}  // namespace
}  // namespace quorvel::test
