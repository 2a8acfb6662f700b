/*
 * Implements Rfc2217Port over a TcpConnection and an rfc2217::Decoder. Every receive goes through
 * Pump, which feeds the decoder, appends serial data to received_, and sends any negotiation
 * answers straight back; Open, Command, Waiting and Read make progress only by calling it. Open
 * connects, sends the opening offer, and pumps until the server agrees to COM-PORT-OPTION. It then
 * sets 500000 8N1 without flow control through Command. Command sends one frame and pumps until
 * the decoder's reply count for that code rises. If NetworkAckTimeout passes first, it sets
 * ackMissing_, and later commands no longer wait. Read serves from received_ first and pumps only
 * for what it still lacks.
 */
#include "adapter/rfc2217_port.h"

#include <algorithm>

#include "adapter/rfc2217_url.h"

namespace quorvel {

namespace {

using platform::SerialError;
using platform::SerialFault;
using Clock = std::chrono::steady_clock;

// The most bytes taken from the connection at once.
constexpr std::size_t ReceiveChunk = 4096;

// Rounding up counts a remainder of 2.4 ms as 3, so a wait never ends early because less than a
// millisecond is left. A deadline already past gives 0.
std::uint32_t MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<std::uint32_t>(left.count()) : 0;
}

// Fills the error and returns false, so every caller can write `return Fail(...)`.
bool Fail(SerialError& error, SerialFault fault, std::string text) {
    error.fault = fault;
    error.text = std::move(text);
    return false;
}

// How many of `bytes` the first `sent` escaped bytes carried whole.
std::size_t CarriedWhole(const std::uint8_t* bytes, std::size_t size, std::size_t sent) {
    // Each 255 took two escaped bytes. The count stops at the first byte whose whole escape did
    // not fit. For example, bytes {1,255,2} escape to {1,255,255,2}; with sent 2 the result is 1,
    // because the 255 needed escaped bytes 2 and 3.
    std::size_t used = 0;
    std::size_t count = 0;
    while (count < size) {
        const std::size_t width = bytes[count] == rfc2217::Iac ? 2 : 1;
        if (used + width > sent) break;
        used += width;
        ++count;
    }
    return count;
}

}  // namespace

bool Rfc2217Port::Open(const std::string& url, SerialError& error) {
    // Closing first lets a reopen start clean. name_ is set before parsing, so the error texts
    // carry the URL.
    Close();
    name_ = url;
    std::string malformed;
    const auto address = ParseNetworkPort(url, malformed);
    if (!address) return Fail(error, SerialFault::NotFound, malformed);
    // The deadline is taken before connecting, so the time Connect uses is deducted from the
    // negotiation wait, and the whole open stays within NetworkOpenTimeout.
    const auto deadline = Clock::now() + NetworkOpenTimeout;
    if (!connection_.Connect(url, address->host, address->port, NetworkOpenTimeout, error))
        return false;
    // A fresh decoder each time keeps the flags of an earlier connection (comPortAgreed_ above
    // all) from skipping this negotiation.
    decoder_ = rfc2217::Decoder();
    received_.clear();
    ackMissing_ = false;
    // The offer is the negotiation itself; no data and no port command go before the server
    // agreed to COM-PORT-OPTION.
    if (!SendAll(rfc2217::OpeningRequests(), error)) return ClosedWhileOpening(error);
    const std::string notRfc2217 = url + ": the server there does not speak RFC 2217 (";
    // Refusals are checked before the timeout, and again after every Pump. So a server that
    // answers in time fails with its own reason, not with a timeout.
    while (!decoder_.ComPortAgreed()) {
        if (decoder_.DataBeforeTelnet()) {
            Close();
            return Fail(error, SerialFault::Other,
                        notRfc2217 +
                            "it answered with data and no Telnet negotiation: a plain "
                            "TCP service?)");
        }
        if (decoder_.ComPortRefused()) {
            Close();
            return Fail(error, SerialFault::Other,
                        notRfc2217 +
                            "it refused the COM port option: is the port's accepter "
                            "telnet(rfc2217)?)");
        }
        const std::uint32_t left = MsLeft(deadline);
        if (left == 0) {
            Close();
            return Fail(error, SerialFault::Other,
                        notRfc2217 + "no COM port option agreed within " +
                            std::to_string(NetworkOpenTimeout.count() / 1000) + " s)");
        }
        std::size_t got = 0;
        if (!Pump(left, got, error)) return ClosedWhileOpening(error);
    }
    // These defaults go through Command, so each one waits for its acknowledgement or sets
    // ackMissing_. A failure here is handled like any other failure during the open.
    if (!SetBaudRate(500000, error) || !SetFraming(8, 1, platform::SerialParity::None, error) ||
        !SetFlowControl(false, false, error))
        return ClosedWhileOpening(error);
    return true;
}

bool Rfc2217Port::ClosedWhileOpening(SerialError& error) {
    Close();
    // Nothing of the upload went yet: a server that ends the connection now (its serial device
    // missing or held, a client limit) refused the port; no adapter went away.
    if (error.fault == SerialFault::Gone) {
        // The system's own words for it (a reset), when it said more than the end of the stream.
        const std::string prefix = name_ + ": ";
        std::string said = error.text.compare(0, prefix.size(), prefix) == 0
                               ? error.text.substr(prefix.size())
                               : error.text;
        if (said == "the server closed the connection") said.clear();
        error.fault = SerialFault::Other;
        error.text = prefix +
                     "the server closed the connection before the port was ready (its serial "
                     "device may be missing or held by another client" +
                     (said.empty() ? "" : "; " + said) + ")";
    }
    return false;
}

void Rfc2217Port::Close() {
    connection_.Close();
    // Leftover serial data is dropped. The decoder is left as it is until the next Open replaces
    // it.
    received_.clear();
}

bool Rfc2217Port::SendAll(const std::vector<std::uint8_t>& bytes, SerialError& error) {
    std::size_t sent = 0;
    if (!connection_.Send(bytes.data(), bytes.size(), NetworkCommandSendMs, sent, error))
        return false;
    // A frame only partly taken within NetworkCommandSendMs is reported as Gone, since the rest of
    // it was not delivered.
    if (sent == bytes.size()) return true;
    return Fail(error, SerialFault::Gone,
                name_ + ": the connection took no bytes for " +
                    std::to_string(NetworkCommandSendMs) + " ms");
}

bool Rfc2217Port::Pump(std::uint32_t timeoutMs, std::size_t& got, SerialError& error) {
    std::uint8_t chunk[ReceiveChunk];
    if (!connection_.Receive(chunk, sizeof chunk, timeoutMs, got, error)) return false;
    // Serial data is appended to received_ even when the overrun check below then fails the call.
    decoder_.Feed(chunk, got, received_);
    if (decoder_.Overrun())
        return Fail(error, SerialFault::Other,
                    name_ + ": protocol error: the server sent a subnegotiation of more than " +
                        std::to_string(rfc2217::MaxSubnegotiation) + " bytes without its end");
    const std::vector<std::uint8_t> replies = decoder_.TakeReplies();
    // Answers go out at once, within the same call that read the negotiation.
    return replies.empty() || SendAll(replies, error);
}

bool Rfc2217Port::Command(rfc2217::Command command, const std::vector<std::uint8_t>& value,
                          SerialError& error) {
    if (!IsOpen()) return Fail(error, SerialFault::Gone, name_ + ": not connected");
    // The count is taken before sending, so the wait ends on any reply with this code after it.
    // Replies are not matched to the value sent.
    const std::uint32_t before = decoder_.Replies(command);
    if (!SendAll(rfc2217::CommandBytes(command, value), error)) return false;
    // Once one acknowledgement went missing, commands are sent without waiting at all.
    if (ackMissing_) return true;
    const auto deadline = Clock::now() + NetworkAckTimeout;
    while (decoder_.Replies(command) == before) {
        const std::uint32_t left = MsLeft(deadline);
        if (left == 0) {
            // A server that does not acknowledge is noted; the sequence goes on without waiting.
            ackMissing_ = true;
            return true;
        }
        std::size_t got = 0;
        if (!Pump(left, got, error)) return false;
    }
    return true;
}

bool Rfc2217Port::SetBaudRate(std::uint32_t baud, SerialError& error) {
    return Command(rfc2217::Command::SetBaudRate, rfc2217::BaudValue(baud), error);
}

bool Rfc2217Port::SetFraming(unsigned dataBits, unsigned stopBits, platform::SerialParity parity,
                             SerialError& error) {
    // Sizes are checked here, and nothing is sent when they are out of range. The three commands
    // go in order, and && stops at the first failure; settings already acknowledged stay applied.
    if (dataBits < 5 || dataBits > 8 || (stopBits != 1 && stopBits != 2))
        return Fail(error, SerialFault::Unsupported,
                    name_ + ": framing " + std::to_string(dataBits) + " data bits, " +
                        std::to_string(stopBits) + " stop bits is not a serial setting");
    // Any parity that is not None or Odd is sent as Even.
    const std::uint8_t parityCode = parity == platform::SerialParity::None  ? rfc2217::ParityNone
                                    : parity == platform::SerialParity::Odd ? rfc2217::ParityOdd
                                                                            : rfc2217::ParityEven;
    return Command(rfc2217::Command::SetDataSize, {static_cast<std::uint8_t>(dataBits)}, error) &&
           Command(rfc2217::Command::SetParity, {parityCode}, error) &&
           Command(rfc2217::Command::SetStopSize, {static_cast<std::uint8_t>(stopBits)}, error);
}

bool Rfc2217Port::SetFlowControl(bool rtsCts, bool xonXoff, SerialError& error) {
    // RTS/CTS wins when both kinds of flow control are asked for.
    const std::uint8_t value = rtsCts    ? rfc2217::ControlRtsCts
                               : xonXoff ? rfc2217::ControlXonXoff
                                         : rfc2217::ControlNoFlow;
    return Command(rfc2217::Command::SetControl, {value}, error);
}

bool Rfc2217Port::SetLine(platform::SerialLine line, bool level, SerialError& error) {
    const std::uint8_t value = line == platform::SerialLine::Dtr
                                   ? (level ? rfc2217::ControlDtrOn : rfc2217::ControlDtrOff)
                                   : (level ? rfc2217::ControlRtsOn : rfc2217::ControlRtsOff);
    return Command(rfc2217::Command::SetControl, {value}, error);
}

bool Rfc2217Port::Waiting(std::uint32_t& count, SerialError& error) {
    count = 0;
    if (!IsOpen()) return Fail(error, SerialFault::Gone, name_ + ": not connected");
    std::size_t got = 0;
    // Zero-timeout receives repeat until one brings nothing. The count then includes everything
    // that had already arrived, and it is narrowed to 32 bits.
    do {
        if (!Pump(0, got, error)) return false;
    } while (got > 0);
    count = static_cast<std::uint32_t>(received_.size());
    return true;
}

bool Rfc2217Port::Read(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs,
                       std::size_t& got, SerialError& error) {
    got = 0;
    if (!IsOpen()) return Fail(error, SerialFault::Gone, name_ + ": not connected");
    // With timeoutMs 0, MsLeft is 0 on the first pass, so only what is already buffered is
    // returned, without receiving. A timeout returns true with got below size.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t take = std::min(size - got, received_.size());
        std::copy_n(received_.begin(), take, buffer + got);
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(take));
        got += take;
        if (got == size) return true;
        const std::uint32_t left = MsLeft(deadline);
        if (left == 0) return true;
        std::size_t came = 0;
        if (!Pump(left, came, error)) return false;
    }
}

bool Rfc2217Port::Write(const std::uint8_t* bytes, std::size_t size, std::uint32_t timeoutMs,
                        std::size_t& written, SerialError& error) {
    written = 0;
    if (!IsOpen()) return Fail(error, SerialFault::Gone, name_ + ": not connected");
    const std::vector<std::uint8_t> escaped = rfc2217::EscapeData(bytes, size);
    std::size_t sent = 0;
    if (!connection_.Send(escaped.data(), escaped.size(), timeoutMs, sent, error)) return false;
    if (sent == escaped.size()) {
        written = size;
        return true;
    }
    // The connection took only part in time: what went whole counts. An escape cut in half
    // gets its second byte still, or the server would read the next data as a command.
    written = CarriedWhole(bytes, size, sent);
    const std::size_t carried =
        written + static_cast<std::size_t>(std::count(bytes, bytes + written, rfc2217::Iac));
    if (carried < sent) {
        std::size_t rest = 0;
        if (!connection_.Send(escaped.data() + sent, 1, NetworkCommandSendMs, rest, error))
            return false;
        if (rest == 0)
            return Fail(error, SerialFault::Gone,
                        name_ + ": the connection took no bytes for " +
                            std::to_string(NetworkCommandSendMs) + " ms");
        ++written;
    }
    return true;
}

bool Rfc2217Port::Purge(bool received, bool sent, SerialError& error) {
    if (!received && !sent) return true;
    const std::uint8_t value = received && sent ? rfc2217::PurgeBoth
                               : received       ? rfc2217::PurgeReceived
                                                : rfc2217::PurgeSent;
    // received_ is cleared only after Command returns, that is, after the acknowledgement or after
    // the wait was skipped. A purge of sent data alone leaves received_ as it is.
    if (!Command(rfc2217::Command::PurgeData, {value}, error)) return false;
    // What came before the server's acknowledgement was received before the purge.
    if (received) received_.clear();
    return true;
}

}  // namespace quorvel
