// The serial port list through libserialport (Linux, macOS).
#include "platform/serial_port_list.h"

#include <algorithm>

#if defined(QUORVEL_HAVE_LIBSERIALPORT)
#include <libserialport.h>
#endif

namespace quorvel::platform {

#if defined(QUORVEL_HAVE_LIBSERIALPORT)

namespace {

// Turns a null string from libserialport into "", since a port may have no USB serial number or
// product string.
std::string Text(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

bool SerialPortListingBuilt() {
    return true;
}

bool ListUsbSerialPorts(std::uint16_t vendorId, std::vector<SerialPortInfo>& ports,
                        std::string& error) {
    ports.clear();
    sp_port** list = nullptr;
    // The library's message is copied into `error` before it is freed.
    if (sp_list_ports(&list) != SP_OK) {
        char* message = sp_last_error_message();
        error = "cannot list the serial ports: " + Text(message);
        sp_free_error_message(message);
        return false;
    }
    for (sp_port** port = list; *port != nullptr; ++port) {
        int vendor = 0;
        int product = 0;
        // Ports that are not USB, or whose ids cannot be read, are skipped silently rather than
        // reported.
        if (sp_get_port_transport(*port) != SP_TRANSPORT_USB) continue;
        if (sp_get_port_usb_vid_pid(*port, &vendor, &product) != SP_OK) continue;
        if (vendor != vendorId) continue;
        ports.push_back({Text(sp_get_port_name(*port)), Text(sp_get_port_usb_serial(*port)),
                         Text(sp_get_port_usb_product(*port))});
    }
    // Freed only after every string has been copied into `ports`, so the results hold no pointer
    // into the list.
    sp_free_port_list(list);
    // Plain string order: /dev/ttyUSB10 sorts before /dev/ttyUSB2.
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.path < b.path; });
    return true;
}

#elif !defined(_WIN32)  // Windows lists its ports in serial_port_list_windows.cpp

bool SerialPortListingBuilt() {
    return false;
}

// Without libserialport and off Windows, listing always fails with advice to name the port
// directly.
bool ListUsbSerialPorts(std::uint16_t, std::vector<SerialPortInfo>& ports, std::string& error) {
    ports.clear();
    error = "this build cannot list serial ports (name one with --port PATH)";
    return false;
}

#endif

}  // namespace quorvel::platform
