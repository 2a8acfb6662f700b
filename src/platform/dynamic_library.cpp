#include "platform/dynamic_library.h"

#if defined(_WIN32)
#include <windows.h>

#include <filesystem>

#include "platform/utf8_text.h"
#else
#include <dlfcn.h>
#endif

namespace quorvel::platform {

#if defined(_WIN32)

bool DynamicLibrary::Load(const std::string& name, std::string* error) {
    const bool hasFolder = name.find_first_of("\\/") != std::string::npos;
    std::wstring wname = WideFromUtf8(name);
    // The library's own folder is searched for its dependencies only with an absolute path.
    if (hasFolder) wname = std::filesystem::absolute(wname).wstring();
    // A bare name is searched for in the application's folder and System32 only, never in the
    // current folder, so a library planted beside a document is not loaded.
    const DWORD flags = hasFolder
                            ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                            : LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    HMODULE module = LoadLibraryExW(wname.c_str(), nullptr, flags);
    if (module == nullptr) {
        if (error)
            *error = "LoadLibraryEx failed for " + name + " (error " +
                     std::to_string(GetLastError()) + ")";
        return false;
    }
    handle_ = module;
    return true;
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

const char* DriverLibraryFileName() {
    return "ftd2xx.dll";
}

const char* LibrarySearchPlaces() {
    return "the program's folder and System32";
}

#else

bool DynamicLibrary::Load(const std::string& name, std::string* error) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error) {
            const char* why = dlerror();
            *error = why ? why : ("cannot load " + name);
        }
        return false;
    }
    handle_ = handle;
    return true;
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return dlsym(handle_, name);
}

#if defined(__APPLE__)
const char* DriverLibraryFileName() {
    return "libftd2xx.dylib";
}
#else
const char* DriverLibraryFileName() {
    return "libftd2xx.so";
}
#endif

const char* LibrarySearchPlaces() {
    return "the system's library folders";
}

#endif

}  // namespace quorvel::platform
