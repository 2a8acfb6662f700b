#include "adapter/backend_choice.h"

#include "adapter/d2xx_api.h"
#include "adapter/device_list.h"
#include "adapter/driver_location.h"
#include "adapter/serial_d2xx.h"

namespace quorvel {

namespace {

BackendLoad LoadLibrary(const std::string& path) {
    BackendLoad load;
    load.ok = LoadD2xx(path, &load.error);
    load.driverMissing = !load.ok;
    return load;
}

BackendLoad LoadSerial(const std::string& port) {
    BackendLoad load;
    load.ok = InstallSerialD2xx(port, &load.error);
    return load;
}

}  // namespace

std::optional<Backend> ParseBackend(const std::string& name) {
    if (name == "auto") return Backend::Auto;
    if (name == "d2xx") return Backend::D2xx;
    if (name == "serial") return Backend::Serial;
    return std::nullopt;
}

BackendLoad LoadBackend(const BackendChoice& choice) {
    const bool wantsLibrary = choice.simulate || !choice.driverPath.empty();
    if (!choice.port.empty()) {
        if (wantsLibrary || choice.backend == Backend::D2xx) {
            return {false, false, "a serial port cannot be used with a driver library"};
        }
        return LoadSerial(choice.port);
    }
    if (choice.simulate) {
        const std::string path = SimulatedDriverPath();
        if (path.empty()) return {false, true, "no simulated adapter installed with the program"};
        return LoadLibrary(path);
    }
    if (wantsLibrary || choice.backend == Backend::D2xx) {
        if (choice.backend == Backend::Serial)
            return {false, false, "a driver library cannot be used with the serial ports"};
        return LoadLibrary(choice.driverPath);
    }
    if (choice.backend == Backend::Serial) return LoadSerial({});

    // Auto: the usual Linux case is FTDI's library installed while ftdi_sio holds the chip, so
    // the library only wins when it sees an adapter.
    BackendLoad library = LoadLibrary({});
    if (library.ok && EnumerateAdapters() > 0) return library;
    BackendLoad serial = LoadSerial({});
    // When the ports cannot be listed the library stays, with its empty list; when neither
    // loads, the library's reason is the one to tell.
    return serial.ok ? serial : library;
}

}  // namespace quorvel
