// The texts the operator sees, shared by the window and the command line: the English keys of
// the catalog, shown through Tr (or TrText within a longer message).
#pragma once

#include "i18n/translate.h"

namespace quorvel {

inline constexpr const char* CantLoadDriverText = QUORVEL_N("Can't load FTDI driver.");
inline constexpr const char* SelectDeviceText = QUORVEL_N("Select device.");
inline constexpr const char* CantOpenAdapterText = QUORVEL_N("Can't open the adapter.");
inline constexpr const char* CantStartTransferText = QUORVEL_N("Can't start the transfer.");
inline constexpr const char* NoAnswerText = QUORVEL_N("There is no answer from the adapter.");
inline constexpr const char* UploadFinishedText = QUORVEL_N("Upload finished successful.");
inline constexpr const char* AdapterRestartedText = QUORVEL_N(
    "The adapter was unplugged during the upload and has restarted: the upload was stopped. "
    "Upload again.");
inline constexpr const char* AdapterGoneText = QUORVEL_N(
    "The adapter went away during the upload: the upload was stopped. Plug it in again and upload "
    "again.");
inline constexpr const char* ServerGoneText = QUORVEL_N(
    "The network serial server went away during the upload: the upload was stopped. Check the "
    "server and upload again.");

}  // namespace quorvel
