/*
 * Reads whole files and standard input into byte vectors capped at MaxReadFileSize, writes whole
 * files, and creates new files that must not exist yet. Windows uses Win32 calls on wide paths;
 * elsewhere stdio or POSIX calls do the work. Reads return Read, TooLarge or Failed, leave the
 * vector empty unless Read, and set `error` only on Failed. The write functions return true only
 * when every byte went out and the file closed.
 */
#include "platform/file_access.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/utf8_text.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvel::platform {

#if defined(_WIN32)

namespace {
// Common codes are given in words, any other by its number.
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

ReadFileResult ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes,
                             std::string& error) {
    bytes.clear();
    // Share mode 0: while the file is open nobody else can open it, and an open already held
    // elsewhere fails here as a sharing violation.
    HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = Win32Reason(GetLastError());
        return ReadFileResult::Failed;
    }
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) != 0;
    // Checked before the buffer is sized; a failed size query falls through to Failed.
    if (ok && static_cast<std::uint64_t>(size.QuadPart) > MaxReadFileSize) {
        CloseHandle(file);
        return ReadFileResult::TooLarge;
    }
    if (ok) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        // One ReadFile covers the whole size; an empty file skips it, and a short read counts as a
        // failure.
        ok = bytes.empty() ||
             (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) != 0 &&
              got == bytes.size());
    }
    if (!ok) {
        error = Win32Reason(GetLastError());
        bytes.clear();
    }
    CloseHandle(file);
    return ok ? ReadFileResult::Read : ReadFileResult::Failed;
}

bool WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size,
                    std::string& error) {
    // CREATE_ALWAYS replaces an existing file's contents.
    HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              0, nullptr);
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

bool CreateNewPrivateFile(const std::string& path, const std::uint8_t* data, std::size_t size,
                          std::string& error) {
    HANDLE file =
        CreateFileW(WideFromUtf8(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        error = code == ERROR_FILE_EXISTS ? "already exists" : Win32Reason(code);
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

ReadFileResult ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes,
                             std::string& error) {
    bytes.clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = ErrnoReason(errno);
        return ReadFileResult::Failed;
    }
    // A regular file says its size: one too large is refused unread, one within the limit gets
    // its buffer at once. Pipes and devices say nothing and are read up to the limit.
    struct stat info {};
    if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) {
        if (static_cast<std::uint64_t>(info.st_size) > MaxReadFileSize) {
            std::fclose(file);
            return ReadFileResult::TooLarge;
        }
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    std::uint8_t chunk[65536];
    ReadFileResult result = ReadFileResult::Read;
    for (;;) {
        // One byte past the limit is enough to know that the file is too large.
        const std::size_t want = std::min(sizeof chunk, MaxReadFileSize + 1 - bytes.size());
        const std::size_t got = std::fread(chunk, 1, want, file);
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > MaxReadFileSize) {
            result = ReadFileResult::TooLarge;
            break;
        }
        // A short read means end of file or an error; ferror tells them apart.
        if (got < want) {
            if (std::ferror(file)) {
                // fopen accepts a folder on some systems; reading it fails with EISDIR.
                error = ErrnoReason(errno != 0 ? errno : EIO);
                result = ReadFileResult::Failed;
            }
            break;
        }
    }
    std::fclose(file);
    if (result != ReadFileResult::Read) bytes.clear();
    return result;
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
    // fclose flushes buffered data, so it can fail where fwrite seemed to succeed; the error of a
    // failed fwrite is kept.
    if (std::fclose(file) != 0 && ok) {
        error = ErrnoReason(errno);
        ok = false;
    }
    return ok;
}

bool CreateNewPrivateFile(const std::string& path, const std::uint8_t* data, std::size_t size,
                          std::string& error) {
    // O_EXCL refuses an existing path; mode 0600 leaves read and write to the owner only, further
    // narrowed by the umask.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno == EEXIST ? "already exists" : ErrnoReason(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = write(fd, data + done, size - done);
        // Interrupted writes are retried, and partial writes go on from `done`.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error = ErrnoReason(errno);
            close(fd);
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    if (close(fd) != 0) {
        error = ErrnoReason(errno);
        return false;
    }
    return true;
}

#endif

ReadFileResult ReadStandardInput(std::vector<std::uint8_t>& bytes, std::string& error) {
    bytes.clear();
#if defined(_WIN32)
    // Binary mode, so the C runtime passes the bytes untranslated (no CR LF to LF).
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    std::uint8_t buffer[65536];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
        // Checked before appending, so input of exactly the limit is still Read; 64 KiB arriving
        // at size L-100 makes it TooLarge.
        if (bytes.size() + got > MaxReadFileSize) {
            bytes.clear();
            return ReadFileResult::TooLarge;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
        // A short fread ends the loop at end of file or on an error; ferror below tells which.
        if (got < sizeof buffer) break;
    }
    if (std::ferror(stdin)) {
        error = std::strerror(errno);
        bytes.clear();
        return ReadFileResult::Failed;
    }
    return ReadFileResult::Read;
}

}  // namespace quorvel::platform
