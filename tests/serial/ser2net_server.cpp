/*
 * Starts ser2net for a test and tracks it until it ends. The constructor picks a free loopback
 * port, writes a one-connection YAML configuration into a fresh /tmp folder, and forks a shell
 * that execs ser2net with the given environment. It then polls the kernel's TCP table until the
 * port listens. Kill or the destructor ends the process and reaps it, and the destructor also
 * removes the folder.
 */
#include "ser2net_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvel::test {

namespace {

// How long ser2net may take to listen on all its ports.
constexpr std::chrono::seconds StartBound{10};

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace

bool LoopbackListens(std::uint16_t port) {
    char local[32];
    // /proc/net/tcp shows the local address and port in hex: port 4001 gives "0100007F:0FA1", and
    // %04X pads a port such as 80 to "0050".
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        // The columns are slot, local address, remote address and state; the header line never
        // matches the address, so it is skipped.
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;  // 0A: LISTEN
    }
    return false;
}

std::uint16_t FreeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(s);
    return ntohs(address.sin_port);
}

Ser2net::Ser2net(const std::string& device, const std::string& environment, bool chardelay) {
    char folder[] = "/tmp/quorvel-ser2net-XXXXXX";
    folder_ = ::mkdtemp(folder);
    std::ofstream config(folder_ + "/ser2net.yaml");
    port_ = FreeLoopbackPort();
    config << "connection: &chip\n"
           << "    accepter: telnet(rfc2217),tcp,127.0.0.1," << port_ << "\n"
           << "    connector: serialdev," << device << ",500000n81,local\n"
           << "    options:\n"
           << "      kickolduser: true\n";
    if (!chardelay) config << "      chardelay: false\n";
    config.close();
    // Foreground (-n), no UUCP lock files (-u), the test's configuration only.
    const std::string command = "exec env " + environment + " " + Ser2netProgram + " -n -u -c " +
                                folder_ + "/ser2net.yaml -P " + folder_ + "/ser2net.pid >" +
                                folder_ + "/output 2>&1";
    // The command starts with exec, so the shell becomes ser2net and pid_ is ser2net's own
    // process; the signals from Kill and the destructor reach it directly.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // On timeout listening_ stays false but the child keeps running until Kill or the destructor.
    const auto until = std::chrono::steady_clock::now() + StartBound;
    while (std::chrono::steady_clock::now() < until) {
        if (LoopbackListens(port_)) {
            listening_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Ser2net::~Ser2net() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + folder_).c_str());
}

std::string Ser2net::Url() const {
    return "rfc2217://127.0.0.1:" + std::to_string(port_);
}

void Ser2net::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Resetting pid_ stops the destructor from signalling and waiting on a process that was
    // already reaped.
    pid_ = -1;
}

std::string Ser2net::Output() const {
    std::ifstream in(folder_ + "/output");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quorvel::test
