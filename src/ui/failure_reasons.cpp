#include "ui/failure_reasons.h"

#include "adapter/serial_d2xx.h"
#include "platform/dynamic_library.h"
#include "ui/messages.h"

namespace quorvel {

namespace {

// Where the library was looked for and what to put there, after the system's words.
std::string WhereAndWhat(const BackendChoice& choice) {
    const std::string file = platform::DriverLibraryFileName();
    if (choice.simulate) return {};
    if (!choice.driverPath.empty())
        return "; looked only at " + choice.driverPath +
               " (--driver): name the file of FTDI's D2XX driver library";
    return "; looked for " + file + " in " + platform::LibrarySearchPlaces() +
           ": install FTDI's D2XX driver there, or name its library with --driver PATH";
}

}  // namespace

ExplainedFailure DriverLoadFailure(const BackendChoice& choice, const BackendLoad& load) {
    if (!load.driverMissing) return {load.error, {}};
    const std::string words = load.error.empty() ? "the library did not load" : load.error;
    return {CantLoadDriverText, words + WhereAndWhat(choice)};
}

ExplainedFailure OpenFailure() {
    return {CantOpenAdapterText, SerialD2xxInstalled() ? SerialLastError() : std::string()};
}

std::string OnOneLine(const ExplainedFailure& failure) {
    if (failure.reason.empty()) return failure.message;
    return failure.message + " (" + failure.reason + ")";
}

std::string InMessageBox(const ExplainedFailure& failure) {
    if (failure.reason.empty()) return failure.message;
    return failure.message + "\r\n" + failure.reason;
}

}  // namespace quorvel
