// Pauses shorter than a millisecond, which the standard library's sleep cannot promise everywhere
// (on Windows it sleeps whole timer periods, up to 15.6 ms).
#pragma once

#include <chrono>

namespace quorvel::platform {

// Blocks the calling thread for about `interval` (never less), at the finest resolution the
// system's timers give.
void PauseBriefly(std::chrono::microseconds interval);

}  // namespace quorvel::platform
