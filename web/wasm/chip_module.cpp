// The simulated adapter's chip for the web page's tests, behind a plain C interface: the USB-serial
// chip (port settings, modem lines, wire time, latency timer) and the microcontroller with its
// bootloader, flash, receive overrun and faults, exactly as the native simulated adapter models
// them. The caller passes the time of each call (microseconds on its own clock) instead of
// driver calls; the model runs only inside these calls.
#include <emscripten/emscripten.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "sim_config.h"
#include "sim_device.h"
#include "sim_event_log.h"
#include "sim_flash.h"
#include "sim_timing.h"

using namespace quorvel::sim;

namespace {

// Status codes of the calls, the driver's own where one fits.
constexpr int StatusOk = 0;
constexpr int StatusNotFound = 2;   // pulled out (unplug_at_open) or unplugged for good
constexpr int StatusNotOpened = 3;  // already open
constexpr int StatusIoError = 4;    // the adapter is gone (unplug_after_block)
constexpr int StatusNoChip = -1;    // no chip of that number

struct Chip {
    std::unique_ptr<Device> device;
    std::string log;       // lines not yet taken
    std::string takenLog;  // the text the last qc_take_log handed out
    std::uintptr_t nextHandle = 1;
};

std::map<int, std::unique_ptr<Chip>> Chips;
int NextChip = 1;
std::string LastError;

// The caller's time in whole microseconds. Rounded, not cut: a time the caller got from
// qc_next_event and turned into milliseconds and back must name that very microsecond again.
Micros At(double micros) {
    return static_cast<Micros>(std::llround(micros));
}

Chip* Find(int chip) {
    const auto found = Chips.find(chip);
    return found == Chips.end() ? nullptr : found->second.get();
}

// Finds the chip and brings it up to `now`, as every driver call does first.
Device* Advanced(int chip, double now) {
    Chip* found = Find(chip);
    if (found == nullptr) return nullptr;
    found->device->Advance(At(now));
    return found->device.get();
}

void Log(int chip, const LogLine& line) {
    if (Chip* found = Find(chip)) found->log += line.Text() + '\n';
}

bool Gone(const Device& device) {
    return device.Unplugged() || !device.IsOpen();
}

// The first configured key that only the driver library or its files can honour, or null: the
// chip refuses it rather than ignore a fault a test asked for.
const char* DriverOnlyKey(const SimConfig& config) {
    if (config.adapters.size() > 1) return "a second adapter";
    const AdapterConfig& adapter = config.adapters.front();
    if (!config.faults.empty()) return "fail";
    if (!config.logPath.empty()) return "log";
    if (!config.shareFolder.empty()) return "share_dir";
    if (adapter.flash == FlashStart::File) return "flash = file:";
    if (!adapter.flashOut.empty()) return "flash_out";
    if (!adapter.presentFile.empty()) return "present";
    if (!adapter.invalidHandleAtPoll.empty()) return "invalid_handle_at_poll";
    return nullptr;
}

}  // namespace

extern "C" {

// Makes a chip from `configText`, in the simulated adapter's configuration format: one `adapter`
// section, the timing keys and the chip's faults; keys only a driver library can honour (fail,
// log, share_dir, files) are refused. Returns the chip's number, or 0 with the reason in qc_error
// ("LINE: reason" for a bad line).
EMSCRIPTEN_KEEPALIVE int qc_create(const char* configText, double now) {
    SimConfig config;
    if (!ParseConfig(configText, config, LastError)) return 0;
    if (config.adapters.empty()) {
        LastError = "the configuration names no adapter";
        return 0;
    }
    const AdapterConfig& adapter = config.adapters.front();
    if (const char* key = DriverOnlyKey(config)) {
        LastError = std::string(key) + " belongs to the driver library, which this chip has not";
        return 0;
    }
    ChipFlash flash;
    InitialFlash(adapter.flash, {}, flash);
    const int number = NextChip++;
    auto chip = std::make_unique<Chip>();
    std::string* log = &chip->log;
    chip->device = std::make_unique<Device>(
        0, adapter, flash, TimingModel::From(config),
        [log](const LogLine& line) { *log += line.Text() + '\n'; }, At(now));
    Chips[number] = std::move(chip);
    LastError.clear();
    return number;
}

// Why the last qc_create failed.
EMSCRIPTEN_KEEPALIVE const char* qc_error() {
    return LastError.c_str();
}

// Forgets the chip.
EMSCRIPTEN_KEEPALIVE void qc_destroy(int chip) {
    Chips.erase(chip);
}

// The port is opened at `now`: the latency timer starts afresh. 0, or the driver's status.
EMSCRIPTEN_KEEPALIVE int qc_open(int chip, double now) {
    Device* device = Advanced(chip, now);
    if (device == nullptr) return StatusNoChip;
    LogLine line(At(now), "open");
    int status = StatusOk;
    if (device->Unplugged() || !device->OpenAttempt(At(now))) {
        status = StatusNotFound;
    } else if (device->IsOpen()) {
        status = StatusNotOpened;
    } else {
        device->Opened(Find(chip)->nextHandle++, At(now));
    }
    Log(chip, line.Add("status", status));
    return status;
}

// The port is closed at `now`: bytes waiting for the host are dropped.
EMSCRIPTEN_KEEPALIVE int qc_close(int chip, double now) {
    Device* device = Advanced(chip, now);
    if (device == nullptr) return StatusNoChip;
    if (!device->IsOpen()) return StatusIoError;
    device->Closed();
    Log(chip, LogLine(At(now), "close"));
    return StatusOk;
}

// The port's settings, in the driver's codes: stop bits 0 = one, parity 0 = none, flow 0 = none.
EMSCRIPTEN_KEEPALIVE int qc_set_port(int chip, std::uint32_t baud, int dataBits, int stopBits,
                                     int parity, int flow, double now) {
    Device* device = Advanced(chip, now);
    if (device == nullptr) return StatusNoChip;
    if (Gone(*device)) return StatusIoError;
    PortSettings& settings = device->Settings();
    settings.baud = baud;
    settings.wordLength = static_cast<std::uint8_t>(dataBits);
    settings.stopBits = static_cast<std::uint8_t>(stopBits);
    settings.parity = static_cast<std::uint8_t>(parity);
    settings.flow = static_cast<std::uint16_t>(flow);
    Log(chip, LogLine(At(now), "port")
                  .Add("baud", baud)
                  .Add("bits", dataBits)
                  .Add("stop", stopBits)
                  .Add("parity", parity)
                  .Add("flow", flow));
    return StatusOk;
}

// Both modem lines at once at `now` (a line not to change is passed as it is): the chip resets
// when both reach its reset level.
EMSCRIPTEN_KEEPALIVE int qc_set_lines(int chip, int dtr, int rts, double now) {
    Device* device = Advanced(chip, now);
    if (device == nullptr) return StatusNoChip;
    if (Gone(*device)) return StatusIoError;
    Log(chip, LogLine(At(now), "lines").Add("dtr", dtr != 0 ? 1 : 0).Add("rts", rts != 0 ? 1 : 0));
    device->SetLines(dtr != 0, rts != 0, At(now));
    return StatusOk;
}

// The host set the USB chip's latency timer to `ms` at `now` (honoured at realistic timing).
EMSCRIPTEN_KEEPALIVE int qc_set_latency_timer(int chip, int ms, double now) {
    Device* device = Advanced(chip, now);
    if (device == nullptr) return StatusNoChip;
    if (Gone(*device)) return StatusIoError;
    Log(chip, LogLine(At(now), "latency").Add("ms", ms));
    device->SetLatencyTimer(static_cast<std::uint8_t>(ms));
    return StatusOk;
}

// Bytes from the host, written at `now`; returns how many the port took (0 while flow control
// holds them back), or a negative status.
EMSCRIPTEN_KEEPALIVE int qc_write(int chip, const std::uint8_t* bytes, std::size_t size,
                                  double now) {
    Device* device = Advanced(chip, now);
    if (device == nullptr) return StatusNoChip;
    if (Gone(*device)) return -StatusIoError;
    LogLine line(At(now), "write");
    line.Add("length", static_cast<std::int64_t>(size)).AddHex("data", bytes, size);
    if (!device->LinkMatches()) line.Add("garbled", 1);
    Log(chip, line);
    return static_cast<int>(device->Write(bytes, size, At(now)));
}

// Takes up to `size` bytes that reached the host by `now` into `bytes`; returns how many, or a
// negative status once the adapter is gone. Like a queue poll, it lets the held second half of a
// split probe reply follow.
EMSCRIPTEN_KEEPALIVE int qc_read(int chip, std::uint8_t* bytes, std::size_t size, double now) {
    Device* device = Advanced(chip, now);
    if (device == nullptr) return StatusNoChip;
    if (Gone(*device)) return -StatusIoError;
    device->PollSeen(At(now));
    const std::size_t count = device->Read(bytes, size);
    if (count > 0)
        Log(chip, LogLine(At(now), "read")
                      .Add("read", static_cast<std::int64_t>(count))
                      .AddHex("data", bytes, count));
    return static_cast<int>(count);
}

// When the chip next has something to do (in microseconds), or -1 when nothing is pending: read
// again then to see its bytes as soon as they reach the host.
EMSCRIPTEN_KEEPALIVE double qc_next_event(int chip) {
    Chip* found = Find(chip);
    if (found == nullptr) return -1;
    const Micros next = found->device->NextEvent();
    return next == Never ? -1 : static_cast<double>(next);
}

// 1 once the adapter is gone for good (unplug_after_block).
EMSCRIPTEN_KEEPALIVE int qc_unplugged(int chip) {
    Chip* found = Find(chip);
    return found != nullptr && found->device->Unplugged() ? 1 : 0;
}

// What the microcontroller runs: 0 the application, 1 the bootloader waiting for the probe, 2 the
// bootloader receiving blocks.
EMSCRIPTEN_KEEPALIVE int qc_state(int chip) {
    Chip* found = Find(chip);
    if (found == nullptr) return StatusNoChip;
    switch (found->device->Chip().CurrentState()) {
        case Mcu::State::Application:
            return 0;
        case Mcu::State::WaitingForProbe:
            return 1;
        case Mcu::State::ReceivingBlocks:
            return 2;
    }
    return StatusNoChip;
}

// The chip's ChipFlashSize flash bytes.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* qc_flash(int chip) {
    Chip* found = Find(chip);
    return found == nullptr ? nullptr : found->device->Chip().Flash().data();
}
EMSCRIPTEN_KEEPALIVE std::size_t qc_flash_size() {
    return ChipFlashSize;
}

// The event-log lines since the last call, "TIME NAME key=value ..." each ending in a line end:
// the calls above and the chip's own events, in the native simulated adapter's words.
EMSCRIPTEN_KEEPALIVE const char* qc_take_log(int chip) {
    Chip* found = Find(chip);
    if (found == nullptr) return "";
    found->takenLog = std::move(found->log);
    found->log.clear();
    return found->takenLog.c_str();
}

}  // extern "C"
