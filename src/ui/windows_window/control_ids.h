// The Windows window's names for the outside: its window class and the control identifiers,
// stable so that the tests can find each control (GetDlgItem) and drive it by messages.
#pragma once

namespace quorvel::win {

// The window class of the main window.
inline constexpr const wchar_t* MainWindowClass = L"TForm1";

// Control identifiers, in tab order.
inline constexpr int IdButton2 = 1001;    // Upload
inline constexpr int IdComboBox1 = 1002;  // the adapter list
inline constexpr int IdProgressBar1 = 1003;
inline constexpr int IdButton1 = 1004;    // About-Help
inline constexpr int IdCheckBox1 = 1005;  // Invert DTR RTS
inline constexpr int IdCheckBox2 = 1006;  // Restore boot
// Not tab stops: the adapter list's label, just before the list in Z-order so that it names the
// list and its mnemonic reaches it, and the status line, just before the progress bar, which it
// names with what the upload does now.
inline constexpr int IdLabel1 = 1007;
inline constexpr int IdStatusLabel1 = 1008;

// The program's icon in the resource.
inline constexpr int IdProgramIcon = 1;

}  // namespace quorvel::win
