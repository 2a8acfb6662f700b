// The serial ports' driver table over a fake sysfs tree, with the interposer linked in: the
// ports are listed again at every count, an open port keeps its entry and handle, and the first
// open's settle is left to the caller's clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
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

    // Gone from the system's list while open: kept, and its handle still reaches it.
    sysfs.Unplug("ttyUSB1");
    EXPECT_EQ(Listed(), (std::vector<std::string>{"QV000001", "QV000002"}));
    EXPECT_EQ(D2xxApi.GetQueueStatus(handle, &waiting), FtOk);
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
    // A reopen of the port the run keeps open does not settle again.
    ASSERT_EQ(D2xxApi.Close(handle), FtOk);
    ASSERT_EQ(D2xxApi.Open(0, &handle), FtOk);
    EXPECT_LE(SerialSettleLeft(0), left);
}

}  // namespace
}  // namespace quorvel::test
