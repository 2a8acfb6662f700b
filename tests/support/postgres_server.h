// A PostgreSQL server of Debian's postgresql package, run by a test for itself: a fresh cluster
// in a scratch folder, listening on a Unix socket in that folder only, password authentication,
// stopped and removed at the end. As root the server runs as the package's `postgres` user (it
// refuses to run as root); otherwise as the user running the test.
#pragma once

#include <string>

namespace quorvel::test {

class PostgresServer {
  public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // "" when the server runs; otherwise why not (for GTEST_SKIP when the package is missing, a
    // failure otherwise).
    const std::string& Problem() const { return problem_; }
    // True when the problem is that the package is not installed.
    bool Missing() const { return missing_; }
    // A libpq connection string for the server's own database, with the right password.
    std::string Address() const;
    // The same with another password.
    std::string AddressWithPassword(const std::string& password) const;

    // pg_ctl's fast shutdown (every connection ended) and start again, as an administrator's
    // restart does; true when the server runs again.
    bool Restart();
    // Stops the server (fast shutdown) until Start.
    bool Stop();
    bool Start();

  private:
    // pg_ctl `action` with the server's options, waiting until it is done.
    bool Control(const std::string& action);

    std::string folder_;
    std::string bin_;
    std::string user_;
    std::string prefix_;  // runs a command as the server's user
    std::string problem_;
    bool missing_ = false;
    bool started_ = false;
};

}  // namespace quorvel::test
