// How an adapter's upload ends, as one typed value: the single upload reports it, the parent of
// --all / --each-new counts it, and both show and log it by the same names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quorvel::cli {

enum class Outcome {
    Waiting,      // queued, no child started yet
    Uploading,    // its child runs
    Finished,     // "Upload finished successful." and exit status 0
    NoAnswer,     // the adapter did not answer
    Failed,       // anything else that ended the upload: open, driver, file, a child's crash
    Interrupted,  // stopped by the operator (Ctrl-C, a hang-up, termination, output gone)
    Skipped,      // never started: blank or repeated serial number, in use elsewhere, run stopped
};

// The name shown, logged and written in JSON: "finished", "no-answer", "failed", ...
const char* OutcomeName(Outcome outcome);

// The outcome named `name` (as OutcomeName writes it), or nullopt.
std::optional<Outcome> OutcomeFromName(const std::string& name);

// True once the upload has ended (every outcome but Waiting and Uploading).
bool Ended(Outcome outcome);

// What a child's run amounts to, from its result event (when it wrote one) and its exit status.
struct ChildEnd {
    bool reported = false;              // it wrote a result event
    Outcome outcome = Outcome::Failed;  // the result's status
    std::string message;                // the result's message
    std::string sha256;                 // the result's digest of the file it wrote
    int exitCode = -1;                  // its exit status (128 + signal when a signal ended it)
    bool stopped = false;               // the parent asked it to stop
};

// The outcome the parent counts for `end` when it handed the child the file with digest
// `sha256`, and the message that goes with it. A finished result counts only with exit status 0
// and the very file the parent checked.
Outcome SettleChild(const ChildEnd& end, const std::string& sha256, std::string& message);

// Adapters in each final outcome.
struct OutcomeCounts {
    std::size_t finished = 0;
    std::size_t noAnswer = 0;
    std::size_t failed = 0;
    std::size_t interrupted = 0;
    std::size_t skipped = 0;

    void Add(Outcome outcome);
};

// The exit status of upload --all (`eachNew` false) or --each-new. --all: 0 when every adapter
// finished, 130 when the operator stopped the run, 1 otherwise. --each-new (always ended by the
// operator): 1 when any upload failed or had no answer, else 130 when stopping interrupted an
// upload, else 0; skipped adapters do not count.
int RunExitStatus(bool eachNew, bool operatorStopped, const OutcomeCounts& counts);

}  // namespace quorvel::cli
