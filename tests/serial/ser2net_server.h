// Debian's ser2net started by a test on 127.0.0.1, its one connection on a free port in front of
// one pseudo-terminal chip, with the chip's interposer preloaded so that the modem-line requests
// ser2net makes reach the chip (the interposer reports to one chip: one ser2net per chip).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quorvel::test {

// ser2net's program.
inline constexpr const char* Ser2netProgram = "/usr/sbin/ser2net";

// Where a test server's free port comes from: bound on 127.0.0.1, then closed again.
std::uint16_t FreeLoopbackPort();

// True when something listens on 127.0.0.1:`port`, as the kernel's table of TCP sockets says
// (found without connecting: a connection to ser2net opens its serial port).
bool LoopbackListens(std::uint16_t port);

class Ser2net {
  public:
    // A connection to `device` (a pseudo-terminal's slave end), ser2net started with
    // `environment` (the chip's interposer). `chardelay` leaves ser2net's default wait after the
    // serial characters on.
    Ser2net(const std::string& device, const std::string& environment, bool chardelay = false);
    ~Ser2net();
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // rfc2217://127.0.0.1:PORT
    std::string Url() const;
    // Ends ser2net at once (SIGKILL), as a server that goes away.
    void Kill();
    // True once ser2net listens (checked at the start without connecting, which would open the
    // port; false when it did not come up within its bound).
    bool Listening() const { return listening_; }
    // ser2net's own output so far.
    std::string Output() const;

  private:
    std::string folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool listening_ = false;
};

}  // namespace quorvel::test
