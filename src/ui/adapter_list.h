// The adapter list of both windows following the adapters as they come and go: window-free, so
// the Qt window and the Windows window keep the same rules. The window lists the adapters when
// the follower says so (a device notice, or its idle re-listing tick) and shows what it returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

// One adapter as the driver lists it.
struct ListedAdapter {
    std::string serial;
    std::string description;
    std::string port;  // the serial port's path through the serial ports, "" through the library
    bool operator==(const ListedAdapter&) const = default;
};

// What the adapter list shows: its entries in the driver's order and the selected one.
struct AdapterListView {
    std::vector<ListedAdapter> entries;
    int selected = -1;  // -1: no entry selected
    bool operator==(const AdapterListView&) const = default;
};

// The list as filled at start: every listed adapter, the first selected.
AdapterListView FirstAdapterList(const std::vector<ListedAdapter>& listed);

// The list after a fresh listing, from what it shows now (with the operator's selection):
// the selected adapter stays selected, found by its serial number (by its port when it has
// none) wherever it is listed now; when it left, nothing is selected; when the list was empty,
// the first adapter is selected, as at start.
AdapterListView FollowAdapters(const AdapterListView& shown,
                               const std::vector<ListedAdapter>& listed);

// The adapters the driver lists now, in its order. Rebuilds the driver's device list, so never
// while an upload runs.
std::vector<ListedAdapter> ListAdapters();

// The adapter an Upload opens, and the list to show from now on.
struct AdapterToOpen {
    AdapterListView view;     // the list as the driver has it now, the selection followed there
    std::int32_t index = -1;  // the driver's index to open now; -1 when the selected one left
};

// Just before an Upload opens the adapter: the shown list may be a re-listing tick old, and the
// driver's indexes shift as adapters come and go, so the adapters are listed again and the
// selection is followed there by its serial number (FollowAdapters); the index to open is the
// selected adapter's place in that fresh listing, never its place in the list shown. Never while
// an upload runs.
AdapterToOpen ChooseAdapterToOpen(const AdapterListView& shown);

// When the window lists the adapters again: at every notice while no upload runs; a notice
// during an upload waits for its end.
class AdapterListFollower {
  public:
    // Adapters may have come or gone (a device notice, or the idle re-listing tick). True when
    // the window should list them now; false while an upload runs, which keeps the notice.
    bool Notice(bool uploadRunning);
    // The upload ended: true when a notice came meanwhile and the window should list now.
    bool UploadEnded();

  private:
    bool pending_ = false;
};

}  // namespace quorvel
