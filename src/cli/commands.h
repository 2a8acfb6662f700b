// The commands of quorvel-loader, each defined in its own cmd_*.cpp (see main.cpp).
#pragma once

#include "cli/cli_common.h"

namespace quorvel::cli {

// image FILE --output OUT [--no-patch]: the UploadSize bytes an upload of FILE sends.
void AddImageCommand(CLI::App& app, CommandResult& result);
// packets FILE --output OUT: the bytes an upload of FILE puts on the wire.
void AddPacketsCommand(CLI::App& app, CommandResult& result);
// list [--driver PATH | --simulate]: the attached adapters, one a line.
void AddListCommand(CLI::App& app, CommandResult& result);
// upload FILE [--device INDEX | --serial SERIAL] [--invert] [--restore-boot] [--driver PATH |
// --simulate] [--quiet]: writes FILE into an adapter.
void AddUploadCommand(CLI::App& app, CommandResult& result);
// series create NAME --db DB --at ADDR --format FORMAT --first N [--last M] | series show NAME
// --db DB: unit numbering rules in the database.
void AddSeriesCommand(CLI::App& app, CommandResult& result);
// records --db DB [--series NAME] [--since TIME] [--json | --csv]: the uploads in the database.
void AddRecordsCommand(CLI::App& app, CommandResult& result);
// keygen NAME: a key pair for signing firmware feeds (NAME.pub, NAME.key).
void AddKeygenCommand(CLI::App& app, CommandResult& result);
// sign FILE --key SECRETKEY: FILE.minisig beside FILE.
void AddSignCommand(CLI::App& app, CommandResult& result);
// releases --feed PATH --key PUBKEY [--json]: a signed feed's releases, once it is checked.
void AddReleasesCommand(CLI::App& app, CommandResult& result);
// check [--feed URL|PATH --key PUBKEY] [--installed VERSION] [--json]: whether a newer release
// exists (exit status 0 or ExitNewerRelease).
void AddCheckCommand(CLI::App& app, CommandResult& result);

}  // namespace quorvel::cli
