// A sysfs tree with USB serial ports as the kernel shows them, for the preloaded (or linked)
// interposer: /sys/class/tty/NAME links into the device tree, whose USB device folder holds the
// identity files, and /dev/NAME can stand for a pseudo-terminal. Ports come and go while a
// program runs, as adapters are plugged in and pulled out.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_test_support.h"

namespace quorvel::test {

class FakeSysfs {
  public:
    struct Port {
        std::string name;  // e.g. ttyUSB0
        std::string vendor, product, serial, description;
        // A pseudo-terminal that /dev/NAME opens instead; "" for none (nothing to open).
        std::string device;
    };

    explicit FakeSysfs(const std::vector<Port>& ports = {}) {
        std::filesystem::create_directories(root_ + "/class/tty");
        std::filesystem::create_directories(root_ + "/dev");
        for (const Port& port : ports) Plug(port);
    }
    ~FakeSysfs() { std::filesystem::remove_all(root_); }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    // The port appears (its USB device is plugged in).
    void Plug(const Port& port) {
        namespace fs = std::filesystem;
        const int bus = ++buses_;
        const std::string usb =
            "devices/pci0000:00/usb" + std::to_string(bus) + "/" + std::to_string(bus) + "-1";
        const std::string serialPort = usb + "/" + std::to_string(bus) + "-1:1.0/" + port.name;
        const std::string tty = serialPort + "/tty/" + port.name;
        fs::create_directories(root_ + "/" + tty);
        fs::create_directory_symlink("../../../" + port.name, root_ + "/" + tty + "/device");
        const auto write = [&](const std::string& file, const std::string& text) {
            std::ofstream(root_ + "/" + usb + "/" + file) << text << "\n";
        };
        write("busnum", std::to_string(bus));
        write("devnum", "2");
        write("idVendor", port.vendor);
        write("idProduct", port.product);
        write("product", port.description);
        write("manufacturer", "Maker");
        if (!port.serial.empty()) write("serial", port.serial);
        if (!port.device.empty()) fs::create_symlink(port.device, root_ + "/dev/" + port.name);
        // Last: a listing never sees the port half made.
        fs::create_directory_symlink("../../" + tty, root_ + "/class/tty/" + port.name);
    }

    // The port disappears (its USB device is pulled out).
    void Unplug(const std::string& name) {
        std::filesystem::remove(root_ + "/class/tty/" + name);
        std::filesystem::remove(root_ + "/dev/" + name);
    }

    // The variables that point the interposer here.
    std::string Variables() const {
        return "QUORVEL_FAKE_SYSFS=" + root_ + " QUORVEL_FAKE_DEV=" + root_ + "/dev";
    }
    // The environment quorvel-loader needs: the interposer preloaded, and the variables.
    std::string Environment() const {
        return std::string("LD_PRELOAD=") + QUORVEL_PTY_INTERPOSER +
               " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 " +
               Variables();
    }
    const std::string& Root() const { return root_; }

  private:
    ScratchFolder folder_;
    std::string root_ = folder_.Path("sys");
    int buses_ = 0;
};

}  // namespace quorvel::test
