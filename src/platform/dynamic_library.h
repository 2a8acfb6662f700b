// Run-time loading of a shared library: the only place that knows dlopen or LoadLibrary.
#pragma once

#include <string>

namespace quorvel::platform {

// An opened shared library; it stays loaded for the rest of the process (never unloaded).
class DynamicLibrary {
  public:
    DynamicLibrary() = default;

    // Loads `name`: a bare file name goes through the system's library search (on Windows only
    // the application's folder and System32), a name with a folder part is loaded from there.
    // On failure the library stays empty and `error` (when given) says why.
    bool Load(const std::string& name, std::string* error = nullptr);

    // True once Load succeeded.
    bool IsLoaded() const { return handle_ != nullptr; }

    // The address of an exported symbol, or nullptr when the library has none of that name.
    void* Symbol(const char* name) const;

  private:
    void* handle_ = nullptr;
};

// The driver library's file name on this platform: ftd2xx.dll, libftd2xx.so or libftd2xx.dylib.
const char* DriverLibraryFileName();

// Where Load looks for a bare file name, in words for the user.
const char* LibrarySearchPlaces();

}  // namespace quorvel::platform
