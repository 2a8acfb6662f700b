// The simulated adapter's configuration: which adapters are attached, how each chip behaves, the
// timing model, the faults to inject and where the event log and flash dumps go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/d2xx_api.h"
#include "transfer/bootloader_protocol.h"

namespace quorvel::sim {

enum class TimingMode { Instant, Realistic };

// What the chip's flash holds when the library is loaded.
enum class FlashStart { OldFirmware, Blank, Application, File };

// One driver entry point made to fail.
struct EntryFault {
    std::string entry;            // e.g. "FT_SetBaudRate"
    std::uint32_t onCall = 0;     // only that call of the entry (1-based); 0: every call
    FtStatus status = FtIoError;  // status returned instead of doing the call
};

// Block `block` (address / 64) is answered with a wrong byte the first `times` times it arrives.
struct WrongAck {
    std::uint32_t block = 0;
    std::uint32_t times = 1;
};

// The adapter is pulled out at its `open`th FT_Open (1-based, every open of it counted): that open
// and the next `times` - 1 fail; then it is plugged back in. `times` 0: it stays away for ever.
struct UnplugAtOpen {
    std::uint32_t open = 0;
    std::uint32_t times = 0;
};

struct AdapterConfig {
    std::string serial;
    std::string description;
    bool inverted = false;  // reset level: both lines clear instead of set
    FlashStart flash = FlashStart::OldFirmware;
    std::string flashIn;                         // FlashStart::File: raw 32768-byte image
    std::string flashOut;                        // flash dump file, empty: none
    bool restoreBoot = true;                     // the application handles the restore-boot command
    std::vector<std::uint8_t> restoreBootReply;  // sent by the application after handling it
    std::uint32_t probeWindowMs = 2000;          // bootloader's wait for the probe
    std::uint32_t blockPauseMs = 0;              // bootloader's wait between packets; 0: for ever
    bool silent = false;                         // the chip never sends a byte
    std::uint32_t ignoreProbes = 0;              // first probes left unanswered
    std::vector<WrongAck> wrongAcks;
    bool splitProbeReply = false;
    bool lateProbeReply = false;
    std::vector<std::uint32_t> invalidHandleAtPoll;  // 1-based poll numbers of this adapter
    std::optional<std::uint32_t> unplugAfterBlock;
    std::optional<UnplugAtOpen> unplugAtOpen;
    std::string presentFile;  // attached only while this file exists; empty: always attached
};

struct SimConfig {
    std::string logPath;
    bool logAllPolls = false;
    TimingMode timing = TimingMode::Instant;
    std::uint32_t latencyMs = 16;
    std::uint32_t programmingMs = static_cast<std::uint32_t>(BlockProgrammingTime.count());
    bool overrun = true;  // realistic: the chip's receiver keeps only two bytes while programming
    std::vector<EntryFault> faults;
    std::vector<AdapterConfig> adapters;
    // Folder through which several processes share the adapters (open flags, flash); empty:
    // this process has them alone.
    std::string shareFolder;
};

// Serial number and description of the one adapter attached when no configuration is named.
inline constexpr const char* DefaultSerial = "QV000001";
inline constexpr const char* DefaultDescription = "Quorvel USB adapter";
// Longest serial number and description that fit the driver's record.
inline constexpr std::size_t MaxSerialLength = 16;
inline constexpr std::size_t MaxDescriptionLength = 64;

// The configuration used without a configuration file: one adapter, every default.
SimConfig DefaultConfig();

// Parses the text of a configuration file. On failure returns false and puts "LINE: reason" in
// `error`.
bool ParseConfig(const std::string& text, SimConfig& config, std::string& error);

// True when `name` is one of the driver's entry points (the 16 and the optional FT_OpenEx).
bool IsEntryName(const std::string& name);

}  // namespace quorvel::sim
