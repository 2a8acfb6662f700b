// The texts the operator sees, shared by the window and the command line.
#pragma once

namespace quorvel {

inline constexpr const char* CantLoadDriverText = "Can't load FTDI driver.";
inline constexpr const char* SelectDeviceText = "Select device.";
inline constexpr const char* CantOpenAdapterText = "Can't open the adapter.";
inline constexpr const char* CantStartTransferText = "Can't start the transfer.";
inline constexpr const char* NoAnswerText = "There is no answer from the adapter.";
inline constexpr const char* UploadFinishedText = "Upload finished successful.";
inline constexpr const char* AdapterRestartedText =
    "The adapter was unplugged during the upload and has restarted: the upload was stopped. "
    "Upload again.";
inline constexpr const char* AdapterGoneText =
    "The adapter went away during the upload: the upload was stopped. Plug it in again and upload "
    "again.";
inline constexpr const char* ServerGoneText =
    "The network serial server went away during the upload: the upload was stopped. Check the "
    "server and upload again.";

}  // namespace quorvel
