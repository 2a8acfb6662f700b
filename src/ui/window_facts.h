// What both windows (the Qt one and the Windows one) share: the title and texts, the layout in
// pixels at 96 pixels per inch, the file dialog's choices, and the options the program takes.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "adapter/backend_choice.h"
#include "i18n/translate.h"
#include "ui/failure_reasons.h"
#include "ui/messages.h"

namespace quorvel {

// The window's title and the caption of every message box.
inline constexpr const char* ProgramTitle = "Quorvel Loader v1.3b https://quorvel.example";

// The About text: twelve lines joined by CR LF, no line end after the last. Built once when the
// program starts, before the window exists.
extern const std::string AboutText;

// The About text in the chosen language, line by line (blank lines stay blank).
std::string AboutTextShown();

// A failure as a message box shows it, its message in the chosen language (the reason is the
// system's or the layer below's words, as they came).
std::string FailureShown(const ExplainedFailure& failure);

// The adapter list's text while it has no entries.
inline constexpr const char* NoAdapterText = QUORVEL_N("Connect adapter first");

// The captions of the controls.
inline constexpr const char* UploadCaption = QUORVEL_N("Upload");
inline constexpr const char* AboutCaption = QUORVEL_N("About-Help");
inline constexpr const char* InvertCaption = QUORVEL_N("Invert DTR RTS");
inline constexpr const char* RestoreBootCaption = QUORVEL_N("Restore boot");
// Shown only when the maker's feed configuration exists; its mnemonic is C.
inline constexpr const char* CheckFirmwareCaption = QUORVEL_N("Check for firmware…");
// The adapter list's label, which names the list for screen readers; its mnemonic letter (D)
// moves to the list, About-Help has A.
inline constexpr const char* AdapterLabelCaption = QUORVEL_N("A&dapter:");
// The progress bar's name for screen readers.
inline constexpr const char* ProgressName = QUORVEL_N("Upload progress");
// The status line's name for screen readers, and what it says: idle, each step of an upload,
// then the upload's result (the message box's first line).
inline constexpr const char* StatusName = QUORVEL_N("Status");
inline constexpr const char* StatusIdleText = QUORVEL_N("Ready");
inline constexpr const char* StatusResettingText = QUORVEL_N("Resetting the adapter");
inline constexpr const char* StatusSendingText = QUORVEL_N("Sending the firmware");
// What the status line says, in turn, during an upload that finishes.
inline constexpr std::array<const char*, 4> StatusStepTexts{StatusIdleText, StatusResettingText,
                                                            StatusSendingText, UploadFinishedText};

// A place in the layout, in pixels at LayoutDotsPerInch.
struct LayoutRect {
    int left;
    int top;
    int width;
    int height;
};

inline constexpr LayoutRect LayoutWindowPlace{198, 126, 337, 116};  // left, top, client size
inline constexpr LayoutRect LayoutButton2{16, 16, 97, 25};
inline constexpr LayoutRect LayoutComboBox1{136, 16, 161, 21};
inline constexpr LayoutRect LayoutProgressBar1{24, 88, 297, 17};
inline constexpr LayoutRect LayoutButton1{232, 56, 73, 25};
inline constexpr LayoutRect LayoutCheckBox1{16, 56, 97, 17};
inline constexpr LayoutRect LayoutCheckBox2{120, 56, 97, 17};
// The adapter list's label, in the margin above the list, and the status line between the
// options and the progress bar.
inline constexpr LayoutRect LayoutAdapterLabel{136, 1, 161, 14};
inline constexpr LayoutRect LayoutStatusLabel{24, 73, 200, 14};
// With a maker's feed configuration only: "Check for firmware…" on a row of its own below the
// progress bar, the window taller by one row.
inline constexpr LayoutRect LayoutFeedButton{16, 116, 145, 25};
inline constexpr int LayoutFeedRowHeight = 33;
// The resolution the layout was made for.
inline constexpr int LayoutDotsPerInch = 96;
// The layout's own font: "MS Sans Serif", 8 points (11 pixels at 96 pixels per inch).
inline constexpr const char* LayoutFontFamily = "MS Sans Serif";
inline constexpr double LayoutFontPoints = 8.0;
// Where the layout's font is missing or wider, the stand-in shrinks no further than this until
// every caption fits.
inline constexpr double SmallestFontPoints = 5.0;
// Entries the adapter list shows when dropped down.
inline constexpr int AdapterListVisibleEntries = 8;
// The progress bar's range until the first transfer starts.
inline constexpr int ProgressBarStartMaximum = 100;
// While no upload runs the windows list the adapters again this often (on Windows besides the
// system's device notices): the simulated adapters and the serial ports make no device notices,
// listing sees every way in.
inline constexpr std::chrono::milliseconds AdapterRelistInterval{1000};
// Timer1's interval at start; each step sets the next.
inline constexpr std::chrono::milliseconds Timer1StartInterval{1000};

// One choice of the file dialog: its name and the pattern of the files it shows.
struct FileFilter {
    const char* name;
    const char* pattern;
};
// The file dialog's choices, "Hex files|*.hex|All files|*.*", the first preselected.
inline constexpr std::array<FileFilter, 2> HexFileFilters{{
    {QUORVEL_N("Hex files"), "*.hex"},
    {QUORVEL_N("All files"), "*.*"},
}};

// The options both windows take.
inline constexpr const char* SimulateOption = "--simulate";
inline constexpr const char* DriverOption = "--driver";
inline constexpr const char* PortOption = "--port";
inline constexpr const char* BackendOption = "--backend";
// Draws the window into a PNG file and ends (the Qt window).
inline constexpr const char* RenderOption = "--render";

// What the arguments ask for.
struct WindowOptions {
    // The way to the adapters: a driver library (empty path: the platform's driver by its bare
    // name), the simulated adapter or the serial ports (one port by path).
    BackendChoice backend;
    // --render PATH: draw the window into a PNG file and end, without the event loop.
    std::string renderPath;
};

// Reads `arguments` (UTF-8, program name first): --simulate loads the simulated adapter,
// --driver PATH a chosen library, --port PATH one serial port, --backend d2xx|serial|auto the way
// to the adapters, --render PATH draws the window into PATH. Anything else is ignored.
WindowOptions ParseWindowArguments(const std::vector<std::string>& arguments);

}  // namespace quorvel
