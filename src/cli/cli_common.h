// What every quorvel-loader command shares: exit codes, error output and the image it reads.
//
// Conventions: results go to standard output; every error goes to standard error as one line,
// "quorvel-loader: <message>" (a HEX file error as "FILE:LINE: reason"), and sets the exit code.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "adapter/backend_choice.h"
#include "image/flash_image.h"

namespace quorvel::cli {

// Exit codes of quorvel-loader, one meaning each.
inline constexpr int ExitOk = 0;           // the command did what was asked
inline constexpr int ExitNoAnswer = 1;     // the adapter did not answer
inline constexpr int ExitBadInput = 2;     // a bad file, or bad usage of the command line
inline constexpr int ExitAdapter = 3;      // the driver could not be loaded or the adapter opened
inline constexpr int ExitDatabase = 4;     // the database failed, or the series has no number left
inline constexpr int ExitFeedRefused = 5;  // a firmware feed or its firmware failed a check
inline constexpr int ExitNewerRelease = 10;  // check: the feed offers a newer release
inline constexpr int ExitInterrupted = 130;  // stopped by Ctrl-C (128 + SIGINT, as shells count)

// Name printed before every error.
inline constexpr const char* ProgramName = "quorvel-loader";

// Filled in by the command that ran.
struct CommandResult {
    int exitCode = ExitOk;
};

// Adds one subcommand to `app`; its callback runs the command and sets `result.exitCode`.
using CommandRegistration = void (*)(CLI::App& app, CommandResult& result);

// Prints "quorvel-loader: <message>" as one line on standard error, control characters escaped.
// The message is built in English (Compose, catalog texts), as --json and the records keep it;
// it is printed in the chosen language (TrText).
void PrintError(const std::string& message);

// Prints "quorvel-loader: note: <message>" on standard error: something to know, no error.
void PrintNote(const std::string& message);

// True once writing to standard output or standard error failed (the reader is gone: a closed
// pipe, a hung-up terminal). An upload then stops as at Ctrl-C.
bool OutputLost();

// Prints the error and records `exitCode` in `result`.
void Fail(CommandResult& result, int exitCode, const std::string& message);

// How a command reaches the adapters: FTDI's library (the system's, one named by path, or the
// simulated adapter) or the system's serial ports.
struct DriverChoice {
    BackendChoice choice;
    std::string backend = "auto";  // --backend d2xx|serial|auto
};

// Adds --driver PATH, --simulate, --port PATH (mutually exclusive) and --backend to `command`.
void AddDriverOptions(CLI::App* command, DriverChoice& choice);

// The command-line arguments that make a child process choose the same driver as `choice`.
std::vector<std::string> DriverArguments(const DriverChoice& choice);

// Loads the chosen way to the adapters; on failure prints "Can't load FTDI driver." (when FTDI's
// library was asked for) with where it looked and what to install, or the reason, sets
// ExitAdapter (ExitBadInput for options that do not go together), puts the message in `message`
// when given and returns false.
bool LoadDriver(const DriverChoice& choice, CommandResult& result, std::string* message = nullptr);

// What is wrong with `port` as --port names it (a malformed rfc2217:// address, or a name shaped
// like a network address of another scheme or without one that is no device here), as the
// usage error's text; "" when nothing is.
std::string PortNameMistake(const std::string& port);

// One listed adapter as every command shows it: "INDEX<tab>SERIAL<tab>DESCRIPTION", control
// characters shown escaped.
std::string AdapterLine(std::int32_t index);

// Reads the HEX file into FlashImage and, when `patch`, points the reset vector at the
// bootloader. Prints the reader's summary on success; on failure prints the error, sets
// ExitBadInput and returns false.
bool ReadFirmware(const std::string& path, bool patch, CommandResult& result);

// Writes `size` bytes to `path`; on failure prints the error, sets ExitBadInput, returns false.
bool WriteOutput(const std::string& path, const std::uint8_t* data, std::size_t size,
                 CommandResult& result);

// Parses the command line and runs the chosen command. Help and --version go to standard output
// with exit code 0; a usage error is one line on standard error with ExitBadInput.
int RunCommandLine(CLI::App& app, int argc, char** argv, const CommandResult& result);

}  // namespace quorvel::cli
