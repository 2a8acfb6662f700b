#include "postgres_server.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quorvel::test {

namespace {

// The superuser's password in the test cluster.
constexpr const char* Password = "quorvel-test-password";
// The port number in the socket's name (the socket is in the scratch folder: no other server
// can be in the way).
constexpr int SocketPort = 5432;
// Seconds pg_ctl waits for the server to start or stop: a loaded machine makes the test cluster's
// start slow, far past the second it takes on an idle one.
constexpr int ControlWaitSeconds = 300;
// Seconds a connection to the test server may take, set in its address: the program's own bound
// (10 s) stays for the servers it is given, while a test server slowed down by a loaded machine
// (every connection starts a server process that must load and authenticate) gets more.
constexpr int ConnectTimeoutSeconds = 120;

// The newest installed server's programs, or "".
std::string ServerPrograms() {
    std::string found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
        const std::string bin = entry.path().string() + "/bin";
        if (std::filesystem::exists(bin + "/initdb") && std::filesystem::exists(bin + "/pg_ctl") &&
            bin > found)
            found = bin;
    }
    return found;
}

bool Run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::string LogTail(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

PostgresServer::PostgresServer() {
    bin_ = ServerPrograms();
    if (bin_.empty()) {
        missing_ = true;
        problem_ =
            "PostgreSQL's server is not installed (Debian package postgresql): no "
            "/usr/lib/postgresql/*/bin/initdb";
        return;
    }
    char folder[] = "/tmp/quorvel-pg-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        problem_ = "cannot make a scratch folder";
        return;
    }
    folder_ = folder;
    if (geteuid() == 0) {
        const passwd* postgres = getpwnam("postgres");
        if (postgres == nullptr) {
            missing_ = true;
            problem_ = "no user 'postgres' (the postgresql package creates it)";
            return;
        }
        if (chown(folder_.c_str(), postgres->pw_uid, postgres->pw_gid) != 0) {
            problem_ = "cannot give " + folder_ + " to the postgres user";
            return;
        }
        prefix_ = "runuser -u postgres -- ";
        user_ = "postgres";
    } else {
        const passwd* me = getpwuid(geteuid());
        user_ = me != nullptr ? me->pw_name : "postgres";
    }
    { std::ofstream(folder_ + "/password") << Password << "\n"; }
    if (geteuid() == 0) Run("chown postgres: '" + folder_ + "/password'");
    const std::string log = folder_ + "/server.log";
    if (!Run(prefix_ + "'" + bin_ + "/initdb' -D '" + folder_ + "/data' -U '" + user_ +
             "' -A scram-sha-256 --pwfile='" + folder_ + "/password' --no-sync -E UTF8 >'" +
             folder_ + "/initdb.log' 2>&1")) {
        problem_ = "initdb failed: " + LogTail(folder_ + "/initdb.log");
        return;
    }
    if (!Control("start")) {
        problem_ = "pg_ctl start failed: " + LogTail(log);
        return;
    }
    started_ = true;
}

bool PostgresServer::Control(const std::string& action) {
    // Only the socket in the scratch folder: no TCP port at all.
    const std::string options =
        "-c listen_addresses='' -k " + folder_ + " -p " + std::to_string(SocketPort);
    return Run(prefix_ + "'" + bin_ + "/pg_ctl' -D '" + folder_ + "/data' -l '" + folder_ +
               "/server.log' -w -t " + std::to_string(ControlWaitSeconds) + " -m fast -o \"" +
               options + "\" " + action + " >/dev/null 2>&1");
}

bool PostgresServer::Restart() {
    return Control("restart");
}

bool PostgresServer::Stop() {
    return Control("stop");
}

bool PostgresServer::Start() {
    return Control("start");
}

PostgresServer::~PostgresServer() {
    if (started_) {
        Run(prefix_ + "'" + bin_ + "/pg_ctl' -D '" + folder_ +
            "/data' -m immediate -w stop >/dev/null 2>&1");
    }
    if (!folder_.empty()) {
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }
}

std::string PostgresServer::Address() const {
    return AddressWithPassword(Password);
}

std::string PostgresServer::AddressWithPassword(const std::string& password) const {
    return "host=" + folder_ + " port=" + std::to_string(SocketPort) +
           " connect_timeout=" + std::to_string(ConnectTimeoutSeconds) +
           " dbname=postgres user=" + user_ + " password=" + password;
}

}  // namespace quorvel::test
