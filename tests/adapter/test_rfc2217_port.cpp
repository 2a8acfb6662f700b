// Rfc2217Port against a small scripted server on the loopback: what goes on the connection, in
// which order, and how the client copes with servers that split escapes, never acknowledge,
// talk in the middle of data, refuse the option, are no Telnet server at all, or go away.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/rfc2217_codec.h"
#include "adapter/rfc2217_port.h"
#include "platform/interrupt.h"

// A name server that does not answer, for names under slow.test only: their lookup takes as long
// as a resolver's retries do (no name server is reachable from a test). Every other name goes to
// the system's resolver.
namespace {
std::atomic<int> SlowLookups{0};
constexpr std::chrono::seconds SlowLookupTakes{20};
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** found) noexcept {
    using Next = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    const std::string name = node != nullptr ? node : "";
    if (name.size() > 10 && name.compare(name.size() - 10, 10, ".slow.test") == 0) {
        ++SlowLookups;
        std::this_thread::sleep_for(SlowLookupTakes);
        return EAI_AGAIN;
    }
    return next(node, service, hints, found);
}

namespace quorvel {
namespace {

using namespace rfc2217;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the scripted server does.
struct Script {
    Bytes greeting = {Iac, Do, OptionComPort, Iac, Will, OptionBinary, Iac, Do, OptionBinary};
    int greetingDelayMs = 0;  // reads (and keeps) what the client sends meanwhile
    bool acks = true;         // answers every COM-PORT-OPTION command
    int ackDelayMs = 0;
    bool bytewise = false;  // sends everything one byte at a time, 2 ms apart
    // Once the port's five setting commands came, reads nothing for this long (a server that
    // reads slowly); with it, the connection's receive buffer is the smallest there is.
    int pauseAfterSetupMs = 0;
    // Closes the connection at once after accepting it.
    bool closeAtOnce = false;
};

// One COM-PORT-OPTION command the server read, and when.
struct Received {
    std::uint8_t code;
    Bytes value;
    Clock::time_point at;
};

class ScriptedServer {
  public:
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (script_.pauseAfterSetupMs > 0) {
            const int smallest = 1;  // the system rounds it up to its minimum
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        Drop();
        ::close(listener_);
    }

    std::string Url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

    // Sends raw bytes to the client (as the script says: whole or a byte at a time).
    void Send(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (!script_.bytewise) {
            ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            return;
        }
        for (std::uint8_t b : bytes) {
            ::send(client_, &b, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(milliseconds(2));
        }
    }
    // Closes the client's connection.
    void Drop() {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }
    std::vector<Received> Commands() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }
    Bytes Data() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }
    Bytes RawBeforeGreeting() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return beforeGreeting_;
    }
    Bytes Raw() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return raw_;
    }

  private:
    // Reads for `ms` (or until stopped); false when the client went away.
    bool ReadFor(int ms) {
        const auto end = Clock::now() + milliseconds(ms);
        do {
            pollfd entry{client_, POLLIN, 0};
            if (::poll(&entry, 1, 5) <= 0) continue;
            std::uint8_t chunk[512];
            const ssize_t n = ::recv(client_, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            for (ssize_t i = 0; i < n; ++i) Parse(chunk[i]);
        } while (!stop_ && Clock::now() < end);
        return true;
    }

    void Run() {
        pollfd entry{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&entry, 1, 10) == 0) {
        }
        if (stop_) return;
        client_ = ::accept(listener_, nullptr, nullptr);
        if (script_.closeAtOnce) {
            Drop();
            return;
        }
        if (script_.greetingDelayMs > 0 && !ReadFor(script_.greetingDelayMs)) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            beforeGreeting_ = raw_;
        }
        Send(script_.greeting);
        bool paused = false;
        while (!stop_ && client_ >= 0) {
            if (!ReadFor(10)) return;
            if (script_.pauseAfterSetupMs > 0 && !paused && Commands().size() >= 5) {
                paused = true;
                std::this_thread::sleep_for(milliseconds(script_.pauseAfterSetupMs));
            }
        }
    }

    // The client's bytes, one at a time: data unescaped, commands answered.
    void Parse(std::uint8_t b) {
        std::unique_lock<std::mutex> lock(mutex_);
        raw_.push_back(b);
        switch (state_) {
            case 0:  // data
                if (b == Iac)
                    state_ = 1;
                else
                    data_.push_back(b);
                return;
            case 1:  // after IAC
                state_ = b == Sb ? 3 : b == Iac ? 0 : b >= Will ? 2 : 0;
                if (b == Iac) data_.push_back(Iac);
                return;
            case 2:  // the option of WILL/WONT/DO/DONT
                state_ = 0;
                return;
            case 3:  // the subnegotiation's option
                sb_.clear();
                state_ = 4;
                return;
            case 4:
                if (b == Iac)
                    state_ = 5;
                else
                    sb_.push_back(b);
                return;
            default:  // after IAC in a subnegotiation
                if (b == Iac) {
                    sb_.push_back(Iac);
                    state_ = 4;
                    return;
                }
                state_ = 0;
                if (sb_.empty()) return;
                const Received command{sb_[0], Bytes(sb_.begin() + 1, sb_.end()), Clock::now()};
                commands_.push_back(command);
                lock.unlock();
                if (!script_.acks) return;
                std::this_thread::sleep_for(milliseconds(script_.ackDelayMs));
                Bytes ack = {Iac, Sb, OptionComPort,
                             static_cast<std::uint8_t>(command.code + ServerReplyOffset)};
                for (std::uint8_t v : command.value) {
                    ack.push_back(v);
                    if (v == Iac) ack.push_back(Iac);
                }
                ack.insert(ack.end(), {Iac, Se});
                Send(ack);
        }
    }

    Script script_;
    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex sendMutex_;
    mutable std::mutex mutex_;
    int state_ = 0;
    Bytes sb_;
    Bytes raw_;
    Bytes beforeGreeting_;
    Bytes data_;
    std::vector<Received> commands_;
};

// Reads until `size` bytes came or 2 s passed.
Bytes ReadSome(Rfc2217Port& port, std::size_t size) {
    Bytes got(size);
    std::size_t n = 0;
    platform::SerialError error;
    EXPECT_TRUE(port.Read(got.data(), size, 2000, n, error)) << error.text;
    got.resize(n);
    return got;
}

TEST(Rfc2217Port, WritesNothingButTheNegotiationBeforeTheServerAgrees) {
    Script script;
    script.greetingDelayMs = 300;
    ScriptedServer server(script);
    Rfc2217Port port;
    platform::SerialError error;
    ASSERT_TRUE(port.Open(server.Url(), error)) << error.text;
    EXPECT_EQ(server.RawBeforeGreeting(), OpeningRequests());
    // Then the port's settings, in order: 500000 baud 8N1, no flow control.
    const auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 5u);
    const std::vector<std::pair<std::uint8_t, Bytes>> expected = {
        {1, BaudValue(500000)}, {2, {8}}, {3, {ParityNone}}, {4, {1}}, {5, {ControlNoFlow}}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(commands[i].code, expected[i].first) << i;
        EXPECT_EQ(commands[i].value, expected[i].second) << i;
    }
    EXPECT_FALSE(port.AckMissing());
}

TEST(Rfc2217Port, DataIsEscapedBothWaysWithEscapesSplitAcrossReads) {
    Script script;
    script.bytewise = true;  // every escape the server sends arrives split
    ScriptedServer server(script);
    Rfc2217Port port;
    platform::SerialError error;
    ASSERT_TRUE(port.Open(server.Url(), error)) << error.text;
    const Bytes out = {0x01, 0xFF, 0x02, 0xFF, 0xFF};
    std::size_t written = 0;
    ASSERT_TRUE(port.Write(out.data(), out.size(), 1000, written, error)) << error.text;
    EXPECT_EQ(written, out.size());
    // A notification in the middle of the data, and a line state whose value is a doubled 255.
    server.Send({0x10, Iac, Iac,           Iac, Sb,  OptionComPort, 107, 0x33, Iac, Se,  0x20,
                 Iac,  Sb,  OptionComPort, 106, Iac, Iac,           Iac, Se,   Iac, Iac, 0x30});
    EXPECT_EQ(ReadSome(port, 5), (Bytes{0x10, 0xFF, 0x20, 0xFF, 0x30}));
    const auto until = Clock::now() + milliseconds(2000);
    while (server.Data().size() < out.size() && Clock::now() < until)
        std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(server.Data(), out);
}

TEST(Rfc2217Port, LineChangesWaitForTheAcknowledgement) {
    Script script;
    script.ackDelayMs = 150;
    ScriptedServer server(script);
    Rfc2217Port port;
    platform::SerialError error;
    ASSERT_TRUE(port.Open(server.Url(), error)) << error.text;
    const auto start = Clock::now();
    ASSERT_TRUE(port.SetLine(platform::SerialLine::Dtr, true, error)) << error.text;
    ASSERT_TRUE(port.SetLine(platform::SerialLine::Rts, false, error)) << error.text;
    // Each change waited for its answer before the next went out.
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    const auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 7u);
    EXPECT_EQ(commands[5].value, Bytes{ControlDtrOn});
    EXPECT_EQ(commands[6].value, Bytes{ControlRtsOff});
    EXPECT_GE(commands[6].at - commands[5].at, milliseconds(150));
    EXPECT_FALSE(port.AckMissing());
}

TEST(Rfc2217Port, AServerThatNeverAcknowledgesIsNotedNotWaitedOn) {
    Script script;
    script.acks = false;
    ScriptedServer server(script);
    Rfc2217Port port;
    platform::SerialError error;
    const auto start = Clock::now();
    ASSERT_TRUE(port.Open(server.Url(), error)) << error.text;
    // The first unanswered command waits out the bound; none after it waits.
    EXPECT_GE(Clock::now() - start, NetworkAckTimeout);
    EXPECT_TRUE(port.AckMissing());
    const auto lines = Clock::now();
    ASSERT_TRUE(port.SetLine(platform::SerialLine::Dtr, true, error)) << error.text;
    ASSERT_TRUE(port.SetLine(platform::SerialLine::Rts, true, error)) << error.text;
    EXPECT_LT(Clock::now() - lines, NetworkAckTimeout);
    const auto until = Clock::now() + milliseconds(2000);
    while (server.Commands().size() < 7 && Clock::now() < until)
        std::this_thread::sleep_for(milliseconds(5));
    const auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 7u);
    EXPECT_EQ(commands[6].value, Bytes{ControlRtsOn});
}

TEST(Rfc2217Port, PurgeDropsWhatCameBeforeTheAcknowledgement) {
    ScriptedServer server(Script{});
    Rfc2217Port port;
    platform::SerialError error;
    ASSERT_TRUE(port.Open(server.Url(), error)) << error.text;
    server.Send({'o', 'l', 'd'});
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(port.Purge(true, false, error)) << error.text;
    EXPECT_EQ(server.Commands().back().code, static_cast<std::uint8_t>(Command::PurgeData));
    EXPECT_EQ(server.Commands().back().value, Bytes{PurgeReceived});
    server.Send({'n', 'e', 'w'});
    EXPECT_EQ(ReadSome(port, 3), (Bytes{'n', 'e', 'w'}));
}

TEST(Rfc2217Port, AServerGoneIsAPortGone) {
    ScriptedServer server(Script{});
    Rfc2217Port port;
    platform::SerialError error;
    ASSERT_TRUE(port.Open(server.Url(), error)) << error.text;
    server.Drop();
    std::uint8_t byte = 0;
    std::size_t got = 0;
    EXPECT_FALSE(port.Read(&byte, 1, 2000, got, error));
    EXPECT_EQ(error.fault, platform::SerialFault::Gone) << error.text;
}

// A server that reads slowly: a write it does not take in time reports only the bytes that went
// whole (an escaped 255 counts once both its bytes went), and the caller's next write from there
// brings the server every byte once, in order.
TEST(Rfc2217Port, AWriteTheServerDoesNotTakeInTimeCountsOnlyWhatWent) {
    Script script;
    script.pauseAfterSetupMs = 1500;
    ScriptedServer server(script);
    Rfc2217Port port;
    platform::SerialError error;
    ASSERT_TRUE(port.Open(server.Url(), error)) << error.text;
    // Every byte a 255, escaped as two: a stop can fall inside an escape. 5 MiB on the
    // connection, more than the system's send and receive buffers hold (4 MiB at most on Linux).
    const Bytes data(5u << 19, Iac);
    std::size_t written = 0;
    ASSERT_TRUE(port.Write(data.data(), data.size(), 200, written, error)) << error.text;
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    std::size_t rest = 0;
    ASSERT_TRUE(port.Write(data.data() + written, data.size() - written, 60000, rest, error))
        << error.text;
    EXPECT_EQ(written + rest, data.size());
    const auto until = Clock::now() + milliseconds(60000);
    while (server.Data().size() < data.size() && Clock::now() < until)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(server.Data() == data) << server.Data().size() << " of " << data.size();
}

// A subnegotiation that never ends is a protocol error once it passes the bound, not memory
// taken without end.
TEST(Rfc2217Port, ASubnegotiationThatNeverEndsIsAProtocolError) {
    ScriptedServer server(Script{});
    Rfc2217Port port;
    platform::SerialError error;
    ASSERT_TRUE(port.Open(server.Url(), error)) << error.text;
    Bytes endless = {Iac, Sb, OptionComPort};
    endless.resize(MaxSubnegotiation * 4, 'x');
    server.Send(endless);
    std::uint8_t byte = 0;
    std::size_t got = 0;
    EXPECT_FALSE(port.Read(&byte, 1, 2000, got, error));
    EXPECT_EQ(error.fault, platform::SerialFault::Other) << error.text;
    EXPECT_NE(error.text.find("protocol error"), std::string::npos) << error.text;
}

// A server that accepts and closes at once (its serial device missing or held by another
// client) refused the port: no adapter went away.
TEST(Rfc2217Port, AServerThatClosesBeforeTheNegotiationRefusesThePort) {
    Script script;
    script.closeAtOnce = true;
    ScriptedServer server(script);
    Rfc2217Port port;
    platform::SerialError error;
    EXPECT_FALSE(port.Open(server.Url(), error));
    EXPECT_NE(error.fault, platform::SerialFault::Gone) << error.text;
    EXPECT_NE(error.text.find("closed the connection before the port was ready"), std::string::npos)
        << error.text;
    EXPECT_FALSE(port.IsOpen());
}

struct RefusedCase {
    const char* name;
    Bytes greeting;
    const char* says;
};

TEST(Rfc2217Port, ServersThatDoNotSpeakTheProtocolAreRefusedWithinTheBound) {
    const RefusedCase cases[] = {
        {"plain TCP service", {'2', '2', '0', ' ', 'h', 'i', '\r', '\n'}, "plain TCP service"},
        {"option refused", {Iac, Dont, OptionComPort}, "refused the COM port option"},
        {"silent Telnet server", {Iac, Will, OptionSuppressGoAhead}, "no COM port option agreed"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.greeting = c.greeting;
        ScriptedServer server(script);
        Rfc2217Port port;
        platform::SerialError error;
        const auto start = Clock::now();
        EXPECT_FALSE(port.Open(server.Url(), error));
        EXPECT_LT(Clock::now() - start, NetworkOpenTimeout + milliseconds(3000));
        EXPECT_NE(error.text.find("does not speak RFC 2217"), std::string::npos) << error.text;
        EXPECT_NE(error.text.find(c.says), std::string::npos) << error.text;
        EXPECT_FALSE(port.IsOpen());
        // Nothing but the negotiation went to it: no command, no data.
        const Bytes opening = OpeningRequests();
        const auto until = Clock::now() + milliseconds(2000);
        while (server.Raw().size() < opening.size() && Clock::now() < until)
            std::this_thread::sleep_for(milliseconds(5));
        const Bytes raw = server.Raw();
        ASSERT_GE(raw.size(), opening.size());
        EXPECT_EQ(Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(opening.size())),
                  opening);
        EXPECT_TRUE(server.Data().empty());
        EXPECT_TRUE(server.Commands().empty());
    }
}

TEST(Rfc2217Port, ConnectionRefusedSaysSo) {
    // A port that was free a moment ago: bound and closed again, nobody listens there.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), size), 0);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(s);
    Rfc2217Port port;
    platform::SerialError error;
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    EXPECT_FALSE(port.Open(url, error));
    EXPECT_EQ(error.text, url + ": connect: Connection refused");
}

// A host that does not answer: a listener that never accepts, its queue filled, so that the
// kernel drops the next connection's handshake.
TEST(Rfc2217Port, AHostThatDoesNotAnswerIsGivenUpAfterTheBound) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(s, reinterpret_cast<sockaddr*>(&address), size);
        fillers.push_back(s);
    }
    std::this_thread::sleep_for(milliseconds(200));
    Rfc2217Port port;
    platform::SerialError error;
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const auto start = Clock::now();
    EXPECT_FALSE(port.Open(url, error));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, NetworkOpenTimeout - milliseconds(50));
    EXPECT_LT(took, NetworkOpenTimeout + milliseconds(5000));
    EXPECT_EQ(error.text, url + ": connect: no answer within 5 s");
    for (int s : fillers) ::close(s);
    ::close(listener);
}

// A name that takes long to look up is given up at the open's bound, and Ctrl-C ends the wait.
TEST(Rfc2217Port, ANameLookupIsBoundedAndEndsAtCtrlC) {
    {
        const std::string url = "rfc2217://rig.slow.test:4001";
        Rfc2217Port port;
        platform::SerialError error;
        const auto start = Clock::now();
        EXPECT_FALSE(port.Open(url, error));
        const auto took = Clock::now() - start;
        EXPECT_GE(took, NetworkOpenTimeout - milliseconds(50));
        EXPECT_LT(took, NetworkOpenTimeout + milliseconds(4000));
        EXPECT_EQ(error.text, url + ": the name rig.slow.test did not resolve within 5 s");
    }
    const platform::InterruptWatch watch;
    const int before = SlowLookups.load();
    std::thread press([before] {
        const auto until = Clock::now() + milliseconds(10000);
        while (SlowLookups.load() == before && Clock::now() < until)
            std::this_thread::sleep_for(milliseconds(5));
        std::raise(SIGINT);
    });
    const std::string url = "rfc2217://line.slow.test:4001";
    Rfc2217Port port;
    platform::SerialError error;
    const auto start = Clock::now();
    EXPECT_FALSE(port.Open(url, error));
    press.join();
    EXPECT_LT(Clock::now() - start, NetworkOpenTimeout - milliseconds(1000));
    EXPECT_EQ(error.text, url + ": interrupted while looking up the name line.slow.test");
}

}  // namespace
}  // namespace quorvel
