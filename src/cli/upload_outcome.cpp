/*
 * Maps each Outcome to the name that is shown, logged and written in JSON, and back again. It also
 * decides what a child's run counts as, tallies final outcomes and turns the tally into the run's
 * exit status. SettleChild's result goes to OutcomeCounts::Add, and RunExitStatus reads those
 * counts at the end.
 */
#include "cli/upload_outcome.h"

#include <iterator>

#include "cli/cli_common.h"
#include "i18n/translate.h"

namespace quorvel::cli {
namespace {

struct Named {
    Outcome outcome;
    const char* name;
};

// One table serves both lookups, so any name OutcomeFromName accepts is one that OutcomeName
// writes.
constexpr Named Names[] = {
    {Outcome::Waiting, "waiting"},   {Outcome::Uploading, "uploading"},
    {Outcome::Finished, "finished"}, {Outcome::NoAnswer, "no-answer"},
    {Outcome::Failed, "failed"},     {Outcome::Interrupted, "interrupted"},
    {Outcome::Skipped, "skipped"},
};

}  // namespace

const char* OutcomeName(Outcome outcome) {
    for (const Named& named : Names) {
        if (named.outcome == outcome) return named.name;
    }
    // An outcome not found in the table falls back to the name "failed".
    return "failed";
}

std::optional<Outcome> OutcomeFromName(const std::string& name) {
    for (const Named& named : Names) {
        if (name == named.name) return named.outcome;
    }
    return std::nullopt;
}

bool Ended(Outcome outcome) {
    return outcome != Outcome::Waiting && outcome != Outcome::Uploading;
}

// Without a result event, only a child the parent asked to stop that exited with ExitInterrupted
// counts as interrupted. A reported Finished must also have exit status ExitOk and the parent's
// digest. A reported Waiting, Uploading or Skipped counts as failed.
Outcome SettleChild(const ChildEnd& end, const std::string& sha256, std::string& message) {
    const std::string status = std::to_string(end.exitCode);
    if (!end.reported) {
        if (end.stopped && end.exitCode == ExitInterrupted) {
            message = QUORVEL_N("stopped before it reported a result");
            return Outcome::Interrupted;
        }
        message = Compose("the upload ended without a result (exit status %1)", {status});
        return Outcome::Failed;
    }
    message = end.message;
    switch (end.outcome) {
        case Outcome::Finished:
            if (end.exitCode != ExitOk) {
                message = Compose("reported finished, but ended with an error (exit status %1)",
                                  {status});
                return Outcome::Failed;
            }
            if (end.sha256 != sha256) {
                message =
                    Compose("wrote another file than the one checked (SHA-256 %1)", {end.sha256});
                return Outcome::Failed;
            }
            return Outcome::Finished;
        case Outcome::NoAnswer:
        case Outcome::Failed:
        case Outcome::Interrupted:
            return end.outcome;
        default:
            message = Compose("reported no final status (exit status %1)", {status});
            return Outcome::Failed;
    }
}

void OutcomeCounts::Add(Outcome outcome) {
    switch (outcome) {
        case Outcome::Finished:
            ++finished;
            break;
        case Outcome::NoAnswer:
            ++noAnswer;
            break;
        case Outcome::Interrupted:
            ++interrupted;
            break;
        case Outcome::Skipped:
            ++skipped;
            break;
        // Waiting and Uploading land here and count as failed.
        default:
            ++failed;
            break;
    }
}

// With eachNew, operatorStopped is not read and skipped adapters are ignored: 3 finished and 1
// interrupted give ExitInterrupted. With --all, 3 finished and 1 skipped give ExitNoAnswer.
int RunExitStatus(bool eachNew, bool operatorStopped, const OutcomeCounts& counts) {
    if (eachNew) {
        if (counts.failed + counts.noAnswer > 0) return ExitNoAnswer;
        return counts.interrupted > 0 ? ExitInterrupted : ExitOk;
    }
    if (operatorStopped) return ExitInterrupted;
    const bool allFinished =
        counts.noAnswer + counts.failed + counts.interrupted + counts.skipped == 0;
    return allFinished ? ExitOk : ExitNoAnswer;
}

}  // namespace quorvel::cli
