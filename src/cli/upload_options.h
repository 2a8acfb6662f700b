// The options of quorvel-loader upload, shared by the single upload and the parent of --all and
// --each-new.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_common.h"
#include "cli/feed_upload.h"
#include "transfer/bootloader_protocol.h"

namespace quorvel::cli {

struct UploadOptions {
    std::string file;
    std::optional<std::int32_t> device;
    std::optional<std::string> serial;
    bool invert = false;
    bool restoreBoot = false;
    DriverChoice driver;
    bool quiet = false;
    bool json = false;
    bool all = false;                // --all: every adapter attached at the start, each in a child
    bool eachNew = false;            // --each-new: those, then each adapter plugged in later
    int jobs = 0;                    // --jobs N: children at once; 0: no limit
    std::optional<std::string> log;  // --log FILE: the production record
    std::optional<std::string> db;   // --db DB: the database of uploads (and series)
    std::optional<std::string> series;  // --series NAME: each unit gets the series' next number
    std::string station;                // --station NAME, else the host name: in every record
    int tickMs = static_cast<int>(ReplyTick.count());
    std::vector<std::string> ports;  // every --port given: with --all, one child each
    bool imageOnStdin = false;       // a child: the file's bytes come on standard input
    std::optional<long> parent;      // a child: the parent's process id
    // A child of a numbered run: its unit's number and the field ("ADDR:FORMAT") it goes in.
    std::optional<std::int64_t> unitNumber;
    std::string unitField;
    int holdResultMs = 0;  // for tests: a pause between an upload's end and its result
    FeedChoice feed;       // --feed: the firmware comes from a signed feed
    // With --feed: the firmware's bytes as their checks passed; read instead of `file`.
    std::optional<std::vector<std::uint8_t>> checkedBytes;
};

// Most uploads --jobs lets run at once: far beyond the adapters one machine's USB ports hold.
inline constexpr int MaxJobs = 256;

// Longest --station name.
inline constexpr std::size_t MaxStationName = 64;

// The name the records give an adapter: its serial number, or for a network port, which reports
// none, the port's address as given (rfc2217://...).
std::string RecordedSerial(const std::string& serial, const std::string& port);

// upload --all / --each-new: lists the adapters, runs one child upload per adapter and merges
// their reports. Returns the exit code.
int RunUploadMany(const UploadOptions& options, CommandResult& result);

}  // namespace quorvel::cli
