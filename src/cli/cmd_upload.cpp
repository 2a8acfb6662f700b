// quorvel-loader upload FILE [--device INDEX | --serial SERIAL | --all | --each-new] [--jobs N]
//                            [--invert] [--restore-boot]
//                            [--driver PATH | --simulate | --port PATH]
//                            [--backend d2xx|serial|auto] [--quiet] [--json]
//
// Runs the very sequence the window runs (ui/upload_sequence.h); only the clock differs: a loop
// that sleeps until the next step or status tick is due, so no interval ends early. The file is
// read once; the image written is made of exactly the bytes read, whose SHA-256 is reported.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "adapter/device_list.h"
#include "adapter/rfc2217_port.h"
#include "adapter/rfc2217_url.h"
#include "adapter/serial_d2xx.h"
#include "cli/commands.h"
#include "cli/json_lines.h"
#include "cli/printable_text.h"
#include "cli/production_record.h"
#include "cli/progress_display.h"
#include "cli/upload_database.h"
#include "cli/upload_options.h"
#include "i18n/translate.h"
#include "image/flash_image.h"
#include "image/hex_reader.h"
#include "image/sha256.h"
#include "platform/file_access.h"
#include "platform/interrupt.h"
#include "platform/process_info.h"
#include "platform/process_ties.h"
#include "transfer/bootloader_protocol.h"
#include "transfer/transfer_engine.h"
#include "ui/failure_reasons.h"
#include "ui/messages.h"
#include "ui/upload_sequence.h"

namespace quorvel::cli {

namespace {

// Longest sleep of the loop: how soon Ctrl-C is noticed while nothing else is due.
constexpr auto InterruptCheck = std::chrono::milliseconds(10);

// How one upload ended: the typed outcome, its exit status and the text that tells it.
struct UploadEnd {
    Outcome outcome = Outcome::Failed;
    int exitCode = ExitAdapter;
    std::string message;
};

// A failure: printed as an error line, and ended with `exitCode`.
UploadEnd Failure(int exitCode, const std::string& message) {
    PrintError(message);
    return {Outcome::Failed, exitCode, message};
}

// Where the upload stands, for its result and its record.
struct UploadFacts {
    std::vector<std::uint8_t> bytes;     // the HEX file as read, once
    std::string sha256;                  // their digest ("" until read)
    RecordEntry record;                  // what the production record gets
    bool adapterChosen = false;          // an adapter was chosen: the run is an upload to record
    std::unique_ptr<UploadDatabase> db;  // --db: the database of uploads
    std::optional<NumberField> field;    // numbered: where the unit's number goes
};

// The adapter the options choose among `count` listed ones: its index, -1 when none is attached
// (the sequence then answers "Select device."), or nullopt with `failure` set.
std::optional<std::int32_t> ChooseAdapter(const UploadOptions& options, std::uint32_t count,
                                          UploadEnd& failure) {
    const auto listed = static_cast<std::int32_t>(count);
    if (listed == 0) return -1;
    if (options.serial) {
        for (std::int32_t i = 0; i < listed; ++i) {
            if (AdapterSerialNumber(i) == *options.serial) return i;
        }
        failure =
            Failure(ExitAdapter, Compose("no adapter with serial number '%1'", {*options.serial}));
        return std::nullopt;
    }
    if (options.device) {
        if (*options.device >= 0 && *options.device < listed) return *options.device;
        const std::string index = std::to_string(*options.device);
        failure =
            Failure(ExitAdapter,
                    listed == 1 ? Compose("no adapter with index %1 (1 adapter attached)", {index})
                                : Compose("no adapter with index %1 (%2 adapters attached)",
                                          {index, std::to_string(listed)}));
        return std::nullopt;
    }
    if (listed == 1) return 0;
    // A script must not flash whichever adapter the driver happens to list first.
    failure = Failure(ExitBadInput,
                      Compose("%1 adapters attached: choose one with --device INDEX or --serial "
                              "SERIAL",
                              {std::to_string(listed)}));
    for (std::int32_t i = 0; i < listed; ++i)
        std::fprintf(stderr, "  %s\n", AdapterLine(i).c_str());
    return std::nullopt;
}

// Where the human text goes: standard output, or standard error when it carries JSON lines.
std::FILE* HumanOut(const UploadOptions& options) {
    return options.json ? stderr : stdout;
}

// Shows each block resend that happened since the last call; counts them in `resends`.
void ShowResends(ProgressDisplay& display, std::uint32_t& seen, bool json, int& resends) {
    BlockResend resend;
    while (NextBlockResend(seen, resend)) {
        ++resends;
        display.Resend(resend.offset, resend.attempt, 1 + BlockRetries, resend.wrongReply);
        if (json) {
            WriteJsonLine({{"event", "resend"},
                           {"address", resend.offset},
                           {"attempt", resend.attempt},
                           {"cause", resend.wrongReply ? "wrong-reply" : "no-answer"}});
        }
    }
}

// Ends the upload when an open reached another adapter than the one named by --serial.
bool WrongAdapter() {
    return !PinnedAdapterError().empty();
}

// Why the upload must stop now, or "" while it may go on: Ctrl-C (a hang-up, termination, the
// parent's end) or output that no longer reaches anyone.
std::string StopReason(const platform::InterruptWatch& interrupt) {
    if (interrupt.Requested()) return QUORVEL_N("interrupted: upload stopped, lines released");
    if (OutputLost()) return QUORVEL_N("output closed: upload stopped, lines released");
    return {};
}

// Drives the sequence from its first step to the result, or until it must stop.
UploadEnd RunSequence(const UploadCommandResult& begun, const UploadOptions& options,
                      const platform::InterruptWatch& interrupt, int& resends) {
    using Clock = std::chrono::steady_clock;
    const auto tick = std::chrono::milliseconds(options.tickMs);
    std::FILE* human = HumanOut(options);
    ProgressDisplay display(human, platform::IsTerminal(human), !options.quiet);
    JsonProgress jsonProgress;
    std::uint32_t resendsSeen = 0;

    bool transfer = false;
    // Each interval counts from the end of the step (or tick) that set it: never shorter.
    Clock::time_point due = Clock::now() + begun.firstStep;
    for (;;) {
        const std::string stop = StopReason(interrupt);
        if (!stop.empty()) {
            AbortUpload();
            display.Finish();
            PrintError(stop);
            return {Outcome::Interrupted, ExitInterrupted, stop};
        }
        if (WrongAdapter()) {
            AbortUpload();
            display.Finish();
            return Failure(ExitAdapter, PinnedAdapterError());
        }
        const Clock::time_point now = Clock::now();
        if (now < due) {
            std::this_thread::sleep_until(std::min(due, now + InterruptCheck));
            continue;
        }

        if (!transfer) {
            const SequenceStepResult step = SequencerStep();
            if (step.startFailed) return Failure(ExitNoAnswer, step.message);
            if (step.transferStarted) {
                transfer = true;
                display.Start();
                jsonProgress.Start();
                due = Clock::now() + tick;
            } else {
                due = Clock::now() + step.next;
            }
            continue;
        }

        const StatusTickResult status = StatusTick();
        ShowResends(display, resendsSeen, options.json, resends);
        display.Update(status.progress);
        if (options.json)
            jsonProgress.Update(status.progress, static_cast<std::int32_t>(UploadSize));
        if (status.status == UploadStatus::AdapterRestarted ||
            status.status == UploadStatus::LinkLost) {
            display.Finish();
            return Failure(ExitNoAnswer, OnOneLine({status.message, status.reason}));
        }
        if (status.status != UploadStatus::Running) {
            display.Finish();
            std::fprintf(human, "%s\n", TrText(status.message).c_str());
            if (status.status == UploadStatus::Finished)
                return {Outcome::Finished, ExitOk, status.message};
            return {Outcome::NoAnswer, ExitNoAnswer, status.message};
        }
        due = Clock::now() + tick;
    }
}

// Reads the HEX file once: from standard input when the parent of --all / --each-new hands it
// over, else from its path.
std::optional<UploadEnd> ReadFile(const UploadOptions& options, UploadFacts& facts) {
    if (options.imageOnStdin) {
        std::string error;
        if (platform::ReadStandardInput(facts.bytes, error) != platform::ReadFileResult::Read)
            return Failure(ExitBadInput,
                           Compose("%1: cannot take the file from the program that started this "
                                   "upload (%2)",
                                   {options.file, error}));
    } else if (options.checkedBytes) {
        facts.bytes = *options.checkedBytes;
    } else {
        const HexLoadResult read = ReadHexFileBytes(options.file, facts.bytes);
        if (!read.ok) return Failure(ExitBadInput, read.Message());
    }
    facts.sha256 = Sha256Hex(facts.bytes.data(), facts.bytes.size());
    facts.record.sha256 = facts.sha256;
    return std::nullopt;
}

}  // namespace

std::string RecordedSerial(const std::string& serial, const std::string& port) {
    return serial.empty() && IsNetworkPort(port) ? port : serial;
}

namespace {

// --db [--series]: opens the database and checks that the file leaves the number's field free;
// a child of a numbered run only takes its number and field.
std::optional<UploadEnd> OpenDatabase(const UploadOptions& options, UploadFacts& facts) {
    if (options.unitNumber) {
        facts.field = FieldFromArgument(options.unitField);
        if (!facts.field)
            return Failure(ExitBadInput, Compose("bad --unit-field '%1'", {options.unitField}));
        facts.record.number = options.unitNumber;
        return std::nullopt;
    }
    if (!options.db) return std::nullopt;
    DatabaseFailure failure;
    facts.db = UploadDatabase::Open(*options.db, options.series, options.station, failure);
    if (!facts.db) return Failure(failure.exitCode, failure.message);
    if (!facts.db->Numbered()) return std::nullopt;
    facts.field = facts.db->Field();
    facts.record.series = facts.db->SeriesName();
    static FlashImageBytes image;
    const HexLoadResult hex =
        LoadHexBytes(image, facts.bytes.data(), facts.bytes.size(), options.file);
    if (!hex.ok) return Failure(ExitBadInput, hex.Message());
    if (const auto refused = facts.db->FieldRefusal(image, options.file))
        return Failure(refused->exitCode, refused->message);
    return std::nullopt;
}

// Reserves the unit's number for the adapter `serial` before the adapter is touched.
std::optional<UploadEnd> ReserveNumber(UploadFacts& facts, const std::string& serial) {
    if (!facts.db || !facts.db->Numbered()) return std::nullopt;
    DatabaseFailure failure;
    bool exhausted = false;
    facts.record.number = facts.db->Reserve(serial, failure, exhausted);
    if (facts.record.number) return std::nullopt;
    if (failure.exitCode == ExitInterrupted) {
        PrintError(failure.message);
        return UploadEnd{Outcome::Interrupted, ExitInterrupted, failure.message};
    }
    return Failure(failure.exitCode, failure.message);
}

// The way to the adapters as the record names it.
void RecordLink(const UploadOptions& options, std::int32_t index, RecordEntry& record) {
    if (SerialD2xxInstalled()) {
        record.backend = "serial";
        record.port = SerialPortPath(index);
    } else {
        record.backend = options.driver.choice.simulate ? "simulated" : "d2xx";
    }
}

UploadEnd RunUpload(const UploadOptions& options, const platform::InterruptWatch& interrupt,
                    UploadFacts& facts) {
    if (options.parent && !platform::StopWithParent(*options.parent)) {
        const std::string message =
            QUORVEL_N("interrupted: the program that started this upload has ended");
        PrintError(message);
        return {Outcome::Interrupted, ExitInterrupted, message};
    }
    if (const auto failed = ReadFile(options, facts)) return *failed;
    if (const auto failed = OpenDatabase(options, facts)) return *failed;
    // Ctrl-C ends a wait for the database (a row another station holds, a server away).
    if (facts.db) facts.db->SetInterrupt([&interrupt] { return interrupt.Presses(); });
    {
        std::string error;
        CommandResult loaded;
        if (!LoadDriver(options.driver, loaded, &error))
            return {Outcome::Failed, loaded.exitCode, error};
    }
    const std::uint32_t count = EnumerateAdapters();
    UploadEnd failure;
    const std::optional<std::int32_t> index = ChooseAdapter(options, count, failure);
    if (!index) return failure;
    // Every open and line change's reopen must reach the adapter named, wherever it is listed.
    PinAdapterSerial(options.serial.value_or(""));
    if (*index >= 0) {
        const std::string port = SerialD2xxInstalled() ? SerialPortPath(*index) : "";
        if (const auto failed =
                ReserveNumber(facts, RecordedSerial(AdapterSerialNumber(*index), port)))
            return *failed;
    }

    const bool invert = options.invert;
    const UploadCommandResult begun = BeginUpload(options.file, facts.bytes, *index,
                                                  options.restoreBoot, [invert] { return invert; });
    switch (begun.outcome) {
        case UploadOutcome::Started:
            break;
        case UploadOutcome::HexError:
            return Failure(ExitBadInput, begun.message);
        case UploadOutcome::SelectDevice:
            return Failure(ExitAdapter, begun.message);
        case UploadOutcome::OpenFailed:
            // Nothing was sent: the number is given back, not void. A child of --all has its
            // number from the run, which holds the database and gives it back.
            if (facts.record.number && facts.db) {
                const std::string error =
                    facts.db->Release(*facts.record.number, OnOneLine(OpenFailure()));
                if (!error.empty()) PrintError(error);
                facts.record.number.reset();
            }
            if (interrupt.Requested()) {
                // Ctrl-C during the open (a name lookup, a connect): nothing was sent.
                const std::string stop = Compose("interrupted: %1", {OnOneLine(OpenFailure())});
                PrintError(stop);
                return {Outcome::Interrupted, ExitInterrupted, stop};
            }
            return Failure(ExitAdapter, OnOneLine(OpenFailure()));
        case UploadOutcome::Busy:
            return Failure(ExitBadInput, QUORVEL_N("an upload is already running"));
    }
    facts.adapterChosen = true;
    if (facts.record.number) {
        // The image is read by the transfer once it starts: the unit's number goes in first.
        WriteNumber(FlashImage, *facts.field, static_cast<std::uint64_t>(*facts.record.number));
        facts.record.imageSha256 = Sha256Hex(FlashImage.data(), UploadSize);
    }
    facts.record.description = AdapterDescription(SelectedDevice);
    RecordLink(options, SelectedDevice, facts.record);
    facts.record.serial = RecordedSerial(AdapterSerialNumber(SelectedDevice), facts.record.port);
    std::FILE* human = HumanOut(options);
    std::fprintf(human, "%s: %s, SHA-256 %s\n", Printable(options.file).c_str(),
                 TrText(begun.hex.Summary()).c_str(), facts.sha256.c_str());
    std::fprintf(human, "%s\n", TrArgs("adapter %1", {AdapterLine(SelectedDevice)}).c_str());
    if (facts.record.number) {
        std::fprintf(human, "%s\n",
                     TrArgs("unit number %1, image SHA-256 %2",
                            {std::to_string(*facts.record.number), facts.record.imageSha256})
                         .c_str());
    }
    std::fflush(human);
    if (options.json) {
        nlohmann::ordered_json adapter =
            AdapterEvent(SelectedDevice, facts.record.serial, facts.record.description);
        if (!facts.record.port.empty()) adapter["port"] = facts.record.port;
        WriteJsonLine(adapter);
    }
    if (SerialD2xxInstalled() && SerialLatencyDefault()) {
        const std::string note = QUORVEL_N(
            "the port's receive latency could not be lowered, so the upload runs slower; set the "
            "adapter's latency timer to 1 ms in the system's settings");
        PrintNote(note);
        if (options.json) WriteJsonLine(NoteEvent(note));
    }
    const UploadEnd end = RunSequence(begun, options, interrupt, facts.record.resends);
    if (SerialD2xxInstalled() && SerialAckMissing()) {
        const std::string note = Compose(
            "the network serial server did not acknowledge a line or port command within "
            "%1 ms; the upload went on without waiting for it",
            {std::to_string(NetworkAckTimeout.count())});
        PrintNote(note);
        if (options.json) WriteJsonLine(NoteEvent(note));
    }
    return end;
}

// Runs one upload with its result event and record; returns the exit status.
int UploadOnce(const UploadOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    // Ctrl-C, a hang-up or the parent's end from here on stop the upload in order, and output
    // that cannot be written stops it as well instead of ending the process.
    const platform::InterruptWatch interrupt;
    platform::IgnoreBrokenPipe();
    UploadFacts facts;
    facts.record.file = options.file;
    const UploadEnd end = RunUpload(options, interrupt, facts);
    HoldResult(options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The result is kept on this machine before it is reported, until the database holds it.
    std::optional<PendingResult> pending;
    if (facts.db && (facts.adapterChosen || facts.record.number)) {
        facts.record.outcome = end.outcome;
        facts.record.seconds = seconds;
        pending = facts.db->Keep(facts.record, end.message, false);
    }
    if (options.json) {
        nlohmann::ordered_json result =
            ResultEvent(end.outcome, end.message, end.exitCode, seconds, facts.sha256);
        if (facts.record.number && !facts.record.imageSha256.empty()) {
            result["number"] = *facts.record.number;
            result["image_sha256"] = facts.record.imageSha256;
        }
        WriteJsonLine(result);
    }
    std::fflush(stdout);
    int exitCode = end.exitCode;
    if (pending) {
        const std::string error = facts.db->Store(*pending);
        if (!error.empty()) {
            PrintError(error);
            if (options.json) WriteJsonLine(NoteEvent(error));
            if (exitCode == ExitOk) exitCode = ExitDatabase;
        } else {
            facts.db->StoreKept();
        }
    }
    if (options.log && facts.adapterChosen) {
        facts.record.outcome = end.outcome;
        facts.record.seconds = seconds;
        if (!AppendRecord(*options.log, facts.record, options.station) && exitCode == ExitOk)
            exitCode = ExitNoAnswer;
    }
    return exitCode;
}

}  // namespace

void AddUploadCommand(CLI::App& app, CommandResult& result) {
    auto options = std::make_shared<UploadOptions>();
    CLI::App* command = app.add_subcommand(
        "upload",
        "Write FILE (Intel HEX) into an adapter: bring up its bootloader with DTR and RTS, send "
        "the image, report the result (exit status 0 finished, 1 no answer, 2 bad file or "
        "usage, 3 driver or adapter, 4 database or no number left in the series, 5 --feed "
        "refused by a check, 130 interrupted)");
    CLI::Option* file = command->add_option("FILE", options->file, "Intel HEX file to write");
    AddFeedUploadOptions(command, options->feed);
    for (const char* feedOption : {"--feed", "--key", "--release", "--channel", "--ca-file"}) {
        file->excludes(command->get_option(feedOption));
    }
    CLI::Option* device = command->add_option("--device", options->device,
                                              "Adapter index as 'quorvel-loader list' shows it");
    command->add_option("--serial", options->serial, "Adapter serial number")->excludes(device);
    command->add_flag("--invert", options->invert, "Invert DTR RTS: swap the line levels");
    command->add_flag("--restore-boot", options->restoreBoot,
                      "Restore boot: first send the restore-boot command to the running firmware");
    CLI::Option* all = command->add_flag(
        "--all", options->all,
        "Upload to every attached adapter at once, each in its own process; with --port A --port "
        "B ...: to every port named");
    CLI::Option* eachNew = command->add_flag(
        "--each-new", options->eachNew,
        "Upload to every attached adapter, then to each adapter plugged in, until Ctrl-C");
    all->excludes(eachNew)->excludes(device);
    eachNew->excludes(device);
    command->get_option("--serial")->excludes(all)->excludes(eachNew);
    command
        ->add_option(
            "--jobs", options->jobs,
            "With --all or --each-new: uploads at once (1 to " + std::to_string(MaxJobs) + ")")
        ->check(CLI::Range(1, MaxJobs));
    AddDriverOptions(command, options->driver);
    // --port may come more than once with --all: each one is kept, the last is the one port.
    command->get_option("--port")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->each([options](const std::string& port) { options->ports.push_back(port); });
    command->add_flag("--quiet", options->quiet, "No progress display");
    command->add_flag("--json", options->json,
                      "JSON lines on standard output (one object a line); text on standard error");
    command->add_option("--log", options->log,
                        "Production record: append one JSON line per upload to this file");
    CLI::Option* db = command->add_option(
        "--db", options->db,
        "Database of uploads: a SQLite file, or a PostgreSQL server (postgresql://... or a libpq "
        "connection string); every upload adds a row");
    command
        ->add_option("--series", options->series,
                     "Give each unit the next number of this series (kept in --db)")
        ->needs(db);
    CLI::Option* station =
        command->add_option("--station", options->station,
                            "The station the --db and --log records name (default: the host name)");
    // For the children of a numbered --all / --each-new (not shown in --help): the unit's
    // number, reserved by the parent, and its field as ADDRESS:FORMAT.
    command->add_option("--unit-number", options->unitNumber)->group("");
    command->add_option("--unit-field", options->unitField)->group("");
    // For tests (not shown in --help): milliseconds between an upload's end and its result being
    // reported and stored, so that a test can end the process right there.
    command->add_option("--hold-result-ms", options->holdResultMs)
        ->check(CLI::Range(0, 600000))
        ->group("");
    // For tests: the length of a status tick in milliseconds (not shown in --help).
    command->add_option("--tick-ms", options->tickMs)->check(CLI::Range(1, 1000))->group("");
    // For the children of --all / --each-new (not shown in --help): the file's bytes come on
    // standard input, FILE only names them; the parent's process id, to stop when it ends.
    command->add_flag("--image-on-stdin", options->imageOnStdin)->group("");
    command->add_option("--parent", options->parent)->group("");
    command->callback([options, station, &result] {
        if (options->file.empty() && !WantsFeed(options->feed)) {
            Fail(result, ExitBadInput,
                 Compose("FILE or --feed is required (see %1 upload --help)", {ProgramName}));
            return;
        }
        if (station->count() == 0) {
            options->station = DefaultStation();
        } else if (options->station.empty() || options->station.size() > MaxStationName ||
                   Printable(options->station) != options->station) {
            Fail(result, ExitBadInput,
                 Compose("--station: a station name has 1 to %1 characters, none of them a "
                         "control character",
                         {std::to_string(MaxStationName)}));
            return;
        }
        if (options->jobs > 0 && !options->all && !options->eachNew) {
            Fail(result, ExitBadInput, QUORVEL_N("--jobs needs --all or --each-new"));
            return;
        }
        if (options->eachNew && !options->driver.choice.port.empty()) {
            Fail(result, ExitBadInput,
                 Compose("--each-new uploads to every adapter plugged in; --port names ports: "
                         "upload to them with --all (see %1 --help)",
                         {ProgramName}));
            return;
        }
        if (options->ports.size() > 1 && !options->all) {
            Fail(result, ExitBadInput,
                 Compose("--port names one port, or several with --all (see %1 --help)",
                         {ProgramName}));
            return;
        }
        std::function<void()> installed;
        if (WantsFeed(options->feed)) {
            std::optional<FeedFirmware> firmware =
                TakeFeedFirmware(options->feed, options->json, result);
            if (!firmware) return;
            options->file = firmware->path;
            options->checkedBytes = std::move(firmware->bytes);
            options->invert = options->invert || firmware->invert;
            options->restoreBoot = options->restoreBoot || firmware->restoreBoot;
            installed = std::move(firmware->installed);
        }
        if (options->all || options->eachNew) {
            result.exitCode = RunUploadMany(*options, result);
        } else {
            result.exitCode = UploadOnce(*options);
        }
        if (result.exitCode == ExitOk && installed) installed();
    });
}

}  // namespace quorvel::cli
