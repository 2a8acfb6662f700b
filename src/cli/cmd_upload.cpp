// quorvel-loader upload FILE [--device INDEX | --serial SERIAL | --all | --each-new] [--jobs N]
//                            [--invert] [--restore-boot]
//                            [--driver PATH | --simulate | --port PATH]
//                            [--backend d2xx|serial|auto] [--quiet] [--json]
//
// Runs the very sequence the window runs (ui/upload_sequence.h); only the clock differs: a loop
// that sleeps until the next step or status tick is due, so no interval ends early.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "adapter/device_list.h"
#include "adapter/serial_d2xx.h"
#include "cli/commands.h"
#include "cli/json_lines.h"
#include "cli/progress_display.h"
#include "cli/upload_options.h"
#include "image/flash_image.h"
#include "platform/interrupt.h"
#include "platform/process_info.h"
#include "transfer/bootloader_protocol.h"
#include "transfer/transfer_engine.h"
#include "ui/failure_reasons.h"
#include "ui/messages.h"
#include "ui/upload_sequence.h"

namespace quorvel::cli {

namespace {

// Longest sleep of the loop: how soon Ctrl-C is noticed while nothing else is due.
constexpr auto InterruptCheck = std::chrono::milliseconds(10);

// The adapter the options choose among `count` listed ones: its index, -1 when none is attached
// (the sequence then answers "Select device."), or nullopt after an error was reported.
std::optional<std::int32_t> ChooseAdapter(const UploadOptions& options, std::uint32_t count,
                                          CommandResult& result) {
    const auto listed = static_cast<std::int32_t>(count);
    if (listed == 0) return -1;
    if (options.serial) {
        for (std::int32_t i = 0; i < listed; ++i) {
            if (AdapterSerialNumber(i) == *options.serial) return i;
        }
        Fail(result, ExitAdapter, "no adapter with serial number '" + *options.serial + "'");
        return std::nullopt;
    }
    if (options.device) {
        if (*options.device >= 0 && *options.device < listed) return *options.device;
        Fail(result, ExitAdapter,
             "no adapter with index " + std::to_string(*options.device) + " (" +
                 std::to_string(listed) + (listed == 1 ? " adapter" : " adapters") + " attached)");
        return std::nullopt;
    }
    if (listed == 1) return 0;
    // A script must not flash whichever adapter the driver happens to list first.
    std::string message = std::to_string(listed) +
                          " adapters attached: choose one with --device INDEX or --serial SERIAL";
    Fail(result, ExitBadInput, message);
    for (std::int32_t i = 0; i < listed; ++i)
        std::fprintf(stderr, "  %s\n", AdapterLine(i).c_str());
    return std::nullopt;
}

// Where the human text goes: standard output, or standard error when it carries JSON lines.
std::FILE* HumanOut(const UploadOptions& options) {
    return options.json ? stderr : stdout;
}

// Shows each block resend that happened since the last call.
void ShowResends(ProgressDisplay& display, std::uint32_t& seen, bool json) {
    BlockResend resend;
    while (NextBlockResend(seen, resend)) {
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

// Drives the sequence from its first step to the result, or until Ctrl-C. Returns the exit code.
int RunSequence(const UploadCommandResult& begun, const UploadOptions& options,
                const platform::InterruptWatch& interrupt) {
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
        if (interrupt.Requested()) {
            AbortUpload();
            display.Finish();
            PrintError("interrupted: upload stopped, lines released");
            return ExitInterrupted;
        }
        if (WrongAdapter()) {
            AbortUpload();
            display.Finish();
            PrintError(PinnedAdapterError());
            return ExitAdapter;
        }
        const Clock::time_point now = Clock::now();
        if (now < due) {
            std::this_thread::sleep_until(std::min(due, now + InterruptCheck));
            continue;
        }

        if (!transfer) {
            const SequenceStepResult step = SequencerStep();
            if (step.startFailed) {
                PrintError(step.message);
                return ExitNoAnswer;
            }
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
        ShowResends(display, resendsSeen, options.json);
        display.Update(status.progress);
        if (options.json)
            jsonProgress.Update(status.progress, static_cast<std::int32_t>(UploadSize));
        if (status.status == UploadStatus::AdapterRestarted) {
            display.Finish();
            PrintError(status.message);
            return ExitNoAnswer;
        }
        if (status.status != UploadStatus::Running) {
            display.Finish();
            std::fprintf(human, "%s\n", status.message.c_str());
            return status.status == UploadStatus::Finished ? ExitOk : ExitNoAnswer;
        }
        due = Clock::now() + tick;
    }
}

int RunUpload(const UploadOptions& options, CommandResult& result) {
    if (!LoadDriver(options.driver, result)) return result.exitCode;
    const std::uint32_t count = EnumerateAdapters();
    const std::optional<std::int32_t> index = ChooseAdapter(options, count, result);
    if (!index) return result.exitCode;
    // Every open and line change's reopen must reach the adapter named, wherever it is listed.
    PinAdapterSerial(options.serial.value_or(""));

    const bool invert = options.invert;
    const UploadCommandResult begun =
        BeginUpload(options.file, *index, options.restoreBoot, [invert] { return invert; });
    switch (begun.outcome) {
        case UploadOutcome::Started:
            break;
        case UploadOutcome::HexError:
            Fail(result, ExitBadInput, begun.message);
            return result.exitCode;
        case UploadOutcome::SelectDevice:
            Fail(result, ExitAdapter, begun.message);
            return result.exitCode;
        case UploadOutcome::OpenFailed:
            Fail(result, ExitAdapter, OnOneLine(OpenFailure()));
            return result.exitCode;
        case UploadOutcome::Busy:
            Fail(result, ExitBadInput, "an upload is already running");
            return result.exitCode;
    }
    std::FILE* human = HumanOut(options);
    std::fprintf(human, "%s: %s\n", options.file.c_str(), begun.hex.Summary().c_str());
    std::fprintf(human, "adapter %s\n", AdapterLine(SelectedDevice).c_str());
    std::fflush(human);
    if (options.json) {
        WriteJsonLine(AdapterEvent(SelectedDevice, AdapterSerialNumber(SelectedDevice),
                                   AdapterDescription(SelectedDevice)));
    }
    if (SerialD2xxInstalled() && SerialLatencyDefault()) {
        PrintError(
            "note: the port's receive latency could not be lowered, so the upload runs "
            "slower; set the adapter's latency timer to 1 ms in the system's settings");
    }

    int exitCode = ExitOk;
    {
        const platform::InterruptWatch interrupt;
        exitCode = RunSequence(begun, options, interrupt);
    }
    std::fflush(stdout);
    return exitCode;
}

// The "result" event of an upload that ended with `exitCode`.
void WriteResult(int exitCode, std::chrono::steady_clock::time_point start) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (exitCode == ExitOk) {
        WriteJsonLine(ResultEvent(StatusFinished, UploadFinishedText, exitCode, seconds));
    } else if (exitCode == ExitNoAnswer && LastErrorMessage().empty()) {
        WriteJsonLine(ResultEvent(StatusNoAnswer, NoAnswerText, exitCode, seconds));
    } else {
        WriteJsonLine(ResultEvent(StatusError, LastErrorMessage(), exitCode, seconds));
    }
}

}  // namespace

void AddUploadCommand(CLI::App& app, CommandResult& result) {
    auto options = std::make_shared<UploadOptions>();
    CLI::App* command = app.add_subcommand(
        "upload",
        "Write FILE (Intel HEX) into an adapter: bring up its bootloader with DTR and RTS, send "
        "the image, report the result (exit status 0 finished, 1 no answer, 2 bad file or "
        "usage, 3 driver or adapter, 130 interrupted)");
    command->add_option("FILE", options->file, "Intel HEX file to write")->required();
    CLI::Option* device = command->add_option("--device", options->device,
                                              "Adapter index as 'quorvel-loader list' shows it");
    command->add_option("--serial", options->serial, "Adapter serial number")->excludes(device);
    command->add_flag("--invert", options->invert, "Invert DTR RTS: swap the line levels");
    command->add_flag("--restore-boot", options->restoreBoot,
                      "Restore boot: first send the restore-boot command to the running firmware");
    CLI::Option* all = command->add_flag(
        "--all", options->all, "Upload to every attached adapter at once, each in its own process");
    CLI::Option* eachNew = command->add_flag(
        "--each-new", options->eachNew,
        "Upload to every attached adapter, then to each adapter plugged in, until Ctrl-C");
    all->excludes(eachNew)->excludes(device);
    eachNew->excludes(device);
    command->get_option("--serial")->excludes(all)->excludes(eachNew);
    command->add_option("--jobs", options->jobs, "With --all or --each-new: uploads at once")
        ->check(CLI::PositiveNumber);
    AddDriverOptions(command, options->driver);
    command->add_flag("--quiet", options->quiet, "No progress display");
    command->add_flag("--json", options->json,
                      "JSON lines on standard output (one object a line); text on standard error");
    // For tests: the length of a status tick in milliseconds (not shown in --help).
    command->add_option("--tick-ms", options->tickMs)->check(CLI::Range(1, 1000))->group("");
    command->callback([options, &result] {
        if (options->jobs > 0 && !options->all && !options->eachNew) {
            Fail(result, ExitBadInput, "--jobs needs --all or --each-new");
            return;
        }
        if (options->all || options->eachNew) {
            result.exitCode = RunUploadMany(*options, result);
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        result.exitCode = RunUpload(*options, result);
        if (options->json) WriteResult(result.exitCode, start);
    });
}

}  // namespace quorvel::cli
