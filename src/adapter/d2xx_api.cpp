#include "adapter/d2xx_api.h"

#include <type_traits>

namespace quorvel {

D2xxApiTable D2xxApi;

namespace {

// Every entry of a table, with the name the driver exports it under, in lookup order.
template <class Table, class Visit>
void ForEachEntry(Table& table, Visit&& visit) {
    visit("FT_CreateDeviceInfoList", table.CreateDeviceInfoList);
    visit("FT_GetDeviceInfoList", table.GetDeviceInfoList);
    visit("FT_Open", table.Open);
    visit("FT_Close", table.Close);
    visit("FT_Read", table.Read);
    visit("FT_Write", table.Write);
    visit("FT_SetBaudRate", table.SetBaudRate);
    visit("FT_SetDataCharacteristics", table.SetDataCharacteristics);
    visit("FT_SetTimeouts", table.SetTimeouts);
    visit("FT_SetFlowControl", table.SetFlowControl);
    visit("FT_GetQueueStatus", table.GetQueueStatus);
    visit("FT_Purge", table.Purge);
    visit("FT_SetDtr", table.SetDtr);
    visit("FT_ClrDtr", table.ClrDtr);
    visit("FT_SetRts", table.SetRts);
    visit("FT_ClrRts", table.ClrRts);
}

// The name of the first empty entry, or nullptr when every entry is filled.
const char* FirstMissingEntry(const D2xxApiTable& table) {
    const char* missing = nullptr;
    ForEachEntry(table, [&](const char* name, auto entry) {
        if (missing == nullptr && entry == nullptr) missing = name;
    });
    return missing;
}

}  // namespace

bool LoadD2xx(const std::string& path, std::string* error) {
    if (D2xxApi.library.IsLoaded() && FirstMissingEntry(D2xxApi) == nullptr) return true;

    const std::string name = path.empty() ? platform::DriverLibraryFileName() : path;
    D2xxApiTable table;
    if (!table.library.Load(name, error)) return false;

    ForEachEntry(table, [&](const char* entryName, auto& entry) {
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(
            table.library.Symbol(entryName));
    });
    if (const char* missing = FirstMissingEntry(table)) {
        // A driver without one of the entry points we call is as good as no driver: nothing may
        // ever be called through an empty entry.
        if (error) *error = name + " has no entry point " + missing;
        return false;
    }
    // Optional entry points: older drivers may lack them, and the link works without them.
    table.SetLatencyTimer =
        reinterpret_cast<FtSetLatencyTimerFn>(table.library.Symbol("FT_SetLatencyTimer"));
    table.OpenEx = reinterpret_cast<FtOpenExFn>(table.library.Symbol("FT_OpenEx"));
    D2xxApi = table;
    return true;
}

bool InstallD2xx(const D2xxApiTable& entries) {
    if (FirstMissingEntry(entries) != nullptr) return false;
    D2xxApi = entries;
    return true;
}

}  // namespace quorvel
