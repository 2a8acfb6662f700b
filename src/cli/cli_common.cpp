/*
 * Command-line helpers shared by the commands. AddDriverOptions binds the driver options to a
 * DriverChoice, and DriverArguments turns that choice back into arguments for a child process.
 * LoadDriver checks the port name and the backend combination before it loads anything. Every
 * failure goes through Fail, which prints one line to stderr and records the exit code in the
 * CommandResult. RunCommandLine returns that code once parsing and the command's callbacks have
 * finished.
 */
#include "cli/cli_common.h"

#include <cstdio>
#include <exception>

#include "adapter/d2xx_api.h"
#include "adapter/device_list.h"
#include "adapter/driver_location.h"
#include "adapter/rfc2217_url.h"
#include "cli/printable_text.h"
#include "i18n/translate.h"
#include "image/hex_reader.h"
#include "platform/file_access.h"
#include "platform/serial_port_presence.h"
#include "ui/failure_reasons.h"

namespace quorvel::cli {
namespace {

// One line, whatever the text holds: line breaks become spaces, trailing ones go.
std::string OneLine(std::string text) {
    // Both break characters become spaces. All trailing spaces are then dropped, including any the
    // text already had: "a\nb \r\n" becomes "a b".
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// True when `name` is one of the app's commands.
bool IsCommand(CLI::App& app, const std::string& name) {
    // A command matches when check_name accepts the name; an empty filtered list means the app has
    // no such command.
    return !app.get_subcommands([&name](CLI::App* command) { return command->check_name(name); })
                .empty();
}

// The driver options, once for the parser and for the arguments a child process gets. A text
// option is given when not empty (or not its default); a flag when set.
struct DriverOption {
    const char* name;
    const char* help;
    std::string* (*text)(DriverChoice&);  // a text option's value, nullptr for a flag
    bool* (*flag)(DriverChoice&);         // a flag's value, nullptr for a text option
    bool exclusive;                       // one of --driver, --simulate, --port at most
};

// The order of this table matters. AddDriverOptions makes each exclusive option exclude all the
// earlier ones, and DriverArguments emits arguments in this order.
const DriverOption DriverOptions[] = {
    {"--driver", "Driver library to load instead of the system's",
     [](DriverChoice& c) { return &c.choice.driverPath; }, nullptr, true},
    {"--simulate", "Use the simulated adapter built with the program", nullptr,
     [](DriverChoice& c) { return &c.choice.simulate; }, true},
    {"--port",
     "Serial port of the adapter (e.g. /dev/ttyUSB0, or rfc2217://HOST:PORT for one behind a "
     "network serial server), instead of FTDI's library",
     [](DriverChoice& c) { return &c.choice.port; }, nullptr, true},
    {"--backend",
     "How to reach the adapters: d2xx (FTDI's library), serial (the system's serial ports) or "
     "auto (the library when it sees an adapter)",
     [](DriverChoice& c) { return &c.backend; }, nullptr, false},
};

}  // namespace

// Either add_option or add_flag binds each option straight to its field in `choice`, so the values
// are there once parsing ends.
void AddDriverOptions(CLI::App* command, DriverChoice& choice) {
    std::vector<CLI::Option*> exclusive;
    for (const DriverOption& option : DriverOptions) {
        CLI::Option* added =
            option.text != nullptr
                ? command->add_option(option.name, *option.text(choice), option.help)
                : command->add_flag(option.name, *option.flag(choice), option.help);
        if (!option.exclusive) continue;
        // Each exclusive option excludes every exclusive option added before it. With three
        // options this covers all three pairs: --simulate excludes --driver, and --port excludes
        // both.
        for (CLI::Option* other : exclusive) added->excludes(other);
        exclusive.push_back(added);
    }
    // Only these three values parse. LoadDriver still falls back to Auto if ParseBackend rejects
    // the text.
    command->get_option("--backend")->check(CLI::IsMember({"auto", "d2xx", "serial"}));
}

std::vector<std::string> DriverArguments(const DriverChoice& choice) {
    // The accessors take a non-const DriverChoice, so they read from copies. `unchanged` holds the
    // defaults a text option is compared against.
    DriverChoice copy = choice;
    const DriverChoice defaults;
    DriverChoice unchanged = defaults;
    std::vector<std::string> arguments;
    for (const DriverOption& option : DriverOptions) {
        if (option.flag != nullptr) {
            if (*option.flag(copy)) arguments.emplace_back(option.name);
            continue;
        }
        const std::string& value = *option.text(copy);
        // A text option that is empty or equal to its default is skipped. With port "/dev/ttyUSB0"
        // and the other values at their defaults, the result is {"--port", "/dev/ttyUSB0"}.
        if (value.empty() || value == *option.text(unchanged)) continue;
        arguments.emplace_back(option.name);
        arguments.push_back(value);
    }
    return arguments;
}

bool LoadDriver(const DriverChoice& choice, CommandResult& result, std::string* message) {
    BackendChoice backend = choice.choice;
    backend.backend = ParseBackend(choice.backend).value_or(Backend::Auto);
    const bool library = backend.simulate || !backend.driverPath.empty();
    std::string failure;
    int exitCode = ExitAdapter;
    // A bad port name is reported before any backend conflict. Both kinds of mistake exit with
    // ExitBadInput, while a failed load keeps ExitAdapter.
    if (const std::string mistake = PortNameMistake(backend.port); !mistake.empty()) {
        exitCode = ExitBadInput;
        failure = mistake;
    } else if ((!backend.port.empty() && backend.backend == Backend::D2xx) ||
               (library && backend.backend == Backend::Serial)) {
        exitCode = ExitBadInput;
        failure = library ? Compose(
                                "--backend %1 cannot be used with --driver or --simulate (see "
                                "%2 --help)",
                                {choice.backend, ProgramName})
                          : Compose("--backend %1 cannot be used with --port (see %2 --help)",
                                    {choice.backend, ProgramName});
    } else {
        const BackendLoad load = LoadBackend(backend);
        if (load.ok) return true;
        failure = OnOneLine(DriverLoadFailure(backend, load));
    }
    Fail(result, exitCode, failure);
    if (message != nullptr) *message = failure;
    return false;
}

std::string PortNameMistake(const std::string& port) {
    std::string malformed;
    // A name that starts with "rfc2217:" but does not parse is reported with the parser's own
    // words.
    if (IsNetworkPort(port) && !ParseNetworkPort(port, malformed))
        return Compose("--port %1", {malformed});
    const std::string misnamed = MisnamedNetworkPort(port);
    std::string reason;
    // A name shaped like a network address counts as a mistake only when no serial device of that
    // name is present.
    if (!misnamed.empty() && !platform::SerialPortPresent(port, reason))
        return Compose("--port %1", {misnamed});
    return {};
}

void PrintError(const std::string& message) {
    // Flushing stdout first keeps output already printed ahead of this line on a shared terminal.
    std::fflush(stdout);
    // OneLine runs after TrText, so a translation that spans lines still prints on one line.
    std::fprintf(stderr, "%s: %s\n", ProgramName, Printable(OneLine(TrText(message))).c_str());
    std::fflush(stderr);
}

void PrintNote(const std::string& message) {
    PrintError(Compose("note: %1", {message}));
}

bool OutputLost() {
    // ferror flags stay set, so this reports any write failure since the stream opened.
    return std::ferror(stdout) != 0 || std::ferror(stderr) != 0;
}

void Fail(CommandResult& result, int exitCode, const std::string& message) {
    PrintError(message);
    result.exitCode = exitCode;
}

std::string AdapterLine(std::int32_t index) {
    // Tab-separated: index, serial number, description.
    return std::to_string(index) + "\t" + Printable(AdapterSerialNumber(index)) + "\t" +
           Printable(AdapterDescription(index));
}

bool ReadFirmware(const std::string& path, bool patch, CommandResult& result) {
    const HexLoadResult hex = LoadHexFile(FlashImage, path);
    if (!hex.ok) {
        Fail(result, ExitBadInput, hex.Message());
        return false;
    }
    std::printf("%s: %s\n", Printable(path).c_str(), TrText(hex.Summary()).c_str());
    // The reset vector is patched only after the hex file has loaded without error.
    if (patch) PatchResetVector(FlashImage);
    return true;
}

bool WriteOutput(const std::string& path, const std::uint8_t* data, std::size_t size,
                 CommandResult& result) {
    std::string error;
    if (!platform::WriteWholeFile(path, data, size, error)) {
        Fail(result, ExitBadInput, Compose("%1: cannot write the file (%2)", {path, error}));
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
        // CLI11's own words stay English.
        const std::string problem =
            unknownCommand ? Compose("unknown command '%1'", {argv[1]}) : e.what();
        PrintError(Compose("%1 (see %2 --help)", {problem, ProgramName}));
        return ExitBadInput;
    } catch (const std::exception& e) {
        PrintError(Compose("unexpected failure: %1", {e.what()}));
        return ExitBadInput;
    }
    std::fflush(stdout);
    // The command's callbacks ran during parse; whatever exit code they set through Fail is
    // returned here.
    return result.exitCode;
}

}  // namespace quorvel::cli
