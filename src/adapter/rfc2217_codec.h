// The Telnet and COM-PORT-OPTION (RFC 2217) side of a network serial port, without any socket:
// what to send for each request, and what the server's bytes mean (serial data, option
// negotiation, command acknowledgements, notifications). Escapes split across reads are kept
// until their end arrives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::rfc2217 {

// Telnet's command bytes and the options this client uses.
inline constexpr std::uint8_t Iac = 255;
inline constexpr std::uint8_t Dont = 254;
inline constexpr std::uint8_t Do = 253;
inline constexpr std::uint8_t Wont = 252;
inline constexpr std::uint8_t Will = 251;
inline constexpr std::uint8_t Sb = 250;
inline constexpr std::uint8_t Se = 240;
inline constexpr std::uint8_t OptionBinary = 0;
inline constexpr std::uint8_t OptionSuppressGoAhead = 3;
inline constexpr std::uint8_t OptionComPort = 44;

// COM-PORT-OPTION commands from the client; the server answers each with the code plus 100.
enum class Command : std::uint8_t {
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    PurgeData = 12,
};
inline constexpr std::uint8_t ServerReplyOffset = 100;

// SET-CONTROL values this client sends.
inline constexpr std::uint8_t ControlNoFlow = 1;
inline constexpr std::uint8_t ControlXonXoff = 2;
inline constexpr std::uint8_t ControlRtsCts = 3;
inline constexpr std::uint8_t ControlDtrOn = 8;
inline constexpr std::uint8_t ControlDtrOff = 9;
inline constexpr std::uint8_t ControlRtsOn = 11;
inline constexpr std::uint8_t ControlRtsOff = 12;
// SET-PARITY values.
inline constexpr std::uint8_t ParityNone = 1;
inline constexpr std::uint8_t ParityOdd = 2;
inline constexpr std::uint8_t ParityEven = 3;
// PURGE-DATA values.
inline constexpr std::uint8_t PurgeReceived = 1;
inline constexpr std::uint8_t PurgeSent = 2;
inline constexpr std::uint8_t PurgeBoth = 3;

// The longest subnegotiation taken from a server: the longest this client reads is a few bytes
// (a signature text is the longest there is); one that runs on past this is a protocol error.
inline constexpr std::size_t MaxSubnegotiation = 1024;

// What the client offers when the connection opens: COM-PORT-OPTION, and BINARY both ways.
std::vector<std::uint8_t> OpeningRequests();

// Serial data as it goes on the connection: every 255 doubled.
std::vector<std::uint8_t> EscapeData(const std::uint8_t* bytes, std::size_t size);

// One COM-PORT-OPTION command with its value (a 255 in the value doubled).
std::vector<std::uint8_t> CommandBytes(Command command, const std::vector<std::uint8_t>& value);

// SET-BAUDRATE's value: the rate in four bytes, most significant first.
std::vector<std::uint8_t> BaudValue(std::uint32_t baud);

// Reads what the server sends, keeping its place between reads.
class Decoder {
  public:
    Decoder();
    // Takes `size` received bytes: serial data is appended to `data`, answers the negotiation
    // needs are appended to Replies().
    void Feed(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>& data);

    // Negotiation answers to send, in order; taken (and cleared) by the caller.
    std::vector<std::uint8_t> TakeReplies();
    // The server agreed to COM-PORT-OPTION (it sent DO COM-PORT-OPTION).
    bool ComPortAgreed() const { return comPortAgreed_; }
    // The server refused COM-PORT-OPTION (DONT after the client's WILL).
    bool ComPortRefused() const { return comPortRefused_; }
    // Some Telnet command came from the server.
    bool SawTelnet() const { return sawTelnet_; }
    // Serial data came before any Telnet command: not a Telnet server at all.
    bool DataBeforeTelnet() const { return dataBeforeTelnet_; }
    // How many replies to `command` the server has sent so far.
    std::uint32_t Replies(Command command) const {
        return replies_[static_cast<std::uint8_t>(command)];
    }
    // How many notifications (line or modem state) were read and ignored.
    std::uint32_t Notifications() const { return notifications_; }
    // A subnegotiation ran on past MaxSubnegotiation bytes without its end: the server breaks
    // the protocol, and nothing it sends from then on is taken.
    bool Overrun() const { return overrun_; }

  private:
    enum class State { Data, Iac, Verb, SbOption, SbData, SbIac };
    void Negotiate(std::uint8_t verb, std::uint8_t option);
    void EndSubnegotiation();
    void TakeSubnegotiation(std::uint8_t byte);
    void Reply(std::uint8_t verb, std::uint8_t option);

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::uint8_t sbOption_ = 0;
    std::vector<std::uint8_t> sb_;
    std::vector<std::uint8_t> replies_out_;
    // Options on the server's side (WILL) and on ours (DO) as negotiated so far.
    std::array<bool, 256> his_{};
    std::array<bool, 256> ours_{};
    std::array<std::uint32_t, 256> replies_{};
    std::uint32_t notifications_ = 0;
    bool comPortAgreed_ = false;
    bool comPortRefused_ = false;
    bool sawTelnet_ = false;
    bool dataBeforeTelnet_ = false;
    bool overrun_ = false;
};

}  // namespace quorvel::rfc2217
