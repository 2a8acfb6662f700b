// The serial port list on Windows: the COM ports in the system's device data (SetupAPI), with
// their USB identity read by usb_port_ids.
#ifdef _WIN32

// clang-format off
#include <windows.h>
#include <initguid.h>  // defines the class and property keys below in this file
#include <cfgmgr32.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <string>
#include <vector>

#include "platform/serial_port_list.h"
#include "platform/usb_port_ids.h"
#include "platform/utf8_text.h"

namespace quorvel::platform {

namespace {

// A wide string list (REG_MULTI_SZ) as UTF-8 strings.
std::vector<std::string> Strings(const std::vector<wchar_t>& list) {
    std::vector<std::string> strings;
    for (const wchar_t* s = list.data(); s < list.data() + list.size() && *s != L'\0';
         s += wcslen(s) + 1)
        strings.push_back(Utf8FromWide(s));
    return strings;
}

// A registry property of the device (SPDRP_*), as wide characters; empty when it has none.
std::vector<wchar_t> RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<wchar_t> value(size / sizeof(wchar_t) + 2, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr,
                                           reinterpret_cast<BYTE*>(value.data()), size, nullptr))
        return {};
    return value;
}

// The text the USB device reported as its product, else the device's own description.
std::string Description(HDEVINFO set, SP_DEVINFO_DATA& device) {
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type, nullptr,
                              0, &size, 0);
    if (size > 0) {
        std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
        if (SetupDiGetDevicePropertyW(set, &device, &DEVPKEY_Device_BusReportedDeviceDesc, &type,
                                      reinterpret_cast<BYTE*>(text.data()), size, nullptr, 0) &&
            type == DEVPROP_TYPE_STRING && text[0] != L'\0')
            return Utf8FromWide(text.data());
    }
    const auto text = RegistryProperty(set, device, SPDRP_DEVICEDESC);
    return text.empty() ? std::string() : Utf8FromWide(text.data());
}

// A device node's instance id ("USB\VID_0403&PID_6001\QV000123").
std::string InstanceId(DEVINST node) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return Utf8FromWide(id);
}

// The device key's "PortName" (COM5), "" when it has none.
std::string PortName(HDEVINFO set, SP_DEVINFO_DATA& device) {
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    const LONG result =
        RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_SZ ? Utf8FromWide(name) : std::string();
}

}  // namespace

bool SerialPortListingBuilt() {
    return true;
}

bool ListUsbSerialPorts(std::uint16_t vendorId, std::vector<SerialPortInfo>& ports,
                        std::string& error) {
    ports.clear();
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        error = "cannot list the serial ports: SetupDiGetClassDevs failed with error " +
                std::to_string(GetLastError());
        return false;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        PortDeviceData data;
        data.hardwareIds = Strings(RegistryProperty(set, device, SPDRP_HARDWAREID));
        data.instanceId = InstanceId(device.DevInst);
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS)
            data.parentInstanceId = InstanceId(parent);
        data.portName = PortName(set, device);
        data.description = Description(set, device);
        if (auto port = UsbPortOf(data, vendorId)) ports.push_back(std::move(*port));
    }
    SetupDiDestroyDeviceInfoList(set);
    std::sort(ports.begin(), ports.end(), [](const SerialPortInfo& a, const SerialPortInfo& b) {
        return PortNameBefore(a.path, b.path);
    });
    return true;
}

}  // namespace quorvel::platform

#endif  // _WIN32
