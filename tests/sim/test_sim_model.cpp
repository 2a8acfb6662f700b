// The simulated adapter's model on its own: timing arithmetic, start-up rules, packet checks,
// the bootloader and application, and the configuration parser. A fault here would hide a fault
// in the program, so these pin down the behaviour the other tests rely on.
#include <gtest/gtest.h>

#include <numeric>

#include "sim_config.h"
#include "sim_device.h"
#include "sim_flash.h"
#include "sim_mcu.h"
#include "sim_timing.h"

namespace quorvel::sim {
namespace {

TEST(SimTiming, WireTimeIsTenBitsPerByteRoundedUp) {
    EXPECT_EQ(WireTime(69, 500000), 1380);  // a full block packet
    EXPECT_EQ(WireTime(1, 500000), 20);
    EXPECT_EQ(WireTime(2, 500000), 40);  // the probe reply
    EXPECT_EQ(WireTime(1, 9600), 1042);  // 1041.7 us
    EXPECT_EQ(WireTime(0, 500000), 0);
    EXPECT_EQ(WireTime(5, 0), 0);
}

TEST(SimTiming, LatencyTimerHandsBytesOverAtItsNextExpiry) {
    struct Case {
        Micros arrival, last, latency, expected;
    };
    const Case cases[] = {
        {100, 0, 16000, 16000},        // first expiry after the last transfer
        {16000, 0, 16000, 16000},      // arriving exactly at an expiry
        {16001, 0, 16000, 32000},      // just missed one
        {50000, 10000, 16000, 58000},  // counted from the last transfer, not from 0
        {10000, 10000, 16000, 26000},  // at the very moment of a transfer: the next one
        {1234, 0, 0, 1234},            // instant mode
    };
    for (const Case& c : cases)
        EXPECT_EQ(LatencyDelivery(c.arrival, c.last, c.latency), c.expected)
            << c.arrival << " " << c.last;
}

TEST(SimTiming, InstantModeHasNoDelays) {
    const TimingModel instant = TimingModel::From(SimConfig{});
    EXPECT_EQ(instant.ByteTime(500000), 0);
    EXPECT_EQ(instant.latency, 0);
    EXPECT_EQ(instant.programming, 0);
    SimConfig realistic;
    realistic.timing = TimingMode::Realistic;
    const TimingModel model = TimingModel::From(realistic);
    EXPECT_EQ(model.ByteTime(500000), 20);
    EXPECT_EQ(model.latency, 16000);
    EXPECT_EQ(model.programming, 4000);
}

ChipFlash Flash(FlashStart start) {
    ChipFlash flash;
    EXPECT_TRUE(InitialFlash(start, {}, flash));
    return flash;
}

TEST(SimFlash, StartUpFollowsTheFirstRealInstruction) {
    struct Case {
        const char* name;
        FlashStart start;
        std::function<void(ChipFlash&)> change;
        StartTarget expected;
    };
    const Case cases[] = {
        {"jump at 0", FlashStart::OldFirmware, nullptr, StartTarget::Bootloader},
        {"blank chip", FlashStart::Blank, nullptr, StartTarget::Bootloader},
        {"code at 0", FlashStart::Application, nullptr, StartTarget::Application},
        {"erased words then code", FlashStart::Blank, [](ChipFlash& f) { f[0x100] = 0x12; },
         StartTarget::Application},
        {"erased words then the jump", FlashStart::Blank,
         [](ChipFlash& f) {
             std::copy(JumpToBootloader.begin(), JumpToBootloader.end(), f.begin() + 0x200);
         },
         StartTarget::Bootloader},
        {"one byte of the word programmed", FlashStart::Blank, [](ChipFlash& f) { f[1] = 0x00; },
         StartTarget::Application},
        {"code just below the bootloader", FlashStart::Blank,
         [](ChipFlash& f) { f[0x7F3E] = 0x00; }, StartTarget::Application},
    };
    for (const Case& c : cases) {
        ChipFlash flash = Flash(c.start);
        if (c.change) c.change(flash);
        EXPECT_EQ(StartFrom(flash, 0), c.expected) << c.name;
    }
}

TEST(SimFlash, InitialContents) {
    const ChipFlash old = Flash(FlashStart::OldFirmware);
    EXPECT_TRUE(std::equal(JumpToBootloader.begin(), JumpToBootloader.end(), old.begin()));
    EXPECT_TRUE(std::equal(OldFirstInstruction.begin(), OldFirstInstruction.end(),
                           old.begin() + ApplicationSlot));
    EXPECT_EQ(StartFrom(old, ApplicationSlot), StartTarget::Application);
    const ChipFlash blank = Flash(FlashStart::Blank);
    EXPECT_TRUE(std::all_of(blank.begin(), blank.begin() + BootloaderAddress,
                            [](auto b) { return b == 0xFF; }));
    // Every variant carries the same bootloader, without erased words.
    EXPECT_TRUE(
        std::equal(old.begin() + BootloaderAddress, old.end(), blank.begin() + BootloaderAddress));
    for (std::size_t a = BootloaderAddress; a < ChipFlashSize; a += 2)
        EXPECT_FALSE(old[a] == 0xFF && old[a + 1] == 0xFF) << a;
    ChipFlash fromFile;
    EXPECT_FALSE(InitialFlash(FlashStart::File, std::string(100, '\0'), fromFile));
    EXPECT_TRUE(InitialFlash(FlashStart::File, std::string(ChipFlashSize, '\0'), fromFile));
    EXPECT_EQ(fromFile[0], 0);
    EXPECT_EQ(fromFile[BootloaderAddress], old[BootloaderAddress]);
}

TEST(SimFlash, ProgrammingReplacesWholeRowsAndNeverTheBootloader) {
    ChipFlash flash = Flash(FlashStart::OldFirmware);
    const ChipFlash before = flash;
    std::array<std::uint8_t, RowSize> row;
    row.fill(0x5A);
    EXPECT_TRUE(ProgramRow(flash, 0x7F00, row.data()));
    EXPECT_TRUE(std::all_of(flash.begin() + 0x7F00, flash.begin() + 0x7F40,
                            [](auto b) { return b == 0x5A; }));
    EXPECT_FALSE(ProgramRow(flash, BootloaderAddress, row.data()));
    EXPECT_FALSE(ProgramRow(flash, 0x7FC0, row.data()));
    EXPECT_FALSE(ProgramRow(flash, 0x0020, row.data()));  // not a row start
    EXPECT_TRUE(std::equal(flash.begin() + BootloaderAddress, flash.end(),
                           before.begin() + BootloaderAddress));
    EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + 0x7F00, before.begin()));
}

// A block packet as the bootloader expects it: lead, address, length 64, data, checksum.
std::vector<std::uint8_t> Packet(std::size_t address, std::uint8_t fill = 0x11) {
    std::vector<std::uint8_t> packet(PacketHeader + PacketDataLength, fill);
    packet[0] = PacketLead;
    packet[1] = static_cast<std::uint8_t>(address >> 8);
    packet[2] = static_cast<std::uint8_t>(address);
    packet[3] = PacketDataLength;
    const unsigned sum = std::accumulate(packet.begin(), packet.end(), 0u);
    packet.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    return packet;
}

TEST(SimPacket, ChecksEveryField) {
    // The protocol's own example: block 0x0040 holding 0x00..0x3F has checksum 0xA0.
    std::vector<std::uint8_t> example = {0x00, 0x00, 0x40, 0x40};
    for (int i = 0; i < 64; ++i) example.push_back(static_cast<std::uint8_t>(i));
    example.push_back(0xA0);
    EXPECT_EQ(CheckPacket(example), PacketFault::None);

    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        PacketFault expected;
    };
    const auto resum = [](std::vector<std::uint8_t>& p) {
        p.back() = 0;
        const unsigned sum = std::accumulate(p.begin(), p.end(), 0u);
        p.back() = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    };
    const Case cases[] = {
        {"good", [](auto&) {}, PacketFault::None},
        {"checksum off by one", [](auto& p) { ++p.back(); }, PacketFault::Checksum},
        {"data byte changed", [](auto& p) { p[10] ^= 1; }, PacketFault::Checksum},
        {"lead byte",
         [&](auto& p) {
             p[0] = 0x01;
             resum(p);
         },
         PacketFault::Lead},
        {"bootloader address",
         [&](auto& p) {
             p[1] = 0x7F;
             p[2] = 0x40;
             resum(p);
         },
         PacketFault::Address},
        {"misaligned address",
         [&](auto& p) {
             p[2] = 0x10;
             resum(p);
         },
         PacketFault::Address},
        {"length",
         [&](auto& p) {
             p[3] = 63;
             resum(p);
         },
         PacketFault::Length},
    };
    for (const Case& c : cases) {
        auto packet = Packet(0x0080);
        c.change(packet);
        EXPECT_EQ(CheckPacket(packet), c.expected) << c.name;
    }
}

// A chip with its events collected.
struct Chip {
    explicit Chip(AdapterConfig config = {}, FlashStart start = FlashStart::OldFirmware,
                  Micros programming = 0)
        : mcu(0, config, Flash(start), programming,
              [this](const LogLine& line) { events.push_back(line.Text()); }) {}
    std::vector<std::uint8_t> Feed(const std::vector<std::uint8_t>& bytes, Micros at) {
        for (std::uint8_t b : bytes) mcu.Receive(b, at);
        std::vector<std::uint8_t> out;
        for (const ChipByte& b : mcu.TakeOutput()) out.push_back(b.value);
        return out;
    }
    std::vector<std::string> events;
    Mcu mcu;
};

using Bytes = std::vector<std::uint8_t>;
const Bytes CK = {ReplyC, ReplyK};

TEST(SimChip, ResetIntoTheBootloaderWhichAnswersProbeAndBlocks) {
    Chip chip;
    chip.mcu.PowerOn(0);
    EXPECT_EQ(chip.mcu.CurrentState(), Mcu::State::Application);
    EXPECT_TRUE(chip.Feed({ProbeByte}, 10).empty());  // the application never answers the probe

    chip.mcu.Reset(100);
    EXPECT_EQ(chip.mcu.CurrentState(), Mcu::State::WaitingForProbe);
    EXPECT_TRUE(chip.Feed({0x00, 0x55}, 110).empty());  // noise before the probe is ignored
    EXPECT_EQ(chip.Feed({ProbeByte}, 120), CK);
    EXPECT_EQ(chip.Feed(Packet(0x0040, 0x22), 130), Bytes{ReplyK});
    EXPECT_EQ(chip.mcu.Flash()[0x0040], 0x22);
    EXPECT_EQ(chip.mcu.Flash()[0x007F], 0x22);
    EXPECT_EQ(chip.Feed(Packet(0x7F40), 140), Bytes{ReplyRefused});
    auto bad = Packet(0x0080);
    bad.back() ^= 0xFF;
    const ChipFlash before = chip.mcu.Flash();
    EXPECT_EQ(chip.Feed(bad, 150), Bytes{ReplyRefused});
    EXPECT_EQ(chip.mcu.Flash(), before);  // nothing programmed
    // A probe between packets is answered again; framing is unaffected.
    EXPECT_EQ(chip.Feed({ProbeByte}, 160), CK);
    EXPECT_EQ(chip.Feed(Packet(0x0080), 170), Bytes{ReplyK});
}

TEST(SimChip, BootloaderStartsTheApplicationWithoutAProbeInTime) {
    AdapterConfig config;
    config.probeWindowMs = 50;
    Chip chip(config);
    chip.mcu.Reset(1000);
    EXPECT_EQ(chip.mcu.NextDeadline(), 1000 + 50000);
    chip.mcu.Expire(51000);
    EXPECT_EQ(chip.mcu.CurrentState(), Mcu::State::Application);
    EXPECT_TRUE(chip.Feed({ProbeByte}, 52000).empty());
}

TEST(SimChip, BlankChipKeepsReturningToTheBootloader) {
    AdapterConfig config;
    config.probeWindowMs = 50;
    Chip chip(config, FlashStart::Blank);
    chip.mcu.PowerOn(0);
    EXPECT_EQ(chip.mcu.CurrentState(), Mcu::State::WaitingForProbe);
    chip.mcu.Expire(chip.mcu.NextDeadline());
    EXPECT_EQ(chip.mcu.CurrentState(), Mcu::State::WaitingForProbe);
    EXPECT_EQ(chip.Feed({ProbeByte}, 60000), CK);
}

TEST(SimChip, PauseBetweenBlocksHandsOverToTheApplication) {
    AdapterConfig config;
    config.blockPauseMs = 100;
    Chip chip(config);
    chip.mcu.Reset(0);
    EXPECT_EQ(chip.Feed({ProbeByte}, 10), CK);
    EXPECT_EQ(chip.Feed(Packet(0x0000, 0x33), 20), Bytes{ReplyK});  // 0x3333 at 0: application code
    EXPECT_EQ(chip.mcu.NextDeadline(), 20 + 100000);
    chip.mcu.Expire(100020);
    EXPECT_EQ(chip.mcu.CurrentState(), Mcu::State::Application);
}

TEST(SimChip, ApplicationWithoutTheJumpNeedsTheRestoreBootCommand) {
    Chip chip({}, FlashStart::Application);
    chip.mcu.Reset(0);
    EXPECT_EQ(chip.mcu.CurrentState(), Mcu::State::Application);
    const ChipFlash before = chip.mcu.Flash();
    // Only the exact command, even when it comes after other bytes.
    Bytes almost(RestoreBootBytes.begin(), RestoreBootBytes.end());
    almost.back() = 0x04;
    EXPECT_TRUE(chip.Feed(almost, 10).empty());
    EXPECT_EQ(chip.mcu.Flash(), before);
    Bytes command = {0x55, 0x09};
    command.insert(command.end(), RestoreBootBytes.begin(), RestoreBootBytes.end());
    chip.Feed(command, 20);
    EXPECT_TRUE(
        std::equal(JumpToBootloader.begin(), JumpToBootloader.end(), chip.mcu.Flash().begin()));
    EXPECT_TRUE(std::equal(before.begin() + 4, before.end(), chip.mcu.Flash().begin() + 4));
    chip.mcu.Reset(30);
    EXPECT_EQ(chip.mcu.CurrentState(), Mcu::State::WaitingForProbe);
}

TEST(SimChip, ApplicationWithoutRestoreBootSupportIgnoresTheCommand) {
    AdapterConfig config;
    config.restoreBoot = false;
    Chip chip(config, FlashStart::Application);
    chip.mcu.Reset(0);
    const ChipFlash before = chip.mcu.Flash();
    chip.Feed(Bytes(RestoreBootBytes.begin(), RestoreBootBytes.end()), 10);
    EXPECT_EQ(chip.mcu.Flash(), before);
    chip.mcu.Reset(20);
    EXPECT_EQ(chip.mcu.CurrentState(), Mcu::State::Application);
}

TEST(SimChip, ProgrammingTimeDelaysTheAcknowledgement) {
    Chip chip({}, FlashStart::OldFirmware, 4000);
    chip.mcu.Reset(0);
    chip.Feed({ProbeByte}, 10);
    for (const std::uint8_t b : Packet(0x0100)) chip.mcu.Receive(b, 500);
    const auto out = chip.mcu.TakeOutput();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].value, ReplyK);
    EXPECT_EQ(out[0].at, 4500);
    EXPECT_EQ(chip.mcu.BusyUntil(), 4500);
}

TEST(SimChip, ConfiguredFaults) {
    AdapterConfig config;
    config.ignoreProbes = 2;
    config.wrongAcks = {{1, 2}};
    config.lateProbeReply = true;
    config.splitProbeReply = true;
    config.unplugAfterBlock = 2;
    Chip chip(config);
    chip.mcu.Reset(0);
    EXPECT_TRUE(chip.Feed({ProbeByte}, 1).empty());
    EXPECT_TRUE(chip.Feed({ProbeByte}, 2).empty());
    chip.mcu.Receive(ProbeByte, 3);
    const auto reply = chip.mcu.TakeOutput();
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_FALSE(reply[0].holdUntilSeen);
    EXPECT_TRUE(reply[1].holdUntilSeen);  // the K of a split reply waits
    // Block 0 brings the late probe reply before its own K, once.
    EXPECT_EQ(chip.Feed(Packet(0x0000), 4), (Bytes{ReplyC, ReplyK, ReplyK}));
    EXPECT_EQ(chip.Feed(Packet(0x0000), 5), Bytes{ReplyK});
    // Block 1 is refused twice, then programmed.
    const ChipFlash before = chip.mcu.Flash();
    EXPECT_EQ(chip.Feed(Packet(0x0040, 0x44), 6), Bytes{ReplyRefused});
    EXPECT_EQ(chip.mcu.Flash(), before);
    EXPECT_EQ(chip.Feed(Packet(0x0040, 0x44), 7), Bytes{ReplyRefused});
    EXPECT_EQ(chip.Feed(Packet(0x0040, 0x44), 8), Bytes{ReplyK});
    EXPECT_EQ(chip.mcu.Flash()[0x0040], 0x44);
    // Block 2 is programmed, then the adapter is gone without answering.
    EXPECT_TRUE(chip.Feed(Packet(0x0080, 0x55), 9).empty());
    EXPECT_EQ(chip.mcu.Flash()[0x0080], 0x55);
    EXPECT_TRUE(chip.mcu.Unplugged());
}

TEST(SimChip, SilentChipSendsNothing) {
    AdapterConfig config;
    config.silent = true;
    Chip chip(config);
    chip.mcu.Reset(0);
    EXPECT_TRUE(chip.Feed({ProbeByte}, 1).empty());
}

// An adapter on the wire as the driver sees it: port set to the link, lines driven by hand.
struct Wire {
    explicit Wire(const SimConfig& config, FlashStart start = FlashStart::OldFirmware)
        : device(
              0, AdapterFor(config, start), Flash(start), TimingModel::From(config),
              [this](const LogLine& line) { events.push_back(line.Text()); }, 0) {
        PortSettings& port = device.Settings();
        port.baud = LinkBaud;
        port.wordLength = LinkBits;
        port.stopBits = LinkStopBitsCode;
        port.parity = LinkParityCode;
    }
    static AdapterConfig AdapterFor(const SimConfig& config, FlashStart start) {
        AdapterConfig adapter = config.adapters.empty() ? AdapterConfig{} : config.adapters[0];
        adapter.flash = start;
        return adapter;
    }
    void Write(const Bytes& bytes, Micros at) { device.Write(bytes.data(), bytes.size(), at); }
    // Everything the host can read at `at`.
    Bytes ReadAt(Micros at) {
        device.Advance(at);
        Bytes out(device.Queued());
        device.Read(out.data(), out.size());
        return out;
    }
    bool Logged(const std::string& text) const {
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.find(text) != std::string::npos; });
    }
    std::vector<std::string> events;
    Device device;
};

SimConfig Realistic(bool overrun) {
    SimConfig config;
    config.timing = TimingMode::Realistic;
    config.latencyMs = 0;  // replies reach the host as soon as they are on the wire
    config.programmingMs = 4;
    config.overrun = overrun;
    return config;
}

TEST(SimOverrun, PacketSentWhileABlockIsProgrammedKeepsOnlyTwoBytes) {
    // Block 0x0040 is answered; block 0x0080 follows before that answer, so all of it arrives
    // within the 4 ms of programming (a packet takes 1380 us on the wire).
    struct Case {
        bool overrun;
        Bytes replies;          // what the host reads once everything settled
        bool secondProgrammed;  // block 0x0080 was written to flash
    };
    const Case cases[] = {
        // Only its first two bytes (00 00) are kept: with the start of the next packet
        // (00 00 C0 40 ..) they make a packet of length 0, answered N; the rest of that packet
        // begins one that never completes.
        {true, {ReplyK, ReplyRefused}, false},
        // Without the model every byte waits for the end of programming.
        {false, {ReplyK, ReplyK, ReplyK}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overrun ? "overrun" : "no overrun");
        Wire wire(Realistic(c.overrun));
        wire.device.SetLines(true, true, 0);  // reset into the bootloader
        wire.Write({ProbeByte}, 100);
        EXPECT_EQ(wire.ReadAt(1000), CK);
        wire.Write(Packet(0x0040, 0x22), 1000);   // programmed 2380 .. 6380
        wire.Write(Packet(0x0080, 0x33), 2400);   // on the wire 2400 .. 3780
        wire.Write(Packet(0x00C0, 0x44), 20000);  // long after
        EXPECT_EQ(wire.ReadAt(100000), c.replies);
        EXPECT_EQ(wire.device.Chip().Flash()[0x0040], 0x22);
        EXPECT_EQ(wire.device.Chip().Flash()[0x0080] == 0x33, c.secondProgrammed);
        EXPECT_EQ(wire.Logged("overrun adapter=0 kept=2 dropped=67"), c.overrun);
    }
}

TEST(SimOverrun, BytesAfterProgrammingAreReceivedAgain) {
    // The receiver is back once the bootloader returns to reading: a lone probe that arrives
    // during programming is kept and answered then, and a packet after it is programmed.
    Wire wire(Realistic(true));
    wire.device.SetLines(true, true, 0);
    wire.Write({ProbeByte}, 100);
    EXPECT_EQ(wire.ReadAt(1000), CK);
    wire.Write(Packet(0x0040), 1000);  // programmed 2380 .. 6380
    wire.Write({ProbeByte}, 3000);
    EXPECT_EQ(wire.ReadAt(6000), Bytes{});
    EXPECT_EQ(wire.ReadAt(7000), (Bytes{ReplyK, ReplyC, ReplyK}));
    wire.Write(Packet(0x0080, 0x55), 8000);
    EXPECT_EQ(wire.ReadAt(20000), Bytes{ReplyK});
    EXPECT_EQ(wire.device.Chip().Flash()[0x0080], 0x55);
    EXPECT_FALSE(wire.Logged("overrun"));
}

TEST(SimUnplugAtOpen, AdapterAwayForSomeOpensComesBackFresh) {
    SimConfig config = Realistic(true);
    AdapterConfig adapter;
    adapter.unplugAtOpen = UnplugAtOpen{2, 2};
    config.adapters.push_back(adapter);
    Wire wire(config);
    EXPECT_TRUE(wire.device.OpenAttempt(10));
    wire.device.Opened(1, 10);
    wire.device.SetLines(true, true, 20);  // the bootloader waits for its probe
    wire.device.Closed();
    EXPECT_EQ(wire.device.Chip().CurrentState(), Mcu::State::WaitingForProbe);

    EXPECT_FALSE(wire.device.OpenAttempt(30));  // pulled out
    EXPECT_FALSE(wire.device.IsOpen());
    EXPECT_TRUE(wire.Logged("30 unplugged adapter=0"));
    EXPECT_FALSE(wire.device.OpenAttempt(40));
    EXPECT_TRUE(wire.device.OpenAttempt(50000));  // plugged back in
    EXPECT_TRUE(wire.Logged("50000 replugged adapter=0"));
    // A fresh USB chip and a freshly started microcontroller (the old firmware's jump at 0).
    const PortSettings& port = wire.device.Settings();
    EXPECT_EQ(port.baud, FreshBaudRate);
    EXPECT_FALSE(port.dtr);
    EXPECT_FALSE(port.rts);
    EXPECT_EQ(wire.device.Chip().CurrentState(), Mcu::State::WaitingForProbe);
    EXPECT_EQ(wire.device.Chip().NextDeadline(), 50000 + 2000 * 1000);
    EXPECT_TRUE(wire.device.OpenAttempt(60000));

    // Without a count it stays away.
    adapter.unplugAtOpen = UnplugAtOpen{1, 0};
    config.adapters[0] = adapter;
    Wire gone(config);
    for (int open = 1; open <= 50; ++open) EXPECT_FALSE(gone.device.OpenAttempt(open)) << open;
}

// The latency timer the host sets holds until the next open, which brings back the configured
// one. Times in microseconds on the device's own clock.
TEST(SimDevice, HostLatencyTimerLastsUntilTheNextOpen) {
    SimConfig sim;
    sim.timing = TimingMode::Realistic;
    sim.latencyMs = 16;
    Device device(
        0, AdapterConfig{}, Flash(FlashStart::OldFirmware), TimingModel::From(sim),
        [](const LogLine&) {}, 0);
    device.Settings().baud = LinkBaud;  // 8N1 are the fresh settings already
    device.Opened(1, 0);
    device.SetLines(true, true, 0);  // reset into the bootloader
    device.SetLatencyTimer(2);
    const std::uint8_t probe = ProbeByte;
    std::uint8_t reply[2] = {};

    // Probe and CK take 60 us on the wire; the 2 ms timer hands them over at 2000.
    device.Write(&probe, 1, 0);
    device.Advance(1999);
    EXPECT_EQ(device.Queued(), 0u);
    device.Advance(2000);
    ASSERT_EQ(device.Read(reply, 2), 2u);
    EXPECT_EQ(reply[0], ReplyC);

    // Reopened at 3000: the configured 16 ms again, counted from the open.
    device.Closed();
    device.Opened(2, 3000);
    device.Write(&probe, 1, 3000);
    device.Advance(3000 + 16000 - 1);
    EXPECT_EQ(device.Queued(), 0u);
    device.Advance(3000 + 16000);
    EXPECT_EQ(device.Queued(), 2u);
}

// In instant mode the setting changes nothing: replies are there at once.
TEST(SimDevice, InstantModeIgnoresTheLatencyTimer) {
    Device device(
        0, AdapterConfig{}, Flash(FlashStart::OldFirmware), TimingModel::From(SimConfig{}),
        [](const LogLine&) {}, 0);
    device.Settings().baud = LinkBaud;
    device.Opened(1, 0);
    device.SetLines(true, true, 0);
    device.SetLatencyTimer(255);
    const std::uint8_t probe = ProbeByte;
    device.Write(&probe, 1, 5);
    device.Advance(5);
    EXPECT_EQ(device.Queued(), 2u);
}

// NextEvent names each moment Advance has work, so a caller without polls (the web page's mock
// port) that advances only to those moments sees every byte when the driver's polls would.
TEST(SimDevice, NextEventNamesEachStepOfAProbeAndItsReply) {
    SimConfig sim;
    sim.timing = TimingMode::Realistic;
    sim.latencyMs = 16;
    Device device(
        0, AdapterConfig{}, Flash(FlashStart::OldFirmware), TimingModel::From(sim),
        [](const LogLine&) {}, 0);
    device.Settings().baud = LinkBaud;
    device.Opened(1, 0);
    device.SetLines(true, true, 0);
    // The bootloader's probe window is the only thing pending.
    const Micros window = 2000 * 1000;
    EXPECT_EQ(device.NextEvent(), window);

    const std::uint8_t probe = ProbeByte;
    device.Write(&probe, 1, 100);
    // The probe's last bit arrives 20 us later.
    EXPECT_EQ(device.NextEvent(), 120);
    device.Advance(device.NextEvent());
    // CK is on the wire until 160; the latency timer hands it over at its first tick after that.
    EXPECT_EQ(device.NextEvent(), 16000);
    device.Advance(15999);
    EXPECT_EQ(device.Queued(), 0u);
    device.Advance(device.NextEvent());
    EXPECT_EQ(device.Queued(), 2u);
    // Probed, the bootloader waits for packets for ever: nothing more is due.
    EXPECT_EQ(device.NextEvent(), Never);
}

TEST(SimConfigParsing, ReadsGlobalAndPerAdapterKeys) {
    const std::string text =
        "# a comment\n"
        "log = /tmp/x.log   # trailing comment\n"
        "timing = realistic\nlatency_ms = 2\nprogramming_ms = 7\nlog_polls = all\n"
        "fail = FT_Open on call 2\nfail = FT_ClrDtr status 3\n"
        "adapter = QV1 | Quorvel USB adapter\n"
        "inverted = true\nflash = blank\nflash_out = /tmp/f.bin\nrestore_boot = false\n"
        "restore_boot_reply = 4f4B\nprobe_window_ms = 10\nblock_pause_ms = 20\nsilent = false\n"
        "ignore_probes = 3\nwrong_ack = 5 times 2\nwrong_ack = 6\nsplit_probe_reply = true\n"
        "late_probe_reply = yes\ninvalid_handle_at_poll = 9\nunplug_after_block = 11\n"
        "unplug_at_open = 4 times 3\noverrun = false\n"
        "\n"
        "adapter = QV2 |  Second   one \n"
        "flash = file:/tmp/in.bin\n";
    SimConfig config;
    std::string error;
    ASSERT_TRUE(ParseConfig(text, config, error)) << error;
    EXPECT_EQ(config.logPath, "/tmp/x.log");
    EXPECT_EQ(config.timing, TimingMode::Realistic);
    EXPECT_EQ(config.latencyMs, 2u);
    EXPECT_EQ(config.programmingMs, 7u);
    EXPECT_TRUE(config.logAllPolls);
    ASSERT_EQ(config.faults.size(), 2u);
    EXPECT_EQ(config.faults[0].entry, "FT_Open");
    EXPECT_EQ(config.faults[0].onCall, 2u);
    EXPECT_EQ(config.faults[0].status, FtIoError);
    EXPECT_EQ(config.faults[1].onCall, 0u);
    EXPECT_EQ(config.faults[1].status, FtDeviceNotOpened);
    ASSERT_EQ(config.adapters.size(), 2u);
    const AdapterConfig& a = config.adapters[0];
    EXPECT_EQ(a.serial, "QV1");
    EXPECT_EQ(a.description, "Quorvel USB adapter");
    EXPECT_TRUE(a.inverted);
    EXPECT_EQ(a.flash, FlashStart::Blank);
    EXPECT_EQ(a.flashOut, "/tmp/f.bin");
    EXPECT_FALSE(a.restoreBoot);
    EXPECT_EQ(a.restoreBootReply, (Bytes{0x4F, 0x4B}));
    EXPECT_EQ(a.probeWindowMs, 10u);
    EXPECT_EQ(a.blockPauseMs, 20u);
    EXPECT_EQ(a.ignoreProbes, 3u);
    ASSERT_EQ(a.wrongAcks.size(), 2u);
    EXPECT_EQ(a.wrongAcks[0].block, 5u);
    EXPECT_EQ(a.wrongAcks[0].times, 2u);
    EXPECT_EQ(a.wrongAcks[1].times, 1u);
    EXPECT_TRUE(a.splitProbeReply);
    EXPECT_TRUE(a.lateProbeReply);
    EXPECT_EQ(a.invalidHandleAtPoll, std::vector<std::uint32_t>{9});
    EXPECT_EQ(a.unplugAfterBlock, 11u);
    ASSERT_TRUE(a.unplugAtOpen.has_value());
    EXPECT_EQ(a.unplugAtOpen->open, 4u);
    EXPECT_EQ(a.unplugAtOpen->times, 3u);
    EXPECT_FALSE(config.overrun);
    const AdapterConfig& b = config.adapters[1];
    EXPECT_FALSE(b.unplugAtOpen.has_value());
    EXPECT_EQ(b.description, "Second   one");
    EXPECT_EQ(b.flash, FlashStart::File);
    EXPECT_EQ(b.flashIn, "/tmp/in.bin");
    EXPECT_FALSE(b.inverted);  // keys belong to the adapter above them only
    EXPECT_TRUE(b.restoreBoot);
}

TEST(SimConfigParsing, RejectsWhatItDoesNotUnderstandWithTheLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"inverted = true\n", "1: "},                // adapter key before any adapter
        {"adapter = A | B\ncolour = red\n", "2: "},  // unknown key
        {"adapter = A | B\ninverted = maybe\n", "2: "},
        {"fail = FT_Frobnicate\n", "1: "},
        {"fail = FT_Open on call 0\n", "1: "},
        {"fail = FT_Open whenever\n", "1: "},
        {"adapter = no bar\n", "1: "},
        {"adapter = 12345678901234567 | too long serial\n", "1: "},
        {"timing = slow\n", "1: "},
        {"just words\n", "1: "},
        {"adapter = A | B\nwrong_ack = 3 times\n", "2: "},
        {"adapter = A | B\nrestore_boot_reply = 4\n", "2: "},
        {"adapter = A | B\nprobe_window_ms = 0\n", "2: "},
        {"adapter = A | B\nflash = erased\n", "2: "},
        {"adapter = A | B\nunplug_at_open = 0\n", "2: "},
        {"adapter = A | B\nunplug_at_open = 3 times 0\n", "2: "},
        {"overrun = sometimes\n", "1: "},
    };
    for (const auto& [text, prefix] : cases) {
        SimConfig config;
        std::string error;
        EXPECT_FALSE(ParseConfig(text, config, error)) << text;
        EXPECT_EQ(error.rfind(prefix, 0), 0u) << text << " -> " << error;
    }
    SimConfig empty;
    std::string error;
    EXPECT_TRUE(ParseConfig("# nothing attached\n", empty, error));
    EXPECT_TRUE(empty.adapters.empty());
    EXPECT_EQ(DefaultConfig().adapters.size(), 1u);
    EXPECT_EQ(DefaultConfig().adapters[0].serial, "QV000001");
    EXPECT_TRUE(DefaultConfig().overrun);
}

}  // namespace
}  // namespace quorvel::sim
