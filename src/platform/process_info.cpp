/*
 * Answers questions about the running process and its terminal, one implementation per platform
 * chosen at compile time: the Windows API on Windows, POSIX calls elsewhere. Most functions stand
 * alone. WatchTerminalSize and TerminalResized share one atomic flag: the SIGWINCH handler sets it
 * and TerminalResized takes it, so the handler must be installed first or no resize is ever
 * reported. Utf8ConsoleOutput switches the console's code page for its own lifetime.
 */
#include "platform/process_info.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "platform/utf8_text.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

namespace quorvel::platform {

namespace {

// Finds the executable from the process's module name on Windows and from the /proc/self/exe link
// elsewhere, giving an empty path on any failure, which the callers turn into "".
std::filesystem::path ExecutableFile() {
#if defined(_WIN32)
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    // A count equal to the buffer's size means the name was cut short, so it is refused rather
    // than used truncated.
    if (n == 0 || n >= std::size(buffer)) return {};
    return std::filesystem::path(std::wstring(buffer, n));
#else
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe;
#endif
}

}  // namespace

int TerminalRows(std::FILE* stream) {
#if defined(_WIN32)
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(handle, &info) == 0) return 0;
    // Counts the visible window, not the whole buffer, and both bounds are inclusive: Top 0 and
    // Bottom 29 give 30 rows.
    return info.srWindow.Bottom - info.srWindow.Top + 1;
#else
    winsize size{};
    // TIOCGWINSZ fails on a pipe or a file, which gives the documented 0.
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_row;
#endif
}

int TerminalColumns(std::FILE* stream) {
#if defined(_WIN32)
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(handle, &info) == 0) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
#endif
}

#if !defined(_WIN32)
namespace {
// Set by the SIGWINCH handler, taken by TerminalResized.
std::atomic<bool> Resized{false};
// Only sets the flag; reading the new size is left to whoever takes it through TerminalResized.
extern "C" void OnTerminalResized(int) {
    Resized.store(true);
}
}  // namespace
#endif

void WatchTerminalSize() {
#if !defined(_WIN32)
    struct sigaction action {};
    action.sa_handler = OnTerminalResized;
    // Restarted: a read or wait of the program is never cut short by a resize.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // The earlier SIGWINCH handler is not kept, so it is replaced for good.
    sigaction(SIGWINCH, &action, nullptr);
#endif
}

bool TerminalResized() {
#if defined(_WIN32)
    return true;
#else
    // Reading and clearing happen in one step, so a resize that lands in between is not lost; two
    // resizes before one call report true once.
    return Resized.exchange(false);
#endif
}

long ProcessId() {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

std::string HostName() {
#if defined(_WIN32)
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // On success the size is the name's length without its terminator, so the wstring takes
    // exactly the name.
    if (GetComputerNameW(name, &size) == 0) return {};
    return Utf8FromPath(std::filesystem::path(std::wstring(name, size)));
#else
    char name[256] = {};
    // Passing one byte less than the buffer keeps its last zero, so the name stays terminated even
    // when gethostname cuts it short.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
#endif
}

std::string ExecutableFolder() {
    const auto exe = ExecutableFile();
    return exe.empty() ? std::string() : Utf8FromPath(exe.parent_path());
}

std::string ExecutablePath() {
    const auto exe = ExecutableFile();
    return exe.empty() ? std::string() : Utf8FromPath(exe);
}

bool IsTerminal(std::FILE* stream) {
#if defined(_WIN32)
    // _isatty is true for NUL too; only a console answers GetConsoleMode.
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    // An unknown stream maps to INVALID_HANDLE_VALUE and is turned away before GetConsoleMode is
    // asked.
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

bool SetEnvironment(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    // Both calls replace a value that is already set; setenv's last argument 1 asks for that.
    return _putenv_s(name.c_str(), value.c_str()) == 0;
#else
    return setenv(name.c_str(), value.c_str(), 1) == 0;
#endif
}

double ProcessCpuSeconds() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    // FILETIME counts 100 ns units.
    const auto units = [](const FILETIME& t) {
        // Joins the two 32-bit halves into one 64-bit count: 25000000 units times 1e-7 is 2.5 s.
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime);
    };
    return (units(kernel) + units(user)) * 1e-7;
#else
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    // User plus system time: 1 s 500000 µs and 0 s 250000 µs give 1.75 s.
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
#endif
}

#if defined(_WIN32)

Utf8ConsoleOutput::Utf8ConsoleOutput() {
    const UINT current = GetConsoleOutputCP();
    // previous_ is set only when the old page is known, is not already UTF-8 and the switch
    // worked, so the destructor undoes only a change made here.
    if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8) != 0) previous_ = current;
}

Utf8ConsoleOutput::~Utf8ConsoleOutput() {
    if (previous_ != 0) SetConsoleOutputCP(previous_);
}

#else

Utf8ConsoleOutput::Utf8ConsoleOutput() = default;
Utf8ConsoleOutput::~Utf8ConsoleOutput() = default;

#endif

}  // namespace quorvel::platform
