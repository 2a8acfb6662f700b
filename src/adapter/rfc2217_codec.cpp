/*
 * Builds the bytes a Telnet client with COM-PORT-OPTION sends, and reads the bytes the server
 * sends back. The sending side keeps no state: each builder returns a fresh vector. Decoder is a
 * byte-at-a-time state machine whose state_ survives between Feed calls, so an IAC, a verb or a
 * subnegotiation split across reads is finished by the next Feed. While it feeds, it separates out
 * serial data and queues negotiation answers, which the caller drains with TakeReplies. It also
 * counts the server's COM-PORT-OPTION replies per command code, so a caller can wait for a count
 * to rise.
 */
#include "adapter/rfc2217_codec.h"

namespace quorvel::rfc2217 {

namespace {

// Server replies that are notifications, not answers: NOTIFY-LINESTATE and NOTIFY-MODEMSTATE.
constexpr std::uint8_t NotifyLineState = 6;
constexpr std::uint8_t NotifyModemState = 7;

// Options the client takes on its side (DO answered WILL) and on the server's (WILL answered DO).
bool OursAccepted(std::uint8_t option) {
    return option == OptionBinary || option == OptionComPort;
}
bool HisAccepted(std::uint8_t option) {
    return option == OptionBinary || option == OptionSuppressGoAhead;
}

// Doubling 255 keeps the receiver from reading a data byte as the start of a command.
void Escape(std::uint8_t byte, std::vector<std::uint8_t>& out) {
    out.push_back(byte);
    if (byte == Iac) out.push_back(Iac);
}

}  // namespace

std::vector<std::uint8_t> OpeningRequests() {
    return {Iac, Will, OptionComPort, Iac, Will, OptionBinary, Iac, Do, OptionBinary};
}

std::vector<std::uint8_t> EscapeData(const std::uint8_t* bytes, std::size_t size) {
    std::vector<std::uint8_t> out;
    // The reserve allows about one 255 per 64 bytes; more simply grows the vector. For example,
    // 128 bytes reserve 131.
    out.reserve(size + size / 64 + 1);
    for (std::size_t i = 0; i < size; ++i) Escape(bytes[i], out);
    return out;
}

std::vector<std::uint8_t> CommandBytes(Command command, const std::vector<std::uint8_t>& value) {
    // Frame layout: IAC SB 44 code value IAC SE. For example, CommandBytes(SetDataSize, {8}) gives
    // 255 250 44 2 8 255 240.
    std::vector<std::uint8_t> out = {Iac, Sb, OptionComPort, static_cast<std::uint8_t>(command)};
    for (std::uint8_t byte : value) Escape(byte, out);
    out.push_back(Iac);
    out.push_back(Se);
    return out;
}

// For example, 500000 is 0x0007A120, so it becomes {0x00, 0x07, 0xA1, 0x20}.
std::vector<std::uint8_t> BaudValue(std::uint32_t baud) {
    return {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
            static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
}

Decoder::Decoder() {
    // What OpeningRequests asked for counts as under way.
    ours_[OptionComPort] = ours_[OptionBinary] = his_[OptionBinary] = true;
}

void Decoder::Feed(const std::uint8_t* bytes, std::size_t size, std::vector<std::uint8_t>& data) {
    // Once overrun_ is set, the rest of this chunk and every later Feed are ignored. Only a
    // freshly constructed Decoder clears it.
    for (std::size_t i = 0; i < size && !overrun_; ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
            case State::Data:
                if (b == Iac) {
                    state_ = State::Iac;
                } else {
                    if (!sawTelnet_) dataBeforeTelnet_ = true;
                    data.push_back(b);
                }
                break;
            case State::Iac:
                state_ = State::Data;
                if (b == Iac) {
                    if (!sawTelnet_) dataBeforeTelnet_ = true;
                    data.push_back(Iac);
                    break;
                }
                // Any command except a doubled IAC counts as Telnet, NOP included. From then on,
                // data never sets dataBeforeTelnet_.
                sawTelnet_ = true;
                if (b == Will || b == Wont || b == Do || b == Dont) {
                    verb_ = b;
                    state_ = State::Verb;
                } else if (b == Sb) {
                    state_ = State::SbOption;
                }
                // Any other command (NOP, GA, a stray SE, ...) means nothing here.
                break;
            case State::Verb:
                Negotiate(verb_, b);
                state_ = State::Data;
                break;
            case State::SbOption:
                // The buffer is cleared here, so a subnegotiation that was cut off earlier leaves
                // nothing behind.
                sbOption_ = b;
                sb_.clear();
                state_ = State::SbData;
                break;
            case State::SbData:
                if (b == Iac) {
                    state_ = State::SbIac;
                } else {
                    TakeSubnegotiation(b);
                }
                break;
            case State::SbIac:
                if (b == Iac) {
                    TakeSubnegotiation(Iac);
                    state_ = State::SbData;
                } else {
                    // SE ends it; any other command ends a malformed one all the same.
                    EndSubnegotiation();
                    state_ = State::Data;
                }
                break;
        }
    }
}

void Decoder::TakeSubnegotiation(std::uint8_t byte) {
    // Once sb_ holds MaxSubnegotiation (1024) bytes, the next byte sets overrun_ and the buffer's
    // memory is released.
    if (sb_.size() >= MaxSubnegotiation) {
        overrun_ = true;
        sb_.clear();
        sb_.shrink_to_fit();
        return;
    }
    sb_.push_back(byte);
}

std::vector<std::uint8_t> Decoder::TakeReplies() {
    std::vector<std::uint8_t> out;
    out.swap(replies_out_);
    return out;
}

void Decoder::Reply(std::uint8_t verb, std::uint8_t option) {
    replies_out_.insert(replies_out_.end(), {Iac, verb, option});
}

void Decoder::Negotiate(std::uint8_t verb, std::uint8_t option) {
    // The client asked for its options at the start (OpeningRequests), so an agreement to one of
    // them needs no answer; anything else it refuses once, and a change is answered once.
    switch (verb) {
        // Example: the server sends IAC DO 44. ours_[44] is already true from the constructor, so
        // no WILL goes back, and comPortAgreed_ is set. A later DONT 44 flips this to refused, and
        // a further DO restores it.
        case Do:
            if (!OursAccepted(option)) {
                Reply(Wont, option);
                break;
            }
            if (!ours_[option]) {
                ours_[option] = true;
                Reply(Will, option);
            }
            if (option == OptionComPort) {
                comPortAgreed_ = true;
                comPortRefused_ = false;
            }
            break;
        case Dont:
            if (ours_[option]) {
                ours_[option] = false;
                Reply(Wont, option);
            }
            if (option == OptionComPort) {
                comPortAgreed_ = false;
                comPortRefused_ = true;
            }
            break;
        case Will:
            if (!HisAccepted(option)) {
                Reply(Dont, option);
            } else if (!his_[option]) {
                his_[option] = true;
                Reply(Do, option);
            }
            break;
        case Wont:
            if (his_[option]) {
                his_[option] = false;
                Reply(Dont, option);
            }
            break;
        default:
            break;
    }
}

void Decoder::EndSubnegotiation() {
    // Only COM-PORT-OPTION subnegotiations whose first byte is at least 100 count. For example,
    // 101 is the server's answer to SET-BAUDRATE and raises replies_[1], while 106 and 107 only
    // raise notifications_. A first byte up to 255 still indexes within the 256-entry array.
    if (sbOption_ != OptionComPort || sb_.empty() || sb_[0] < ServerReplyOffset) return;
    const auto command = static_cast<std::uint8_t>(sb_[0] - ServerReplyOffset);
    if (command == NotifyLineState || command == NotifyModemState) {
        ++notifications_;
        return;
    }
    ++replies_[command];
}

}  // namespace quorvel::rfc2217
