// Which way the program reaches the adapters: FTDI's library (d2xx), the system's serial ports,
// or the simulated adapter; shared by the command line and the window.
#pragma once

#include <optional>
#include <string>

namespace quorvel {

enum class Backend {
    Auto,    // FTDI's library when it loads and lists an adapter, otherwise the serial ports
    D2xx,    // FTDI's library (or the library named by driverPath)
    Serial,  // the system's serial ports
};

// What the options asked for. A driver path or --simulate means d2xx, a port means serial.
struct BackendChoice {
    Backend backend = Backend::Auto;
    std::string driverPath;  // --driver PATH
    bool simulate = false;   // --simulate
    std::string port;        // --port PATH
};

// The backend name of an option value ("d2xx", "serial", "auto"), nullopt for any other.
std::optional<Backend> ParseBackend(const std::string& name);

// The result of loading a backend.
struct BackendLoad {
    bool ok = false;
    bool driverMissing = false;  // FTDI's library was asked for and could not be loaded
    std::string error;           // why it failed (the library's or the system's words)
};

// Fills the driver table as `choice` asks; on success the serial ports when
// SerialD2xxInstalled(), otherwise a driver library. A port together with a driver path,
// --simulate or backend d2xx is refused.
BackendLoad LoadBackend(const BackendChoice& choice);

}  // namespace quorvel
