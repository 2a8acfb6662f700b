#include "cli/cli_common.h"

#include <cstdio>
#include <exception>

#include "adapter/d2xx_api.h"
#include "adapter/device_list.h"
#include "adapter/driver_location.h"
#include "image/hex_reader.h"
#include "platform/file_access.h"
#include "ui/failure_reasons.h"

namespace quorvel::cli {
namespace {

// One line, whatever the text holds: line breaks become spaces, trailing ones go.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// True when `name` is one of the app's commands.
bool IsCommand(CLI::App& app, const std::string& name) {
    return !app.get_subcommands([&name](CLI::App* command) { return command->check_name(name); })
                .empty();
}

std::string LastError;

}  // namespace

void AddDriverOptions(CLI::App* command, DriverChoice& choice) {
    CLI::Option* driver = command->add_option("--driver", choice.choice.driverPath,
                                              "Driver library to load instead of the system's");
    CLI::Option* simulate = command
                                ->add_flag("--simulate", choice.choice.simulate,
                                           "Use the simulated adapter built with the program")
                                ->excludes(driver);
    command
        ->add_option("--port", choice.choice.port,
                     "Serial port of the adapter (e.g. /dev/ttyUSB0), instead of FTDI's library")
        ->excludes(driver)
        ->excludes(simulate);
    command
        ->add_option("--backend", choice.backend,
                     "How to reach the adapters: d2xx (FTDI's library), serial (the system's "
                     "serial ports) or auto (the library when it sees an adapter)")
        ->check(CLI::IsMember({"auto", "d2xx", "serial"}));
}

bool LoadDriver(const DriverChoice& choice, CommandResult& result) {
    BackendChoice backend = choice.choice;
    backend.backend = ParseBackend(choice.backend).value_or(Backend::Auto);
    const bool library = backend.simulate || !backend.driverPath.empty();
    if ((!backend.port.empty() && backend.backend == Backend::D2xx) ||
        (library && backend.backend == Backend::Serial)) {
        Fail(result, ExitBadInput,
             "--backend " + choice.backend + " cannot be used with " +
                 (library ? "--driver or --simulate" : "--port") + " (see " + ProgramName +
                 " --help)");
        return false;
    }
    const BackendLoad load = LoadBackend(backend);
    if (load.ok) return true;
    Fail(result, ExitAdapter, OnOneLine(DriverLoadFailure(backend, load)));
    return false;
}

std::vector<std::string> DriverArguments(const DriverChoice& choice) {
    std::vector<std::string> arguments;
    if (choice.choice.simulate) arguments.emplace_back("--simulate");
    if (!choice.choice.driverPath.empty()) {
        arguments.emplace_back("--driver");
        arguments.push_back(choice.choice.driverPath);
    }
    if (!choice.choice.port.empty()) {
        arguments.emplace_back("--port");
        arguments.push_back(choice.choice.port);
    }
    if (choice.backend != DriverChoice{}.backend) {
        arguments.emplace_back("--backend");
        arguments.push_back(choice.backend);
    }
    return arguments;
}

const std::string& LastErrorMessage() {
    return LastError;
}

void PrintError(const std::string& message) {
    LastError = OneLine(message);
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", ProgramName, OneLine(message).c_str());
    std::fflush(stderr);
}

void Fail(CommandResult& result, int exitCode, const std::string& message) {
    PrintError(message);
    result.exitCode = exitCode;
}

std::string AdapterLine(std::int32_t index) {
    return std::to_string(index) + "\t" + AdapterSerialNumber(index) + "\t" +
           AdapterDescription(index);
}

bool ReadFirmware(const std::string& path, bool patch, CommandResult& result) {
    const HexLoadResult hex = LoadHexFile(FlashImage, path);
    if (!hex.ok) {
        Fail(result, ExitBadInput, hex.Message());
        return false;
    }
    std::printf("%s: %s\n", path.c_str(), hex.Summary().c_str());
    if (patch) PatchResetVector(FlashImage);
    return true;
}

bool WriteOutput(const std::string& path, const std::uint8_t* data, std::size_t size,
                 CommandResult& result) {
    std::string error;
    if (!platform::WriteWholeFile(path, data, size, error)) {
        Fail(result, ExitBadInput, path + ": cannot write the file (" + error + ")");
        return false;
    }
    return true;
}

int RunCommandLine(CLI::App& app, int argc, char** argv, const CommandResult& result) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11 calls an unknown command a missing one; say what was given instead.
        const bool unknownCommand = argc > 1 && argv[1][0] != '-' && !IsCommand(app, argv[1]);
        const std::string problem =
            unknownCommand ? "unknown command '" + std::string(argv[1]) + "'" : e.what();
        PrintError(problem + " (see " + ProgramName + " --help)");
        return ExitBadInput;
    } catch (const std::exception& e) {
        PrintError(std::string("unexpected failure: ") + e.what());
        return ExitBadInput;
    }
    std::fflush(stdout);
    return result.exitCode;
}

}  // namespace quorvel::cli
