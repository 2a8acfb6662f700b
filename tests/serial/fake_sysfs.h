// USB serial ports in a fake sysfs tree, as the kernel shows them: /sys/class/tty/NAME links into
// the device tree, whose USB device folder holds the identity files. With QUORVEL_FAKE_SYSFS
// naming the tree, the pseudo-terminal interposer makes libserialport list these ports.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::test {

// One USB serial port of the fake tree.
struct FakeUsbPort {
    std::string name;  // e.g. ttyUSB0
    std::string vendor, product, serial, description;
};

// Adds `port` under `root` as USB device number `bus` (one device per bus).
inline void AddFakeUsbPort(const std::string& root, int bus, const FakeUsbPort& port) {
    namespace fs = std::filesystem;
    fs::create_directories(root + "/class/tty");
    const std::string usb =
        "devices/pci0000:00/usb" + std::to_string(bus) + "/" + std::to_string(bus) + "-1";
    const std::string serialPort = usb + "/" + std::to_string(bus) + "-1:1.0/" + port.name;
    const std::string tty = serialPort + "/tty/" + port.name;
    fs::create_directories(root + "/" + tty);
    fs::create_directory_symlink("../../../" + port.name, root + "/" + tty + "/device");
    fs::create_directory_symlink("../../" + tty, root + "/class/tty/" + port.name);
    const auto write = [&](const std::string& file, const std::string& text) {
        std::ofstream(root + "/" + usb + "/" + file) << text << "\n";
    };
    write("busnum", std::to_string(bus));
    write("devnum", "2");
    write("idVendor", port.vendor);
    write("idProduct", port.product);
    write("product", port.description);
    write("manufacturer", "Maker");
    if (!port.serial.empty()) write("serial", port.serial);
}

// Takes port `name` out of the tree under `root` (the adapter unplugged).
inline void RemoveFakeUsbPort(const std::string& root, const std::string& name) {
    std::filesystem::remove(root + "/class/tty/" + name);
}

}  // namespace quorvel::test
