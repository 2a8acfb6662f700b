/*
 * Turns a driver-load failure, an open failure or a link loss during the transfer into a message
 * with an optional reason. It prefers the layer below's own words: the system's load error, or the
 * serial port's last error. Driver status codes are put into words as a fallback. The pair is then
 * shown either on one line or as two translated lines in a message box.
 */
#include "ui/failure_reasons.h"

#include <chrono>

#include "adapter/d2xx_api.h"
#include "adapter/rfc2217_url.h"
#include "adapter/serial_d2xx.h"
#include "i18n/translate.h"
#include "platform/dynamic_library.h"
#include "transfer/bootloader_protocol.h"
#include "transfer/transfer_engine.h"
#include "ui/messages.h"

namespace quorvel {

namespace {

// Where the library was looked for and what to put there, after the system's words.
std::string WhereAndWhat(const BackendChoice& choice) {
    const std::string file = platform::DriverLibraryFileName();
    // A simulated backend loads no library, so there is no place to name.
    if (choice.simulate) return {};
    if (!choice.driverPath.empty())
        return Compose(
            "; looked only at %1 (--driver): name the file of FTDI's D2XX driver library",
            {choice.driverPath});
    return Compose(
        "; looked for %1 in %2: install FTDI's D2XX driver there, or name its library with "
        "--driver PATH",
        {file, platform::LibrarySearchPlaces()});
}

// What the driver's answers to the receive thread's polls said about the link.
std::string DriverWords(std::uint32_t status) {
    // Gives the link-loss window in milliseconds: per the engine's header, 200 ticks are 2 s, so
    // the messages read 2000 ms.
    const auto window =
        std::chrono::duration_cast<std::chrono::milliseconds>(LinkLossTicks * ReplyTick);
    const std::string during = std::to_string(window.count());
    switch (status) {
        case FtDeviceNotFound:
            return QUORVEL_N("the driver no longer finds the device: status 2");
        case FtInvalidHandle:
            return Compose("its handle went bad, status 1, and every reopen failed for %1 ms",
                           {during});
        case FtIoError:
            return Compose("every queue poll failed for %1 ms with status 4, an I/O error",
                           {during});
        default:
            return Compose("every queue poll failed for %1 ms with status %2",
                           {during, std::to_string(status)});
    }
}

}  // namespace

ExplainedFailure DriverLoadFailure(const BackendChoice& choice, const BackendLoad& load) {
    // A failure with the driver library present carries its error as the whole message, with no
    // reason attached.
    if (!load.driverMissing) return {load.error, {}};
    const std::string words =
        load.error.empty() ? QUORVEL_N("the library did not load") : load.error;
    const std::string where = WhereAndWhat(choice);
    // The location text begins with "; ", so it is appended directly to the system's words.
    return {CantLoadDriverText, where.empty() ? words : Compose("%1%2", {words, where})};
}

ExplainedFailure OpenFailure() {
    return {CantOpenAdapterText, SerialD2xxInstalled() ? SerialLastError() : std::string()};
}

ExplainedFailure LinkLostFailure(std::int32_t index, std::uint32_t status) {
    // Without the serial-port backend, no port error exists, so the driver status alone explains
    // the loss.
    if (!SerialD2xxInstalled()) return {AdapterGoneText, DriverWords(status)};
    const std::string words = SerialLastError();
    // The port's own last error outranks the status words; a network port switches the message to
    // the server text.
    return {IsNetworkPort(SerialPortPath(index)) ? ServerGoneText : AdapterGoneText,
            words.empty() ? DriverWords(status) : words};
}

std::string OnOneLine(const ExplainedFailure& failure) {
    if (failure.reason.empty()) return failure.message;
    return Compose("%1 (%2)", {failure.message, failure.reason});
}

std::string InMessageBox(const ExplainedFailure& failure) {
    // Message and reason are translated separately, so each matches its own catalog key.
    if (failure.reason.empty()) return TrText(failure.message);
    return TrText(failure.message) + "\r\n" + TrText(failure.reason);
}

}  // namespace quorvel
