// The USB identity of COM ports from Windows' device data, on recorded ids: the vendor and
// product in hardware ids, the serial number in instance ids, and which ports are listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb_port_ids.h"

namespace quorvel::platform {
namespace {

struct IdsCase {
    const char* id;
    std::optional<UsbIds> expected;
};

TEST(UsbPortIds, VendorAndProductFromDeviceIds) {
    const IdsCase cases[] = {
        {R"(USB\VID_0403&PID_6001&REV_0600)", UsbIds{0x0403, 0x6001}},
        {R"(USB\VID_0403&PID_6001)", UsbIds{0x0403, 0x6001}},
        {R"(FTDIBUS\COMPORT&VID_0403&PID_6001)", UsbIds{0x0403, 0x6001}},
        {R"(FTDIBUS\VID_0403+PID_6015+QV000123A\0000)", UsbIds{0x0403, 0x6015}},
        {R"(usb\vid_0403&pid_6010&mi_01)", UsbIds{0x0403, 0x6010}},
        {R"(USB\VID_067B&PID_2303&REV_0300)", UsbIds{0x067B, 0x2303}},
        {R"(USB\VID_0403)", std::nullopt},            // no product
        {R"(USB\VID_04031&PID_6001)", std::nullopt},  // five digits
        {R"(USB\VID_04G3&PID_6001)", std::nullopt},   // not hex
        {R"(USB\XVID_0403&PID_6001)", std::nullopt},  // not a field of its own
        {R"(ACPI\PNP0501)", std::nullopt},
        {"", std::nullopt},
    };
    for (const IdsCase& c : cases) {
        SCOPED_TRACE(c.id);
        const auto ids = UsbIdsOf(c.id);
        ASSERT_EQ(ids.has_value(), c.expected.has_value());
        if (!ids) continue;
        EXPECT_EQ(ids->vendor, c.expected->vendor);
        EXPECT_EQ(ids->product, c.expected->product);
    }
}

struct SerialCase {
    const char* id;
    const char* serial;
};

TEST(UsbPortIds, SerialFromUsbInstanceIds) {
    const SerialCase cases[] = {
        {R"(USB\VID_0403&PID_6001\QV000123)", "QV000123"},
        {R"(USB\VID_0403&PID_6015\DN01ABCD)", "DN01ABCD"},
        {R"(USB\VID_0403&PID_6001\5&1A2B3C4D&0&2)", ""},          // no serial: Windows' own
        {R"(USB\VID_0403&PID_6010&MI_00\7&35A8D1F&0&0000)", ""},  // one interface
        {R"(USB\VID_0403&PID_6010&MI_00\QV000123)", ""},
        {R"(USB\ROOT_HUB30\4&2F1E0C3B&0&0)", ""},
        {R"(FTDIBUS\VID_0403+PID_6001+QV000123A\0000)", ""},
        {R"(USB\VID_0403&PID_6001\)", ""},
        {R"(USB\VID_0403&PID_6001)", ""},
        {"", ""},
    };
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(SerialOfUsbInstanceId(c.id), c.serial);
    }
}

TEST(UsbPortIds, SerialFromFtdiBusIds) {
    const SerialCase cases[] = {
        {R"(FTDIBUS\VID_0403+PID_6001+QV000123A\0000)", "QV000123"},
        {R"(FTDIBUS\VID_0403+PID_6010+FT4XYZ12B\0000)", "FT4XYZ12"},  // second interface
        {R"(ftdibus\vid_0403+pid_6011+FT9ABCDED\0000)", "FT9ABCDE"},  // fourth interface
        {R"(FTDIBUS\VID_0403+PID_6001+QV000123\0000)", "QV000123"},   // no interface letter
        {R"(FTDIBUS\VID_0403+PID_6001+6&2C3A1B9F&0&1\0000)", ""},     // made up by Windows
        {R"(FTDIBUS\VID_0403+PID_6001\0000)", ""},
        {R"(FTDIBUS\COMPORT&VID_0403&PID_6001)", ""},
        {R"(USB\VID_0403&PID_6001\QV000123)", ""},
        {"", ""},
    };
    for (const SerialCase& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(SerialOfFtdiBusId(c.id), c.serial);
    }
}

struct PortCase {
    const char* name;
    PortDeviceData device;
    std::optional<SerialPortInfo> expected;
};

TEST(UsbPortIds, PortsOfTheFtdiVendor) {
    constexpr std::uint16_t Ftdi = 0x0403;
    const PortCase cases[] = {
        {"FTDI's driver, serial number from the USB device above the port",
         {{R"(FTDIBUS\COMPORT&VID_0403&PID_6001)"},
          R"(FTDIBUS\VID_0403+PID_6001+QV000123A\0000)",
          R"(USB\VID_0403&PID_6001\QV000123)",
          "COM5",
          "Quorvel USB adapter"},
         SerialPortInfo{"COM5", "QV000123", "Quorvel USB adapter"}},
        {"FTDI's driver, the device above unknown: serial number from the port's own id",
         {{R"(FTDIBUS\COMPORT&VID_0403&PID_6001)"},
          R"(FTDIBUS\VID_0403+PID_6001+QV000124A\0000)",
          "",
          "COM12",
          "Quorvel USB adapter"},
         SerialPortInfo{"COM12", "QV000124", "Quorvel USB adapter"}},
        {"one interface of a two-port chip",
         {{R"(FTDIBUS\COMPORT&VID_0403&PID_6010)"},
          R"(FTDIBUS\VID_0403+PID_6010+FT4XYZ12B\0000)",
          R"(USB\VID_0403&PID_6010&MI_01\7&35A8D1F&0&0001)",
          "COM7",
          "Dual RS232-HS"},
         SerialPortInfo{"COM7", "FT4XYZ12", "Dual RS232-HS"}},
        {"Windows' own USB serial driver: the port is the USB device",
         {{R"(USB\VID_0403&PID_6015&REV_1000)", R"(USB\VID_0403&PID_6015)"},
          R"(USB\VID_0403&PID_6015\DN01ABCD)",
          R"(USB\ROOT_HUB30\4&2F1E0C3B&0&0)",
          "COM3",
          "FT230X Basic UART"},
         SerialPortInfo{"COM3", "DN01ABCD", "FT230X Basic UART"}},
        {"an FTDI device without a serial number",
         {{R"(USB\VID_0403&PID_6001&REV_0600)"},
          R"(USB\VID_0403&PID_6001\5&1A2B3C4D&0&2)",
          R"(USB\ROOT_HUB20\4&1B2C3D4E&0)",
          "COM4",
          "USB Serial Port"},
         SerialPortInfo{"COM4", "", "USB Serial Port"}},
        {"another vendor's adapter",
         {{R"(USB\VID_067B&PID_2303&REV_0300)"},
          R"(USB\VID_067B&PID_2303\5&3A2B1C0D&0&1)",
          R"(USB\ROOT_HUB20\4&1B2C3D4E&0)",
          "COM6",
          "Prolific USB-to-Serial Comm Port"},
         std::nullopt},
        {"the board's own port",
         {{R"(ACPI\PNP0501)", "*PNP0501"},
          R"(ACPI\PNP0501\0)",
          R"(ACPI\PNP0A08\0)",
          "COM1",
          "Communications Port"},
         std::nullopt},
        {"an FTDI device without a port name",
         {{R"(FTDIBUS\COMPORT&VID_0403&PID_6001)"},
          R"(FTDIBUS\VID_0403+PID_6001+QV000125A\0000)",
          R"(USB\VID_0403&PID_6001\QV000125)",
          "",
          "Quorvel USB adapter"},
         std::nullopt},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = UsbPortOf(c.device, Ftdi);
        ASSERT_EQ(port.has_value(), c.expected.has_value());
        if (!port) continue;
        EXPECT_EQ(port->path, c.expected->path);
        EXPECT_EQ(port->serial, c.expected->serial);
        EXPECT_EQ(port->description, c.expected->description);
    }
}

TEST(UsbPortIds, PortsInCountingOrder) {
    std::vector<std::string> names = {"COM10", "COM2", "com3", "COM1", "COM9", "COM100", "COM02"};
    std::sort(names.begin(), names.end(), PortNameBefore);
    const std::vector<std::string> expected = {"COM1", "COM02", "COM2",  "com3",
                                               "COM9", "COM10", "COM100"};
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace quorvel::platform
