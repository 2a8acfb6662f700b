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

// The program's icon in the resource.
inline constexpr int IdProgramIcon = 1;

}  // namespace quorvel::win
