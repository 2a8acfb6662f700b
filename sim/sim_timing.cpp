/*
 * Computes wire time, latency-timer hand-over times and the timing model chosen by the
 * configuration.
 */
#include "sim_timing.h"

#include <algorithm>

namespace quorvel::sim {

Micros WireTime(std::size_t bytes, std::uint32_t baud) {
    if (baud == 0) return 0;
    const std::int64_t bits = static_cast<std::int64_t>(bytes) * BitsPerByte * 1'000'000;
    // Rounds up: one byte at 500000 baud takes 20 µs, and 69 bytes at 115200 baud take 5990 µs.
    return (bits + baud - 1) / baud;
}

Micros LatencyDelivery(Micros arrival, Micros lastTransfer, Micros latency) {
    if (latency <= 0) return arrival;
    const Micros since = std::max<Micros>(arrival - lastTransfer, 0);
    // At least one period is used. With lastTransfer 0 and latency 16000, an arrival at 20000
    // gives 32000 and an arrival at 0 gives 16000.
    const Micros periods = std::max<Micros>((since + latency - 1) / latency, 1);
    return lastTransfer + periods * latency;
}

TimingModel TimingModel::From(const SimConfig& config) {
    TimingModel model;
    if (config.timing == TimingMode::Realistic) {
        model.realistic = true;
        model.latency = static_cast<Micros>(config.latencyMs) * 1000;
        model.programming = static_cast<Micros>(config.programmingMs) * 1000;
        model.overrun = config.overrun;
    }
    return model;
}

}  // namespace quorvel::sim
