// Facts about the running process and its terminal.
#pragma once

#include <cstdio>
#include <string>

namespace quorvel::platform {

// The folder that holds the running executable, or an empty string when it cannot be found.
std::string ExecutableFolder();

// True when `stream` is an interactive terminal (progress can then be redrawn in place).
bool IsTerminal(std::FILE* stream);

// Sets the environment variable `name` to `value` for this process; false when it could not.
bool SetEnvironment(const std::string& name, const std::string& value);

// Processor time the whole process (every thread, user and system) has used so far, in seconds.
double ProcessCpuSeconds();

}  // namespace quorvel::platform
