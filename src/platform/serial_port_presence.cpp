/*
 * Tells, without opening the device, whether a serial port exists and whether some process holds a
 * lock on it. Presence is a stat check for a character device, or on Windows a lookup of the bare
 * device name. The lock check takes the file's device and inode numbers and looks for a
 * /proc/locks line that names them.
 */
#include "platform/serial_port_presence.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/utf8_text.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#endif

namespace quorvel::platform {

bool SerialPortPresent(const std::string& path, std::string& reason) {
#if defined(_WIN32)
    std::string name = path;
    const std::string prefix = "\\\\.\\";
    // QueryDosDeviceW wants a bare name such as COM3, so a leading device-namespace prefix is
    // removed first.
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
    wchar_t target[1024];
    if (QueryDosDeviceW(WideFromUtf8(name).c_str(), target, 1024) != 0) return true;
    reason = "no such port";
    return false;
#else
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        // Any failure other than a missing path reports the system's text for errno.
        reason = errno == ENOENT ? "no such port" : std::strerror(errno);
        return false;
    }
    if (!S_ISCHR(info.st_mode)) {
        reason = "not a serial port";
        return false;
    }
    return true;
#endif
}

bool SerialPortLocked(const std::string& path) {
#if defined(_WIN32)
    (void)path;
    return false;
#else
    struct stat info {};
#if defined(O_PATH)
    // O_PATH: the file is found, the device is not opened.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    const bool found = fstat(fd, &info) == 0;
    ::close(fd);
#else
    const bool found = stat(path.c_str(), &info) == 0;
#endif
    if (!found) return false;
    // One lock a line: "1: FLOCK  ADVISORY  WRITE 1234 00:05:123 0 EOF", the file as its file
    // system's major and minor number (hexadecimal) and its inode; "1: -> FLOCK ..." for a
    // process waiting for one.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            // After the arrow, a line describes a lock a process is waiting for, not one it holds,
            // so the rest of the line is skipped.
            if (word == "->") break;
            unsigned fsMajor = 0, fsMinor = 0;
            unsigned long long inode = 0;
            char end = 0;
            // The call returns 3 only for a word that is exactly hex:hex:number. "00:05:123"
            // matches, while trailing text fills end and gives 4.
            if (std::sscanf(word.c_str(), "%x:%x:%llu%c", &fsMajor, &fsMinor, &inode, &end) != 3)
                continue;
            if (fsMajor == major(info.st_dev) && fsMinor == minor(info.st_dev) &&
                inode == static_cast<unsigned long long>(info.st_ino))
                return true;
            // Only the first device:inode field of a line names the lock's file, so later words
            // are not compared.
            break;
        }
    }
    return false;
#endif
}

}  // namespace quorvel::platform
