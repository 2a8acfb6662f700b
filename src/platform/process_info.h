// Facts about the running process and its terminal.
#pragma once

#include <cstdio>
#include <string>

namespace quorvel::platform {

// The folder that holds the running executable, or an empty string when it cannot be found.
std::string ExecutableFolder();

// The running executable's own path, or an empty string when it cannot be found.
std::string ExecutablePath();

// True when `stream` is an interactive terminal (progress can then be redrawn in place with a
// carriage return). On Windows only a console counts, not other character devices such as NUL.
bool IsTerminal(std::FILE* stream);

// This process's id.
long ProcessId();

// The machine's host name, or "" when the system does not say.
std::string HostName();

// Rows of the terminal `stream` shows on, or 0 when it is none or does not say.
int TerminalRows(std::FILE* stream);

// Columns of the terminal `stream` shows on, or 0 when it is none or does not say.
int TerminalColumns(std::FILE* stream);

// From now on every change of the terminal's size (SIGWINCH) is noted for TerminalResized.
// Nothing on Windows, where no signal tells.
void WatchTerminalSize();

// True once after each change of the terminal's size noted since the last call; always true on
// Windows, where the size can only be read again at every look.
bool TerminalResized();

// Sets the environment variable `name` to `value` for this process (and the children it starts
// later); false when it could not.
bool SetEnvironment(const std::string& name, const std::string& value);

// Processor time the whole process (every thread, user and system) has used so far, in seconds.
double ProcessCpuSeconds();

// While one exists, a Windows console shows the program's output as UTF-8 (its own code page is
// put back after). Elsewhere it does nothing: terminals there take UTF-8 as it is.
class Utf8ConsoleOutput {
  public:
    Utf8ConsoleOutput();
    ~Utf8ConsoleOutput();
    Utf8ConsoleOutput(const Utf8ConsoleOutput&) = delete;
    Utf8ConsoleOutput& operator=(const Utf8ConsoleOutput&) = delete;

  private:
    unsigned previous_ = 0;  // the console's code page before, 0 when unchanged
};

}  // namespace quorvel::platform
