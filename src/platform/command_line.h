// The program's command-line arguments as UTF-8.
#pragma once

#include <string>
#include <vector>

namespace quorvel::platform {

// The arguments main received, argv[0] first, as UTF-8. On Windows they are read again from the
// wide command line, since main's `argv` holds them in the ANSI code page, which cannot hold
// every file name; elsewhere they are `argv` as given.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// One argument written for a Windows command line so that the program's parser (the C runtime's,
// CommandLineToArgvW) reads it back unchanged: as it is when nothing in it needs quotes.
std::wstring QuoteWindowsArgument(const std::wstring& argument);

}  // namespace quorvel::platform
