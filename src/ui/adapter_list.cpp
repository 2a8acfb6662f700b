/*
 * Lists the adapters the driver reports and rebuilds the shown list after each listing, keeping
 * the operator's selection on the same adapter by serial number, or by port when it has none,
 * wherever that adapter now sits. ChooseAdapterToOpen lists afresh and opens the selected
 * adapter's new index. AdapterListFollower holds one pending flag so that a notice arriving during
 * an upload triggers one re-listing when the upload ends.
 */
#include "ui/adapter_list.h"

#include <cstdint>

#include "adapter/device_list.h"
#include "adapter/serial_d2xx.h"

namespace quorvel {

namespace {

// True when `a` and `b` are known to be the same adapter: the same serial number, or without
// one the same port. Without either an adapter cannot be told apart from another.
bool SameAdapter(const ListedAdapter& a, const ListedAdapter& b) {
    // With a serial on `a`, only an equal serial matches, so a listed entry without a serial never
    // matches it.
    if (!a.serial.empty()) return a.serial == b.serial;
    if (!a.port.empty()) return a.port == b.port;
    return false;
}

}  // namespace

AdapterListView FirstAdapterList(const std::vector<ListedAdapter>& listed) {
    return {listed, listed.empty() ? -1 : 0};
}

AdapterListView FollowAdapters(const AdapterListView& shown,
                               const std::vector<ListedAdapter>& listed) {
    // An identical listing returns the shown view as it stands, keeping the operator's current
    // selection, even -1.
    if (listed == shown.entries) return shown;
    if (shown.entries.empty()) return FirstAdapterList(listed);

    AdapterListView next{listed, -1};
    const int count = static_cast<int>(shown.entries.size());
    // A selection outside the shown entries cannot be followed, so the new list has nothing
    // selected.
    if (shown.selected < 0 || shown.selected >= count) return next;
    const ListedAdapter& chosen = shown.entries[static_cast<std::size_t>(shown.selected)];
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (SameAdapter(chosen, listed[i])) {
            next.selected = static_cast<int>(i);
            break;
        }
    }
    return next;
}

std::vector<ListedAdapter> ListAdapters() {
    const std::uint32_t count = EnumerateAdapters();
    std::vector<ListedAdapter> listed;
    listed.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto index = static_cast<std::int32_t>(i);
        // The port is filled only with the serial-port backend; otherwise it stays empty and only
        // a serial number can identify the adapter.
        listed.push_back({AdapterSerialNumber(index), AdapterDescription(index),
                          SerialD2xxInstalled() ? SerialPortPath(index) : std::string()});
    }
    return listed;
}

AdapterToOpen ChooseAdapterToOpen(const AdapterListView& shown) {
    AdapterToOpen chosen{FollowAdapters(shown, ListAdapters()), -1};
    // For example, serial B selected at 1 in the shown list, while a fresh listing with A removed
    // puts B at 0: the index to open is 0.
    chosen.index = chosen.view.selected;
    return chosen;
}

bool AdapterListFollower::Notice(bool uploadRunning) {
    if (uploadRunning) {
        pending_ = true;
        return false;
    }
    pending_ = false;
    return true;
}

// Clearing the flag makes a second call return false until another notice comes during an upload.
bool AdapterListFollower::UploadEnded() {
    const bool due = pending_;
    pending_ = false;
    return due;
}

}  // namespace quorvel
