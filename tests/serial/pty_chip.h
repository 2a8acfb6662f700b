// A simulated adapter on a real terminal device: a pseudo-terminal whose slave end is the
// adapter's serial port and whose master end plays the adapter's chip (the simulator's model).
// The line changes and the reports of writes come from the preloaded interposer
// (pty_interposer.cpp) through a FIFO; the chip takes them and the bytes in the order they
// happened.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_config.h"
#include "sim_flash.h"
#include "sim_timing.h"

namespace quorvel::test {

// One line of the chip's log: "TIME NAME key=value ...", parsed.
struct ChipEvent {
    long long us = 0;
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string Field(const std::string& key) const;
};

class PtyChip {
  public:
    // A chip configured as the simulator's adapter settings say (inverted, flash, silent,
    // unplug_after_block, ...); the port's end is closed (hung up) once the chip is unplugged.
    // `timing` is the simulator's timing model (instant by default; the benchmark's is realistic).
    explicit PtyChip(const sim::AdapterConfig& config, const sim::TimingModel& timing = {});
    ~PtyChip();
    PtyChip(const PtyChip&) = delete;
    PtyChip& operator=(const PtyChip&) = delete;

    // The serial port to name with --port.
    const std::string& PortPath() const { return portPath_; }
    // A link to the port: gone while the adapter is unplugged, and leading to the new port when
    // it is plugged back (PlugBackAfter).
    const std::string& LinkPath() const { return linkPath_; }
    // Once unplugged, the adapter comes back `delay` after the loader closed the hung-up port
    // (so that the loader has found it gone, as a real pull lasts longer than a poll): a new
    // pseudo-terminal behind LinkPath() (the old one stays hung up, as a re-plugged USB adapter's
    // old port does) and a restarted chip with the flash as it was, which stays plugged in. Call
    // before the upload.
    void PlugBackAfter(std::chrono::milliseconds delay) { plugBackAfterMs_ = delay.count(); }
    // The environment quorvel-loader needs: the interposer preloaded and its FIFO.
    std::string Environment() const;
    // The FIFO the interposer reports line changes to (QUORVEL_PTY_EVENTS).
    const std::string& EventsPath() const { return fifoPath_; }
    // The chip's log so far: its own events, every line change with its cause, and "listed" for
    // each listing of a fake sysfs tree's ports.
    std::vector<ChipEvent> Log() const;
    // The chip's flash now.
    sim::ChipFlash Flash() const;
    // While held the chip reads and does nothing, as a chip whose thread the system did not run
    // for a while; released, it takes what came meanwhile in the order it happened.
    void Hold(bool held) { held_ = held; }
    // The port's terminal settings now (at the start: a USB serial port's defaults, hang-up on).
    termios PortSettings() const;

  private:
    // Opens a new pseudo-terminal for the port (master_, slave_, portPath_, the link to it).
    void OpenPort();
    void Run();

    std::string folder_;
    std::string fifoPath_;
    std::string portPath_;
    std::string linkPath_;
    std::atomic<long long> plugBackAfterMs_{-1};
    int master_ = -1;
    long long start_ = 0;  // the model's time zero, CLOCK_MONOTONIC in microseconds
    int slave_ = -1;
    int fifo_ = -1;
    sim::AdapterConfig config_;
    sim::TimingModel timing_;
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    sim::ChipFlash flash_{};
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{false};
    std::thread thread_;
};

}  // namespace quorvel::test
