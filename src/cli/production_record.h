// upload --log FILE: the production record, one JSON line per upload appended to FILE (fields in
// docs/json-output.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/upload_outcome.h"

namespace quorvel::cli {

// One upload as the record keeps it.
struct RecordEntry {
    std::string serial;
    std::string description;
    std::string backend;  // "d2xx", "serial" or "simulated"
    std::string port;     // the serial port's path, "" through FTDI's library
    std::string file;     // the HEX file's name as given
    std::string sha256;   // its digest, as sha256sum prints it
    Outcome outcome = Outcome::Failed;
    int resends = 0;
    double seconds = 0;
    std::string series;                  // the series of its number ("" when not numbered)
    std::optional<std::int64_t> number;  // the unit's number
    std::string imageSha256;             // the unit's image (with its number), when numbered
};

// "2026-12-17T09:30:05.123Z": UTC, ISO 8601, milliseconds.
std::string UtcTimestamp(std::chrono::system_clock::time_point when);

// The record's line for `entry` uploaded at `when` on `station`, with its line end.
std::string RecordLine(const RecordEntry& entry, std::chrono::system_clock::time_point when,
                       const std::string& station);

// The station the records name when --station is not given: this machine's host name.
std::string DefaultStation();

// Appends the line of `entry`, stamped now at `station`, to the record at `path` (whole, flushed
// to the disk). On failure prints the error and returns false.
bool AppendRecord(const std::string& path, const RecordEntry& entry, const std::string& station);

}  // namespace quorvel::cli
