// Facts about the running process and its terminal.
#pragma once

#include <cstdio>
#include <string>

namespace quorvel::platform {

// The folder that holds the running executable, or an empty string when it cannot be found.
std::string ExecutableFolder();

// The running executable's own path, or an empty string when it cannot be found.
std::string ExecutablePath();

// Sets the environment variable `name` of this process (and of the children it starts later).
void SetEnvironment(const std::string& name, const std::string& value);

// True when `stream` is an interactive terminal (progress can then be redrawn in place).
bool IsTerminal(std::FILE* stream);

}  // namespace quorvel::platform
