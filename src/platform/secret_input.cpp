/*
 * Reads a password line. When standard input is a console, echo is turned off around the read;
 * otherwise standard input is read as it is, with no prompt. ReadFromTerminal chooses between
 * these, ReadLine reads byte by byte under the length limit on both paths, and WipeSecret zeroes a
 * secret that is refused or finished with. Echo is restored after the read, whether it succeeded
 * or not.
 */
#include "platform/secret_input.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace quorvel::platform {

namespace {

// Reads one line from `in` into `secret`: false at the end of input or beyond MaxSecretLength.
bool ReadLine(std::FILE* in, std::string& secret, std::string& error) {
    secret.clear();
    for (;;) {
        const int c = std::fgetc(in);
        if (c == EOF) {
            if (std::ferror(in)) {
                error = "standard input could not be read";
                return false;
            }
            // Empty input is refused, but a last line without "\n" is still taken as the secret.
            if (secret.empty()) {
                error = "no password given (standard input ended)";
                return false;
            }
            break;
        }
        if (c == '\n') break;
        // The check comes before the byte is added, so exactly MaxSecretLength bytes fit; one more
        // fails and wipes what was read.
        if (secret.size() == MaxSecretLength) {
            WipeSecret(secret);
            error = "the password is longer than " + std::to_string(MaxSecretLength) + " bytes";
            return false;
        }
        secret.push_back(static_cast<char>(c));
    }
    // The '\r' of a "\r\n" ending has already counted toward the limit during the read.
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return true;
}

#ifdef _WIN32
bool ReadFromTerminal(const std::string& prompt, std::string& secret, std::string& error) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // No console: a pipe or file is read as it is, with no prompt.
    if (!GetConsoleMode(input, &mode)) return ReadLine(stdin, secret, error);
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    const bool read = ReadLine(stdin, secret, error);
    SetConsoleMode(input, mode);
    std::fputs("\n", stderr);
    return read;
}
#else
bool ReadFromTerminal(const std::string& prompt, std::string& secret, std::string& error) {
    const int fd = fileno(stdin);
    termios saved{};
    if (!isatty(fd) || tcgetattr(fd, &saved) != 0) return ReadLine(stdin, secret, error);
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the Enter, so the cursor leaves the prompt's line; Windows prints the
    // newline itself.
    quiet.c_lflag |= ECHONL;
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
        error = "the terminal's echo could not be turned off";
        return false;
    }
    const bool read = ReadLine(stdin, secret, error);
    // TCSAFLUSH also drops any typed input not yet read when echo comes back.
    tcsetattr(fd, TCSAFLUSH, &saved);
    return read;
}
#endif

}  // namespace

bool ReadSecretLine(const std::string& prompt, std::string& secret, std::string& error) {
    return ReadFromTerminal(prompt, secret, error);
}

void WipeSecret(std::string& secret) {
    // The stores go through a volatile pointer, so they cannot be dropped as dead before the
    // clear.
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

}  // namespace quorvel::platform
