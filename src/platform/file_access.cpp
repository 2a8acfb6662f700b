#include "platform/file_access.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace quorvel::platform {

#if defined(_WIN32)

namespace {
std::wstring Widen(const std::string& text) {
    const int wide = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(wide > 0 ? wide : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), wide);
    out.resize(out.empty() ? 0 : out.size() - 1);
    return out;
}

std::string Win32Reason(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "no such file";
        case ERROR_ACCESS_DENIED:
            return "permission denied";
        case ERROR_SHARING_VIOLATION:
            return "the file is in use by another program";
        default:
            return "system error " + std::to_string(code);
    }
}
}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
    bytes.clear();
    HANDLE file =
        CreateFileW(Widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = Win32Reason(GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) != 0;
    if (ok) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        ok = bytes.empty() ||
             (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) != 0 &&
              got == bytes.size());
    }
    if (!ok) error = Win32Reason(GetLastError());
    CloseHandle(file);
    return ok;
}

bool WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size,
                    std::string& error) {
    HANDLE file =
        CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = Win32Reason(GetLastError());
        return false;
    }
    DWORD put = 0;
    const bool ok =
        WriteFile(file, data, static_cast<DWORD>(size), &put, nullptr) != 0 && put == size;
    if (!ok) error = Win32Reason(GetLastError());
    return CloseHandle(file) != 0 && ok;
}

#else

namespace {
std::string ErrnoReason(int code) {
    switch (code) {
        case ENOENT:
            return "no such file";
        case EACCES:
            return "permission denied";
        case EISDIR:
            return "is a folder, not a file";
        default:
            return std::strerror(code);
    }
}
}  // namespace

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
    bytes.clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = ErrnoReason(errno);
        return false;
    }
    std::uint8_t chunk[65536];
    bool ok = true;
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, file);
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (got < sizeof chunk) {
            if (std::ferror(file)) {
                // fopen accepts a folder on some systems; reading it fails with EISDIR.
                error = ErrnoReason(errno != 0 ? errno : EIO);
                ok = false;
            }
            break;
        }
    }
    std::fclose(file);
    if (!ok) bytes.clear();
    return ok;
}

bool WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size,
                    std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = ErrnoReason(errno);
        return false;
    }
    bool ok = std::fwrite(data, 1, size, file) == size;
    if (!ok) error = ErrnoReason(errno);
    if (std::fclose(file) != 0 && ok) {
        error = ErrnoReason(errno);
        ok = false;
    }
    return ok;
}

#endif

}  // namespace quorvel::platform
