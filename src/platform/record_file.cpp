/*
 * Appends one line to a shared record file. On each platform a call opens the file for appending,
 * creating it when missing, writes the line in a single call, forces it to the disk and closes it
 * again. The error text names the step that failed and carries the system's own code or message.
 */
#include "platform/record_file.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/utf8_text.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace quorvel::platform {

#if defined(_WIN32)

bool AppendRecordLine(const std::string& path, const std::string& line, std::string& error) {
    // FILE_APPEND_DATA alone: every write goes to the file's end, as O_APPEND does.
    HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open (system error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    DWORD wrote = 0;
    // A short write also counts as failure: only the whole line is accepted.
    bool ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr) != 0 &&
              wrote == line.size();
    if (!ok) error = "cannot write (system error " + std::to_string(GetLastError()) + ")";
    // The flush is skipped after a failed write, so the write's error text is kept.
    if (ok && FlushFileBuffers(file) == 0) {
        error = "cannot flush (system error " + std::to_string(GetLastError()) + ")";
        ok = false;
    }
    CloseHandle(file);
    return ok;
}

#else

bool AppendRecordLine(const std::string& path, const std::string& line, std::string& error) {
    // Mode 0644 applies only when the file is created; O_CLOEXEC keeps the descriptor out of any
    // child started later.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::string("cannot open (") + std::strerror(errno) + ")";
        return false;
    }
    ssize_t wrote = -1;
    do {
        wrote = write(fd, line.data(), line.size());
    } while (wrote < 0 && errno == EINTR);
    bool ok = wrote == static_cast<ssize_t>(line.size());
    if (!ok)
        error = wrote < 0 ? std::string("cannot write (") + std::strerror(errno) + ")"
                          : "cannot write (the disk took part of the line)";
    // On the disk before the upload is reported: a power cut can damage the last line only.
    if (ok && fsync(fd) != 0) {
        error = std::string("cannot flush to the disk (") + std::strerror(errno) + ")";
        ok = false;
    }
    // Closed whatever happened, so a failed call leaves no descriptor open.
    close(fd);
    return ok;
}

#endif

}  // namespace quorvel::platform
