// Why the driver could not be loaded or the adapter opened, and what to do about it: the words
// after "Can't load FTDI driver." and "Can't open the adapter.", the same in the command line
// and in both windows.
#pragma once

#include <cstdint>
#include <string>

#include "adapter/backend_choice.h"

namespace quorvel {

// A message with the reason and remedy that follow it.
struct ExplainedFailure {
    std::string message;
    std::string reason;  // empty when the layer below gave none
};

// Loading the way to the adapters failed: with FTDI's library "Can't load FTDI driver." and
// the system's words, where the program looked and what to install; otherwise (the serial ports
// could not be listed, contradicting options) the reason alone as the message.
ExplainedFailure DriverLoadFailure(const BackendChoice& choice, const BackendLoad& load);

// The last OpenAdapter failed: "Can't open the adapter." and what the serial port refused with
// (permission, with the group to join; busy; not a serial port), when the serial ports are used.
ExplainedFailure OpenFailure();

// The link to the adapter went away during the transfer (TransferState.LinkLost): "The network
// serial server went away ..." when adapter `index` is a network port, otherwise "The adapter
// went away ...", with what the port last failed with, or the driver's status `status` (as in
// TransferState.LinkLostStatus).
ExplainedFailure LinkLostFailure(std::int32_t index, std::uint32_t status);

// As the command line prints it: "MESSAGE (REASON)", or the message alone; in English, as
// scripts read it (TrText shows it in the chosen language).
std::string OnOneLine(const ExplainedFailure& failure);

// As a message box shows it, in the chosen language: the message, then the reason on a line of
// its own (lines joined by CR LF, as the About text's), or the message alone.
std::string InMessageBox(const ExplainedFailure& failure);

}  // namespace quorvel
