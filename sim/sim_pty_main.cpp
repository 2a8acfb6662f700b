// quorvel-sim-pty: a simulated adapter behind a pseudo-terminal, for trying the network serial
// port (rfc2217://) without hardware. The pseudo-terminal's port plays the adapter's serial port
// (the simulator's model behind it); ser2net, started as printed, with the line interposer
// preloaded so that its modem-line requests reach the model, serves it on the loopback. Runs
// until Ctrl-C, reporting what the adapter's chip does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "platform/process_info.h"
#include "pty_chip.h"

namespace {

using quorvel::test::ChipEvent;

// The TCP port the printed ser2net connection listens on unless --tcp-port says otherwise.
constexpr unsigned DefaultTcpPort = 4001;
// How often the chip's log is looked at for news.
constexpr std::chrono::milliseconds ReportEvery{100};
// The interposer beside this program (installed or in the build tree).
constexpr const char* InterposerFile = "libquorvel_pty_interposer.so";

int Usage(const char* message) {
    std::fprintf(stderr,
                 "quorvel-sim-pty: %s\n"
                 "usage: quorvel-sim-pty [--tcp-port N] [--inverted]\n"
                 "  --tcp-port N  the loopback TCP port of the printed ser2net connection (default "
                 "%u)\n"
                 "  --inverted    the adapter's reset level is both lines clear\n",
                 message, DefaultTcpPort);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned tcpPort = DefaultTcpPort;
    quorvel::sim::AdapterConfig config;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--tcp-port" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || value < 1 || value > 65535)
                return Usage("--tcp-port takes a number from 1 to 65535");
            tcpPort = static_cast<unsigned>(value);
        } else if (argument == "--inverted") {
            config.inverted = true;
        } else if (argument == "--help" || argument == "-h") {
            Usage("a simulated adapter behind a pseudo-terminal, to serve with ser2net");
            return 0;
        } else {
            return Usage(("unknown argument '" + argument + "'").c_str());
        }
    }
    const quorvel::platform::InterruptWatch interrupt;
    quorvel::test::PtyChip chip(config);
    std::string interposer = quorvel::platform::ExecutableFolder() + "/" + InterposerFile;
    if (std::FILE* found = std::fopen(interposer.c_str(), "rb")) {
        std::fclose(found);
    } else {
        interposer = QUORVEL_PTY_INTERPOSER;
    }
    const std::string folder = chip.EventsPath().substr(0, chip.EventsPath().rfind('/'));
    const std::string yaml = folder + "/ser2net.yaml";
    const std::string connection =
        "connection: &quorvel-sim\n"
        "    accepter: telnet(rfc2217),tcp,127.0.0.1," +
        std::to_string(tcpPort) +
        "\n"
        "    connector: serialdev," +
        chip.PortPath() +
        ",500000n81,local\n"
        "    options:\n"
        "      chardelay: false\n"
        "      kickolduser: true\n";
    std::ofstream(yaml) << connection;
    std::printf(
        "Simulated adapter on %s (until Ctrl-C).\n\n"
        "Its ser2net connection, written to %s:\n\n%s\n"
        "Start ser2net with it in another terminal (the interposer passes its line changes to the "
        "simulated adapter):\n\n"
        "  env LD_PRELOAD=%s QUORVEL_PTY_EVENTS=%s /usr/sbin/ser2net -n -u -c %s\n\n"
        "Then upload through it:\n\n"
        "  quorvel-loader upload firmware.hex --port rfc2217://127.0.0.1:%u\n\n",
        chip.PortPath().c_str(), yaml.c_str(), connection.c_str(), interposer.c_str(),
        chip.EventsPath().c_str(), yaml.c_str(), tcpPort);
    std::fflush(stdout);

    // What the chip did, as it happens: its resets and bootloader starts, and the blocks
    // programmed since the last reset.
    std::size_t seen = 0;
    std::size_t blocks = 0;
    while (!interrupt.Requested()) {
        std::this_thread::sleep_for(ReportEvery);
        const std::vector<ChipEvent> events = chip.Log();
        for (; seen < events.size(); ++seen) {
            const ChipEvent& event = events[seen];
            if (event.name == "block" && event.Field("result") == "programmed") {
                ++blocks;
                if (blocks % 100 == 0) std::printf("%zu blocks programmed\n", blocks);
            } else if (event.name == "reset") {
                if (blocks > 0) std::printf("%zu blocks programmed in all\n", blocks);
                blocks = 0;
                std::printf("adapter reset\n");
            } else if (event.name == "bootloader") {
                std::printf("bootloader started\n");
            }
        }
        std::fflush(stdout);
    }
    std::remove(yaml.c_str());
    return 0;
}
