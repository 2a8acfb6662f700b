// Shared set-up of the adapter tests: the simulated adapter loaded through the real LoadD2xx.
#pragma once

#include <string>

#include "adapter/d2xx_api.h"
#include "adapter/device_list.h"
#include "sim_session.h"

namespace quorvel::adaptertest {

// Loads the simulated driver (the session must exist first; by default the library with every
// entry point) and lists its adapters; returns the count EnumerateAdapters gave.
inline std::uint32_t LoadAndEnumerate(const char* library = QUORVEL_SIM_LIBRARY) {
    std::string error;
    if (!LoadD2xx(library, &error)) return 0;
    return EnumerateAdapters();
}

}  // namespace quorvel::adaptertest
