#include "platform/serial_port_presence.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/utf8_text.h"
#else
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#endif

namespace quorvel::platform {

bool SerialPortPresent(const std::string& path, std::string& reason) {
#if defined(_WIN32)
    std::string name = path;
    const std::string prefix = "\\\\.\\";
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
    wchar_t target[1024];
    if (QueryDosDeviceW(WideFromUtf8(name).c_str(), target, 1024) != 0) return true;
    reason = "no such port";
    return false;
#else
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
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

}  // namespace quorvel::platform
