// A scripted stand-in for the USB-serial driver, installed through InstallD2xx. It queues the
// bytes the adapter "sends", records every frame written and every call made, and fails calls on
// demand. Thread-safe: the receive thread and the test thread use it at once. Hooks run without
// the fake's lock held, so they may call back into it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "adapter/d2xx_api.h"
#include "image/flash_image.h"

namespace quorvel::fake {

// One write call as the fake saw it.
struct Frame {
    std::vector<std::uint8_t> bytes;
    bool dtr = false;  // line levels of the device at the time of the write
    bool rts = false;
    bool failed = false;  // the write returned a failure status (the bytes were lost)
};

struct AdapterEntry {
    std::string serial;
    std::string description;
};

// Resets every recorded fact and fault, lists `adapters` (one "Quorvel adapter" by default) and
// installs the fake as the driver. Call first in every test.
void Install(std::vector<AdapterEntry> adapters = {{"QV000001", "Quorvel adapter"}});

// Adapters plugged in and out: the driver lists `adapters` from now on, each one listed before
// (by serial number) keeping its state and open handle at its new place.
void ChangeAdapters(std::vector<AdapterEntry> adapters);
// Installs the fake, lists the adapters and opens adapter `index` as the Upload command would.
// Returns false when any step failed.
bool InstallAndOpen(std::int32_t index = 0);

// --- what the adapter sends ---
void QueueReply(const std::vector<std::uint8_t>& bytes);
// Bytes waiting to be read.
std::size_t QueuedReplyBytes();

// Called after every write that succeeded, with the bytes written (from the writing thread).
void SetOnWrite(std::function<void(const std::vector<std::uint8_t>&)> hook);
// Called at the start of every queue poll with its 1-based number (from the polling thread).
void SetOnPoll(std::function<void(std::uint32_t)> hook);

// Answers as the simulated adapter's bootloader does (its chip model answers): 'C' 'K' to the
// probe; 'K' to a good block packet, whose data is then programmed into FakeFlash; 'N' to a
// packet it refuses; nothing to anything else. Installs this as the write hook.
void AnswerAsBootloader();
// What the bootloader answers to `frame` (programming a good block); the hook of
// AnswerAsBootloader, for hooks of tests that change only some answers. A frame that is neither
// the probe nor one whole packet (by its length byte) is not handed to the chip at all, so that it
// cannot leave the bootloader waiting for the rest of a packet.
std::vector<std::uint8_t> BootloaderAnswer(const std::vector<std::uint8_t>& frame);

// --- faults ---
// The next `count` calls of that kind return `status` and touch none of their outputs.
void FailWrites(std::uint32_t count, FtStatus status = FtIoError);
void FailReads(std::uint32_t count, FtStatus status = FtIoError);
void FailPolls(std::uint32_t count, FtStatus status = FtIoError);
// The next `count` reads succeed but deliver no byte (the bytes stay queued).
void ShortReads(std::uint32_t count);
// Poll number `pollNumber` (1-based) returns `status` and leaves the count untouched.
void PollStatusAt(std::uint32_t pollNumber, FtStatus status);
// From now on every call fails with FtIoError and touches none of its outputs.
void Unplug();
// The next `count` opens fail with `status`.
void FailOpens(std::uint32_t count, FtStatus status = FtDeviceNotOpened);

// --- what happened ---
std::vector<Frame> Frames();
// Every call in order: "Open 0", "Close", "SetDtr", "ClrRts", "Purge 3", "Write 69",
// "Read 256 -> 256", "Poll status 1" (only polls that did not succeed are logged), ...
std::vector<std::string> Events();
// Number of queue polls so far.
std::uint32_t PollCount();
// Write calls so far (failed ones included).
std::size_t WriteCount();
// Current line levels of adapter `index`.
bool Dtr(std::int32_t index = 0);
bool Rts(std::int32_t index = 0);
// Whether adapter `index` (in the list as it is now) is open now.
bool IsOpen(std::int32_t index = 0);
// The chip's flash (erased below the bootloader until good block packets programmed it), and how
// many blocks were programmed.
FlashImageBytes FakeFlash();
std::size_t ProgrammedBlocks();

// --- frame helpers ---
bool IsProbe(const std::vector<std::uint8_t>& frame);
bool IsBlock(const std::vector<std::uint8_t>& frame);
// Image offset of a block frame.
std::int32_t BlockOffset(const std::vector<std::uint8_t>& frame);
// Number of frames (successful or not) for which `match` is true.
std::size_t CountFrames(const std::function<bool(const Frame&)>& match);

}  // namespace quorvel::fake
