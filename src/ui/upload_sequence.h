// The Upload command after its file dialog, the timed line sequence that brings up the
// bootloader, and the status tick. Window-free: the window drives it from its two timers, the
// command line from a loop; only the clock differs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/hex_reader.h"

namespace quorvel {

// Step of the sequence: 1..3 the restore-boot steps, 0 the step that starts the transfer.
extern std::int32_t SequencerState;

// From the Upload command to the first step. Electrically: gives the adapter's firmware time to
// see the lines settle at their idle level after the open before they move again.
inline constexpr std::chrono::milliseconds FirstStepDelay{1000};
// From RTS alone moving to the restore-boot command: the running firmware must be listening.
inline constexpr std::chrono::milliseconds RestoreCommandDelay{500};
// From the restore-boot command to both lines returning: time to write the jump to 0x0000.
inline constexpr std::chrono::milliseconds RestoreWriteDelay{100};
// From both lines returning to the reset that starts the bootloader.
inline constexpr std::chrono::milliseconds ResetSettleDelay{1000};

enum class UploadOutcome {
    Started,       // the adapter is open and the sequence runs: run the first step after firstStep
    SelectDevice,  // no adapter selected: show SelectDeviceText
    HexError,      // the file could not be used: show message; nothing else happened
    OpenFailed,    // OpenAdapter failed: show CantOpenAdapterText
    Busy,          // an upload is still running: nothing happened
};

struct UploadCommandResult {
    UploadOutcome outcome = UploadOutcome::Busy;
    std::string message;  // the text to show, empty for Started and Busy
    HexLoadResult hex;    // the reader's result (summary or error)
    // Until the first step: FirstStepDelay, after what is left of a serial port's first-open
    // settle (SerialSettleLeft).
    std::chrono::milliseconds firstStep{FirstStepDelay};
};

// The Upload command once the file dialog returned `path`: reads and patches the image, checks
// the adapter index, opens the adapter, sets both lines to the Invert level and arms the
// sequence. `invert` is asked afresh at every line step; `restoreBoot` is read once, here.
UploadCommandResult BeginUpload(const std::string& path, std::int32_t adapterIndex,
                                bool restoreBoot, std::function<bool()> invert);

// The same with the file's bytes already read (`name` stands for the file in messages): the
// image written is made of exactly these bytes, whatever the file holds by now.
UploadCommandResult BeginUpload(const std::string& name, const std::vector<std::uint8_t>& bytes,
                                std::int32_t adapterIndex, bool restoreBoot,
                                std::function<bool()> invert);

// What one sequence step asks of the clock that drives it.
struct SequenceStepResult {
    bool again = false;  // run the next step after `next`
    std::chrono::milliseconds next{0};
    bool transferStarted = false;  // the transfer runs: start the status tick
    bool startFailed = false;      // the receive thread could not start: show `message`
    std::string message;           // with startFailed: the text to show (CantStartTransferText)
};

// One step of the sequence (the window's first timer).
SequenceStepResult SequencerStep();

enum class UploadStatus {
    Running,
    NoAnswer,          // a packet stayed unanswered: NoAnswerText
    AdapterRestarted,  // re-plugged during the blocks, the transfer ended at once
    LinkLost,          // the adapter or the network serial server went away: ended at once
    Finished,
};

struct StatusTickResult {
    UploadStatus status = UploadStatus::Running;
    std::int32_t progress = 0;  // image bytes sent so far, of UploadSize
    std::string message;        // with a result: the result's text to show; else empty
    // LinkLost: what the port or the driver last failed with (LinkLostFailure), shown below or
    // after the message as a failure's reason is; empty otherwise.
    std::string reason;
};

// One status tick (the window's second timer, every ReplyTick): counts the reply wait down,
// reports progress and, once, the result (no-answer first, then a restarted adapter, then a link
// that went away). After a result the tick stops.
StatusTickResult StatusTick();

// True from an accepted Upload until its result was reported and the receive thread has ended.
bool UploadBusy();

// Stops a running upload (program closed, Ctrl-C): stops and joins the receive thread, leaves
// the lines as a finished transfer does, and returns the sequence to idle.
void AbortUpload();

namespace detail {
// Test seam: `seam` (nullptr: none) runs in SequencerStep after the transfer started and before
// the line step that resets the adapter into its bootloader.
void SetBeforeResetSeam(void (*seam)());
}  // namespace detail

}  // namespace quorvel
