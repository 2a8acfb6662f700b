// Entry point of the quorvel-loader command line.
//
// Each command lives in its own cmd_<name>.cpp and exposes one registration function,
//     void Add<Name>Command(CLI::App& app, CommandResult& result);
// declared in commands.h. The function adds a CLI11 subcommand with its options and a callback
// that runs the command, prints results on stdout, reports errors through Fail() (one line on
// stderr, "quorvel-loader: <message>") and leaves its exit code (cli_common.h) in `result`.
// Adding a command: write cmd_<name>.cpp, declare its function in commands.h, add the file to
// CMakeLists.txt and add one line to Commands below (the order is the order --help lists them).
#include <string>
#include <vector>

#include "cli/cli_common.h"
#include "cli/commands.h"
#include "i18n/translate.h"
#include "platform/command_line.h"
#include "platform/process_info.h"

namespace {

using namespace quorvel::cli;

const CommandRegistration Commands[] = {
    AddImageCommand,     // image FILE --output OUT [--no-patch]
    AddPacketsCommand,   // packets FILE --output OUT
    AddListCommand,      // list [--driver PATH | --simulate]
    AddUploadCommand,    // upload FILE [--device INDEX | --serial SERIAL] [options]
    AddSeriesCommand,    // series create NAME ... | series show NAME --db DB
    AddRecordsCommand,   // records --db DB [--series NAME] [--since TIME] [--json | --csv]
    AddKeygenCommand,    // keygen NAME
    AddSignCommand,      // sign FILE --key SECRETKEY
    AddReleasesCommand,  // releases --feed PATH --key PUBKEY [--json]
    AddCheckCommand,     // check [--feed URL --key PUBKEY] [--installed VERSION]
};

}  // namespace

int main(int argc, char** argv) {
    // Before any text is made: the language of the messages a person reads.
    quorvel::ChooseLanguageFromSystem();
    CLI::App app{"Writes firmware from an Intel HEX file into a Quorvel adapter's flash.",
                 ProgramName};
    app.set_version_flag("--version", std::string(ProgramName) + " " + QUORVEL_VERSION);
    app.require_subcommand(1);
    CommandResult result;
    for (CommandRegistration add : Commands) add(app, result);
    // Every argument as UTF-8 (file names included), whatever the system's code page.
    std::vector<std::string> arguments = quorvel::platform::CommandLineArguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    const quorvel::platform::Utf8ConsoleOutput console;
    return RunCommandLine(app, static_cast<int>(pointers.size()), pointers.data(), result);
}
