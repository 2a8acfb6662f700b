/*
 * Reads the USB vendor, product and serial number out of the text of Windows device ids, and
 * orders port names. UsbIdsOf uppercases an id and finds the four hex digits after "VID_" and
 * "PID_", each of which must start a field. The two serial functions split an instance id on
 * backslashes and accept only the layout of a whole USB device or of the FTDI driver's port.
 * UsbPortOf ties these together for one port: ids from its hardware ids or its own instance id,
 * then the serial from the parent's id, the FTDI id or the port's own id, in that order.
 */
#include "platform/usb_port_ids.h"

#include <cctype>

namespace quorvel::platform {

namespace {

// Hex digits of a USB id in a device id.
constexpr std::size_t IdDigits = 4;

std::string Upper(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '&' || c == '+';
}

// The four hex digits after `key` ("VID_", "PID_") where `key` starts a field of `id`.
std::optional<std::uint16_t> IdAfter(const std::string& id, std::string_view key) {
    // A key counts only at the start or after '\', '&' or '+', followed by exactly four characters
    // and then the end or a separator. So "USB\VID_0403&PID_6001" gives 0x0403 for "VID_", while
    // "VID_04031" is skipped and the search goes on.
    for (auto at = id.find(key); at != std::string::npos; at = id.find(key, at + 1)) {
        if (at > 0 && !IsSeparator(id[at - 1])) continue;
        const std::size_t digits = at + key.size();
        if (digits + IdDigits > id.size()) continue;
        if (digits + IdDigits < id.size() && !IsSeparator(id[digits + IdDigits])) continue;
        std::uint16_t value = 0;
        bool hex = true;
        for (std::size_t i = digits; i < digits + IdDigits && hex; ++i) {
            const char c = id[i];
            hex = std::isxdigit(static_cast<unsigned char>(c)) != 0;
            // Letters map through 'A' because UsbIdsOf uppercased the id first; "0403" accumulates
            // to 4*256 + 3 = 1027.
            const int digit = c <= '9' ? c - '0' : c - 'A' + 10;
            value = static_cast<std::uint16_t>(value * 16 + digit);
        }
        if (hex) return value;
    }
    return std::nullopt;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto end = text.find(separator, start);
        // "USB\VID_0403&PID_6001\QV000123" splits into three parts; empty text gives one empty
        // part, and adjacent separators give empty parts between them.
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

std::optional<UsbIds> UsbIdsOf(std::string_view deviceId) {
    const std::string id = Upper(deviceId);
    const auto vendor = IdAfter(id, "VID_");
    const auto product = IdAfter(id, "PID_");
    if (!vendor || !product) return std::nullopt;
    return UsbIds{*vendor, *product};
}

std::string SerialOfUsbInstanceId(std::string_view instanceId) {
    const auto parts = Split(instanceId, '\\');
    if (parts.size() != 3 || Upper(parts[0]) != "USB") return {};
    // An interface of a composite device: its last part is never the serial number.
    if (Upper(parts[1]).find("&MI_") != std::string::npos || !UsbIdsOf(parts[1])) return {};
    // A last part with '&' is one Windows made up, and an empty one holds no serial.
    if (parts[2].empty() || parts[2].find('&') != std::string_view::npos) return {};
    return std::string(parts[2]);
}

std::string SerialOfFtdiBusId(std::string_view instanceId) {
    const auto parts = Split(instanceId, '\\');
    if (parts.size() < 2 || Upper(parts[0]) != "FTDIBUS") return {};
    const auto fields = Split(parts[1], '+');
    // Exactly three '+' fields are required, and the whole part must yield both ids; "+" ends the
    // "VID_" and "PID_" fields.
    if (fields.size() != 3 || !UsbIdsOf(parts[1])) return {};
    // "QV000123A" becomes "QV000123"; a one-character serial keeps its last letter.
    std::string_view serial = fields[2];
    if (serial.find('&') != std::string_view::npos) return {};  // made up by Windows
    // The driver names each of the chip's interfaces A, B, C, D after the serial number.
    if (serial.size() >= 2 && serial.back() >= 'A' && serial.back() <= 'D') serial.remove_suffix(1);
    return std::string(serial);
}

std::optional<SerialPortInfo> UsbPortOf(const PortDeviceData& device, std::uint16_t vendorId) {
    std::optional<UsbIds> ids;
    for (const std::string& hardwareId : device.hardwareIds) {
        // The first hardware id that has both ids wins; the later ones are not read.
        ids = UsbIdsOf(hardwareId);
        if (ids) break;
    }
    if (!ids) ids = UsbIdsOf(device.instanceId);
    // Ports of other vendors, and devices with no port name, give nothing.
    if (!ids || ids->vendor != vendorId || device.portName.empty()) return std::nullopt;
    std::string serial = SerialOfUsbInstanceId(device.parentInstanceId);
    if (serial.empty()) serial = SerialOfFtdiBusId(device.instanceId);
    // Windows' own USB serial driver: the port is the USB device itself.
    if (serial.empty()) serial = SerialOfUsbInstanceId(device.instanceId);
    // The entry comes back even when no serial number was found; its serial is then "".
    return SerialPortInfo{device.portName, serial, device.description};
}

bool PortNameBefore(const std::string& a, const std::string& b) {
    const auto split = [](const std::string& name) {
        // Counts back over trailing digits: "COM10" gives stem "COM" and number "10".
        std::size_t digits = name.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])) != 0)
            --digits;
        return std::pair<std::string, std::string>(Upper(name.substr(0, digits)),
                                                   name.substr(digits));
    };
    const auto [aStem, aNumber] = split(a);
    const auto [bStem, bNumber] = split(b);
    if (aStem != bStem) return aStem < bStem;
    // Equal stems: the shorter number (without leading zeros) is the smaller.
    const auto trim = [](const std::string& n) {
        // An all-zero number trims to "", since find_first_not_of gives npos and the clamp makes
        // it the size.
        return n.substr(std::min(n.find_first_not_of('0'), n.size()));
    };
    const std::string aDigits = trim(aNumber);
    const std::string bDigits = trim(bNumber);
    // For COM2 and COM10, "2" has one digit and "10" has two, so COM2 comes first.
    if (aDigits.size() != bDigits.size()) return aDigits.size() < bDigits.size();
    if (aDigits != bDigits) return aDigits < bDigits;
    // Names equal up to case and leading zeros fall back to plain order: "COM02" comes before
    // "COM2".
    return a < b;
}

}  // namespace quorvel::platform
