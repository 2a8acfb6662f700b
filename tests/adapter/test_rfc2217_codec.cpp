// The Telnet / COM-PORT-OPTION decoder and encoders, byte for byte: a table of what a server may
// send, each fed whole, one byte at a time and in two halves, which must all read the same.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "adapter/rfc2217_codec.h"
#include "adapter/rfc2217_url.h"

namespace quorvel::rfc2217 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One decoder case: the bytes a server sends, and what feeding them must yield. `controlReplies`
// is what `Replies(Command::SetControl)` must count afterwards, `notifications` what
// `Notifications()` must count.
struct DecodeCase {
    const char* name;
    Bytes in;
    Bytes data;     // the serial data read
    Bytes replies;  // the negotiation's answers
    bool agreed;    // COM-PORT-OPTION agreed
    bool refused;   // COM-PORT-OPTION refused
    bool plain;     // data before any Telnet command
    std::uint32_t controlReplies;
    std::uint32_t notifications;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name;
}

// Escaped bytes in the table: in "DoubledIacIsOneDataByte" each Iac Iac pair reads as one 0xFF, so
// the trailing four Iacs give two data bytes. In "NotificationsAmidDataIgnored" the Iac Iac inside
// the 107 subnegotiation does not end it, and only 'a', 'b' and 'c' reach the data.
// "AgreesToBinaryAsked" expects no reply, matching `OpeningRequests`, which already asks for
// binary both ways.
const DecodeCase DecodeCases[] = {
    {"AgreesToComPort", {Iac, Do, OptionComPort}, {}, {}, true, false, false, 0, 0},
    {"AgreesToBinaryAsked",
     {Iac, Do, OptionBinary, Iac, Will, OptionBinary},
     {},
     {},
     false,
     false,
     false,
     0,
     0},
    {"RefusesEcho", {Iac, Will, 1}, {}, {Iac, Dont, 1}, false, false, false, 0, 0},
    {"RefusesTerminalType", {Iac, Do, 24}, {}, {Iac, Wont, 24}, false, false, false, 0, 0},
    {"TakesSuppressGoAhead",
     {Iac, Will, OptionSuppressGoAhead},
     {},
     {Iac, Do, OptionSuppressGoAhead},
     false,
     false,
     false,
     0,
     0},
    {"ComPortRefused",
     {Iac, Dont, OptionComPort},
     {},
     {Iac, Wont, OptionComPort},
     false,
     true,
     false,
     0,
     0},
    {"BinaryWithdrawnIsAnswered",
     {Iac, Wont, OptionBinary},
     {},
     {Iac, Dont, OptionBinary},
     false,
     false,
     false,
     0,
     0},
    {"DoubledIacIsOneDataByte",
     {Iac, Do, OptionComPort, 0x10, Iac, Iac, 0x20, Iac, Iac, Iac, Iac},
     {0x10, 0xFF, 0x20, 0xFF, 0xFF},
     {},
     true,
     false,
     false,
     0,
     0},
    {"ControlAcknowledged",
     {Iac, Do, OptionComPort, Iac, Sb, OptionComPort, 105, ControlDtrOn, Iac, Se},
     {},
     {},
     true,
     false,
     false,
     1,
     0},
    {"NotificationsAmidDataIgnored",
     {Iac, Do,  OptionComPort, 'a', Iac,           Sb,  OptionComPort, 107, Iac, Iac, Iac,
      Se,  'b', Iac,           Sb,  OptionComPort, 106, 0x60,          Iac, Se,  'c'},
     {'a', 'b', 'c'},
     {},
     true,
     false,
     false,
     0,
     2},
    {"OtherOptionsSubnegotiationIgnored",
     {Iac, Sb, 24, 1, Iac, Se, 'x', Iac, 241 /* NOP */, 'y'},
     {'x', 'y'},
     {},
     false,
     false,
     false,
     0,
     0},
    {"PlainTcpText",
     {'H', 'T', 'T', 'P', '/'},
     {'H', 'T', 'T', 'P', '/'},
     {},
     false,
     false,
     true,
     0,
     0},
};

// Runs `Check` once for each row of `DecodeCases`.
class Decode : public ::testing::TestWithParam<DecodeCase> {};

// Feeds `in` in pieces of `step` bytes (0: whole) and checks everything the case says.
void Check(const DecodeCase& c, std::size_t step) {
    // A fresh decoder per call, so the three splittings of one case share no state.
    Decoder decoder;
    Bytes data;
    Bytes replies;
    const std::size_t size = c.in.size();
    for (std::size_t at = 0; at < size;) {
        // A step of 0 means the whole input in one `Feed`; otherwise the last piece is shorter.
        // For 11 bytes and step 6, the pieces are 6 and 5.
        const std::size_t n = step == 0 ? size : std::min(step, size - at);
        decoder.Feed(c.in.data() + at, n, data);
        // Replies are taken after every piece and appended, so a reply produced by any piece is
        // counted exactly once in the final comparison.
        const Bytes r = decoder.TakeReplies();
        replies.insert(replies.end(), r.begin(), r.end());
        at += n;
    }
    SCOPED_TRACE("pieces of " + std::to_string(step));
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(replies, c.replies);
    // The flags and counters are read only after all pieces, so they must end the same however the
    // input was cut.
    EXPECT_EQ(decoder.ComPortAgreed(), c.agreed);
    EXPECT_EQ(decoder.ComPortRefused(), c.refused);
    EXPECT_EQ(decoder.DataBeforeTelnet(), c.plain);
    EXPECT_EQ(decoder.Replies(Command::SetControl), c.controlReplies);
    EXPECT_EQ(decoder.Notifications(), c.notifications);
}

TEST_P(Decode, ReadsTheSameHoweverTheBytesAreSplit) {
    const DecodeCase& c = GetParam();
    Check(c, 0);
    Check(c, 1);
    // Rounding up keeps an odd length in two pieces: 11 bytes gives 6 then 5, 3 bytes gives 2 then
    // 1. A 1-byte input gives one piece of 1.
    Check(c, (c.in.size() + 1) / 2);
}

// Each instance is named after its case, so a failure names the row.
INSTANTIATE_TEST_SUITE_P(Rfc2217, Decode, ::testing::ValuesIn(DecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Three 0xFF among five data bytes become six, giving eight bytes.
TEST(Rfc2217Encode, DoublesEveryIacInDataAndCommandValues) {
    const Bytes data = {0x00, 0xFF, 0x41, 0xFF, 0xFF};
    EXPECT_EQ(EscapeData(data.data(), data.size()),
              (Bytes{0x00, 0xFF, 0xFF, 0x41, 0xFF, 0xFF, 0xFF, 0xFF}));
    // 0x00FF00FF baud: both 255s doubled inside the subnegotiation.
    EXPECT_EQ(CommandBytes(Command::SetBaudRate, BaudValue(0x00FF00FF)),
              (Bytes{Iac, Sb, OptionComPort, 1, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, Iac, Se}));
    // 500000 is 0x0007A120, sent high byte first. It holds no 0xFF, so nothing is doubled.
    EXPECT_EQ(CommandBytes(Command::SetBaudRate, BaudValue(500000)),
              (Bytes{Iac, Sb, OptionComPort, 1, 0x00, 0x07, 0xA1, 0x20, Iac, Se}));
    EXPECT_EQ(CommandBytes(Command::PurgeData, {PurgeReceived}),
              (Bytes{Iac, Sb, OptionComPort, 12, 1, Iac, Se}));
}

// A subnegotiation may be as long as the bound (an escaped 255 counting once); past it the
// decoder stops taking bytes and says so, whatever follows.
TEST(Rfc2217Decode, ASubnegotiationPastTheBoundIsAnOverrun) {
    // Exactly at the bound must pass; one byte over must be an overrun.
    for (const std::size_t length : {MaxSubnegotiation, MaxSubnegotiation + 1}) {
        SCOPED_TRACE(length);
        // The 105 counts as the first of `length` payload bytes. The loop adds the other `length -
        // 1` bytes, with every even position an escaped 255 that counts once. For a bound of 4
        // this is 105, 'x', Iac Iac, 'x'.
        Bytes in = {Iac, Sb, OptionComPort, 105};
        for (std::size_t i = 1; i < length; ++i) {
            in.push_back(i % 2 == 0 ? Iac : 'x');
            if (in.back() == Iac) in.push_back(Iac);
        }
        // The closing Iac Se and the trailing "data" show whether decoding resumed after the
        // subnegotiation.
        in.insert(in.end(), {Iac, Se, 'd', 'a', 't', 'a'});
        Decoder decoder;
        Bytes data;
        decoder.Feed(in.data(), in.size(), data);
        const bool over = length > MaxSubnegotiation;
        EXPECT_EQ(decoder.Overrun(), over);
        // Past the bound even the later plain data is dropped, and the subnegotiation is not
        // counted as a reply.
        EXPECT_EQ(data, over ? Bytes{} : (Bytes{'d', 'a', 't', 'a'}));
        EXPECT_EQ(decoder.Replies(Command::SetControl), over ? 0u : 1u);
    }
}

TEST(Rfc2217Encode, OpeningOffersComPortAndBinaryBothWays) {
    EXPECT_EQ(OpeningRequests(),
              (Bytes{Iac, Will, OptionComPort, Iac, Will, OptionBinary, Iac, Do, OptionBinary}));
}

}  // namespace
}  // namespace quorvel::rfc2217

namespace quorvel {
namespace {

// One URL case. A null `host` means the URL must be refused. `says` defaults to "", which
// `std::string::find` always finds at 0, so only rows that set it add a check.
struct UrlCase {
    const char* url;
    const char* host;  // nullptr: malformed
    std::uint16_t port;
    const char* says = "";  // what the refusal says besides the expected form
};

TEST(NetworkPortUrl, ParsesHostAndPortAndRefusesTheMalformed) {
    // Refused rows cover a missing or empty host, port 0 and 65536, a non-numeric port, an
    // unbracketed IPv6 host, a single slash and a space in the host. The scheme's case and a
    // trailing slash are accepted, and the brackets are stripped from an IPv6 host.
    const UrlCase cases[] = {
        {"rfc2217://127.0.0.1:4001", "127.0.0.1", 4001},
        {"RFC2217://lab-rig.example:7000/", "lab-rig.example", 7000},
        {"rfc2217://[::1]:2217", "::1", 2217},
        {"rfc2217://host", nullptr, 0},
        {"rfc2217://:4001", nullptr, 0},
        {"rfc2217://host:0", nullptr, 0},
        {"rfc2217://host:65536", nullptr, 0},
        {"rfc2217://host:12ab", nullptr, 0},
        {"rfc2217://::1:4001", nullptr, 0, "goes in brackets (rfc2217://[::1]:4001)"},
        {"rfc2217://[::1]", nullptr, 0},
        {"rfc2217://[bad host]:1", nullptr, 0},
        {"rfc2217:/host:1", nullptr, 0},
        {"rfc2217://ho st:1", nullptr, 0},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        // Even malformed rfc2217 URLs count as network ports, so their refusal is what gets
        // reported.
        EXPECT_TRUE(IsNetworkPort(c.url));
        std::string error;
        const auto address = ParseNetworkPort(c.url, error);
        if (c.host == nullptr) {
            EXPECT_FALSE(address);
            // Every refusal names the expected form.
            EXPECT_NE(error.find("rfc2217://HOST:PORT"), std::string::npos) << error;
            EXPECT_NE(error.find(c.says), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(address) << error;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
    }
    // Device names are not network ports.
    EXPECT_FALSE(IsNetworkPort("/dev/ttyUSB0"));
    EXPECT_FALSE(IsNetworkPort("COM5"));
}

// Names shaped like a network address of another scheme, or of none, are told apart from the
// names of devices, with the rfc2217:// form to write instead.
TEST(NetworkPortUrl, OtherSchemesAndBareAddressesAreNamedAsSuch) {
    // A null expected text means the name must not be taken for a network address: device paths, a
    // path containing a colon, and a well-formed rfc2217 URL.
    const std::pair<const char*, const char*> cases[] = {
        {"telnet://127.0.0.1:4001", "scheme 'telnet' is unknown"},
        {"rfc2117://rig-7.lab.example:4001/", "rfc2217://rig-7.lab.example:4001)"},
        {"tcp://[::1]:4001", "rfc2217://[::1]:4001)"},
        {"socket://", "e.g. rfc2217://192.0.2.7:4001"},
        {"127.0.0.1:4001", "needs its scheme"},
        {"localhost:4001", "rfc2217://localhost:4001)"},
        {"/dev/ttyUSB0", nullptr},
        {"COM5", nullptr},
        {"\\\\.\\COM12", nullptr},
        {"/tmp/port:1", nullptr},
        {"ttyUSB0", nullptr},
        {"rfc2217://127.0.0.1:4001", nullptr},
    };
    for (const auto& [port, says] : cases) {
        SCOPED_TRACE(port);
        // An empty result means "not a misnamed network port". Any other result must name the
        // expected form and the suggested fragment.
        const std::string text = MisnamedNetworkPort(port);
        if (says == nullptr) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_NE(text.find("rfc2217://HOST:PORT"), std::string::npos) << text;
        EXPECT_NE(text.find(says), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace quorvel
