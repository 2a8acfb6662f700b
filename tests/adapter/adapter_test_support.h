// Shared set-up of the adapter tests: the simulated adapter loaded through the real LoadD2xx.
#pragma once

#include <string>

#include "adapter/d2xx_api.h"
#include "adapter/device_list.h"
#include "sim_session.h"

namespace quorvel::adaptertest {

// Loads the simulated driver (the session must exist first) and lists its adapters; returns the
// count EnumerateAdapters gave.
inline std::uint32_t LoadAndEnumerate() {
    std::string error;
    if (!LoadD2xx(QUORVEL_SIM_LIBRARY, &error)) return 0;
    return EnumerateAdapters();
}

}  // namespace quorvel::adaptertest
