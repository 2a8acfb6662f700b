// The Upload command, the timed line sequence that brings up the bootloader, and the status tick.
#include "ui/upload_sequence.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "adapter/device_list.h"
#include "adapter/serial_d2xx.h"
#include "image/flash_image.h"
#include "transfer/transfer_engine.h"
#include "ui/failure_reasons.h"
#include "ui/messages.h"

namespace quorvel {

std::int32_t SequencerState = 0;

namespace {

// Where the running upload stands.
enum class Stage {
    Idle,      // no upload: the image, the adapter and the transfer state are free
    Waiting,   // Upload accepted, the line sequence runs, the transfer has not started
    Transfer,  // the receive thread exchanges packets; the status tick watches for a result
};

Stage CurrentStage = Stage::Idle;

// How the running upload reads "Invert DTR RTS": asked afresh at every line step.
std::function<bool()> InvertSetting;

bool Invert() {
    return InvertSetting ? InvertSetting() : false;
}

// Test seam: runs between the transfer's start and the reset line step of state 0.
std::atomic<void (*)()> BeforeResetSeam{nullptr};

void ReturnToIdle() {
    SequencerState = 0;
    CurrentStage = Stage::Idle;
    InvertSetting = nullptr;
}

}  // namespace

UploadCommandResult BeginUpload(const std::string& path, std::int32_t adapterIndex,
                                bool restoreBoot, std::function<bool()> invert) {
    if (UploadBusy()) return {};
    std::vector<std::uint8_t> bytes;
    const HexLoadResult read = ReadHexFileBytes(path, bytes);
    if (!read.ok) {
        // As a failed read leaves it: nothing of an earlier file stays in the image.
        std::fill_n(FlashImage.begin(), UploadSize, ErasedByte);
        UploadCommandResult result;
        result.outcome = UploadOutcome::HexError;
        result.hex = read;
        result.message = read.Message();
        return result;
    }
    return BeginUpload(path, bytes, adapterIndex, restoreBoot, std::move(invert));
}

UploadCommandResult BeginUpload(const std::string& name, const std::vector<std::uint8_t>& bytes,
                                std::int32_t adapterIndex, bool restoreBoot,
                                std::function<bool()> invert) {
    UploadCommandResult result;
    if (UploadBusy()) {
        result.outcome = UploadOutcome::Busy;
        return result;
    }

    result.hex = LoadHexBytes(FlashImage, bytes.data(), bytes.size(), name);
    if (!result.hex.ok) {
        result.outcome = UploadOutcome::HexError;
        result.message = result.hex.Message();
        return result;
    }
    PatchResetVector(FlashImage);

    if (adapterIndex < 0) {
        result.outcome = UploadOutcome::SelectDevice;
        result.message = SelectDeviceText;
        return result;
    }
    if (!OpenAdapter(adapterIndex)) {
        result.outcome = UploadOutcome::OpenFailed;
        result.message = CantOpenAdapterText;
        return result;
    }

    InvertSetting = std::move(invert);
    SetLines(SelectedDevice, Invert());
    SequencerState = restoreBoot ? 1 : 0;
    CurrentStage = Stage::Waiting;

    result.outcome = UploadOutcome::Started;
    // A serial port's first open restarted the adapter's chip: its settle runs first, on the
    // caller's clock like every other interval.
    result.firstStep = SerialSettleLeft(SelectedDevice) + FirstStepDelay;
    return result;
}

SequenceStepResult SequencerStep() {
    SequenceStepResult result;
    if (CurrentStage != Stage::Waiting) return result;

    switch (SequencerState) {
        case 1:
            SetRtsLine(SelectedDevice, !Invert());
            SequencerState = 2;
            result.again = true;
            result.next = RestoreCommandDelay;
            return result;
        case 2:
            SendRestoreBoot();
            SequencerState = 3;
            result.again = true;
            result.next = RestoreWriteDelay;
            return result;
        case 3:
            SetLines(SelectedDevice, Invert());
            SequencerState = 0;
            result.again = true;
            result.next = ResetSettleDelay;
            return result;
        default:
            break;
    }

    SequencerState = 0;
    // Held: the chip answers nothing that counts before the reset below.
    if (!StartTransfer(TransferStart::Held)) {
        // Nothing would resend or report: leave the lines as a finished transfer does.
        SetLines(SelectedDevice, false);
        ReturnToIdle();
        result.startFailed = true;
        result.message = CantStartTransferText;
        return result;
    }
    if (auto* seam = BeforeResetSeam.load()) seam();
    // The probe is out; this line change resets the adapter into its bootloader. Whatever its
    // outcome, the thread goes on: it ends in LinkLost if the adapter is unreachable.
    SetLines(SelectedDevice, !Invert());
    ReleaseTransfer();
    CurrentStage = Stage::Transfer;
    result.transferStarted = true;
    return result;
}

StatusTickResult StatusTick() {
    StatusTickResult result;
    if (CurrentStage != Stage::Transfer) {
        result.progress = TransferState.NextOffset.load();
        return result;
    }

    TickReplyCountdown();
    result.progress = TransferState.NextOffset.load();

    if (TransferState.NoAnswer.exchange(false)) {
        result.status = UploadStatus::NoAnswer;
        result.message = NoAnswerText;
    } else if (TransferState.AdapterRestarted.exchange(false)) {
        result.status = UploadStatus::AdapterRestarted;
        result.message = AdapterRestartedText;
    } else if (TransferState.LinkLost.exchange(false)) {
        const ExplainedFailure failure =
            LinkLostFailure(SelectedDevice, TransferState.LinkLostStatus.load());
        result.status = UploadStatus::LinkLost;
        result.message = failure.message;
        result.reason = failure.reason;
    } else if (TransferState.UploadFinished.exchange(false)) {
        result.status = UploadStatus::Finished;
        result.message = UploadFinishedText;
    } else {
        return result;
    }
    // The thread ends right after setting a flag (after clearing the lines on success).
    JoinTransfer();
    result.progress = TransferState.NextOffset.load();
    ReturnToIdle();
    return result;
}

bool UploadBusy() {
    return CurrentStage != Stage::Idle;
}

void AbortUpload() {
    if (CurrentStage == Stage::Idle) return;
    StopTransfer();
    // A result that came while stopping is not reported: the upload was abandoned.
    TransferState.NoAnswer.store(false);
    TransferState.AdapterRestarted.store(false);
    TransferState.LinkLost.store(false);
    TransferState.UploadFinished.store(false);
    ReturnToIdle();
}

namespace detail {
void SetBeforeResetSeam(void (*seam)()) {
    BeforeResetSeam.store(seam);
}
}  // namespace detail

}  // namespace quorvel
