// The HEX reader, the flash image and the packet builder for the web page, behind a plain C
// interface: the page reads and checks the file, and sends the very bytes the command line sends.
// One file is read at a time; its result stays until the next read.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "adapter/device_list.h"
#include "adapter/serial_d2xx.h"
#include "image/flash_image.h"
#include "image/hex_reader.h"
#include "json_text.h"
#include "platform/file_access.h"
#include "transfer/bootloader_protocol.h"
#include "transfer/transfer_engine.h"
#include "ui/messages.h"
#include "ui/upload_sequence.h"

using namespace quorvel;

namespace {

HexLoadResult LastRead;
std::string LastMessage;
std::string LastSummary;
std::uint8_t Packet[BlockPacketSize];
std::size_t PacketLength = 0;
std::string Constants;

void Keep(HexLoadResult result) {
    LastRead = std::move(result);
    LastMessage = LastRead.ok ? std::string() : LastRead.Message();
    LastSummary = LastRead.ok ? LastRead.Summary() : std::string();
}

// The web's name for the driver's stop-bit code: 0 is one stop bit, 2 two.
int WebStopBits(std::uint8_t code) {
    return code == 0 ? 1 : 2;
}

// The web's name for the driver's parity code.
const char* WebParity(std::uint8_t code) {
    switch (code) {
        case 0:
            return "none";
        case 1:
            return "odd";
        case 2:
            return "even";
        default:
            return "unknown";
    }
}

std::string BuildConstants() {
    using web::JsonObject;
    JsonObject texts;
    texts.Add("noAnswer", NoAnswerText)
        .Add("uploadFinished", UploadFinishedText)
        .Add("cantOpenAdapter", CantOpenAdapterText)
        .Add("cantStartTransfer", CantStartTransferText)
        .Add("selectDevice", SelectDeviceText);
    JsonObject all;
    all.Add("version", QUORVEL_VERSION)
        .Add("flashSize", FlashSize)
        .Add("uploadSize", UploadSize)
        .Add("blockSize", BlockSize)
        .Add("blockPacketSize", BlockPacketSize)
        .Add("blockCount", BlockCount)
        .Add("blockLeadByte", BlockLeadByte)
        .Add("probeByte", ProbeByte)
        .AddBytes("probeReply", ProbeReply.data(), ProbeReply.size())
        .Add("ackByte", AckByte)
        .AddBytes("restoreBootCommand", RestoreBootCommand.data(), RestoreBootCommand.size())
        .Add("replyTickMs", ReplyTick.count())
        .Add("probeReplyTicks", ProbeReplyTicks)
        .Add("probeRetries", ProbeRetries)
        .Add("blockReplyTicks", BlockReplyTicks)
        .Add("blockRetries", BlockRetries)
        .Add("probeReplyWaitMs", (ProbeReplyTicks * ReplyTick).count())
        .Add("blockReplyWaitMs", (BlockReplyTicks * ReplyTick).count())
        .Add("firstStepDelayMs", FirstStepDelay.count())
        .Add("restoreCommandDelayMs", RestoreCommandDelay.count())
        .Add("restoreWriteDelayMs", RestoreWriteDelay.count())
        .Add("resetSettleDelayMs", ResetSettleDelay.count())
        .Add("maxReadLength", MaxReadLength)
        .Add("blockProgrammingMs", BlockProgrammingTime.count())
        .Add("firstOpenSettleMs", FirstOpenSettle.count())
        .Add("usbVendorId", AdapterUsbVendor)
        .Add("latencyTimerMs", LinkLatencyTimerMs)
        .Add("baudRate", LinkBaudRate)
        .Add("dataBits", LinkWordLength)
        .Add("stopBits", WebStopBits(LinkStopBits))
        .Add("parity", WebParity(LinkParity))
        .Add("maxFileSize", platform::MaxReadFileSize)
        .AddObject("texts", texts);
    return all.Text();
}

}  // namespace

extern "C" {

// Reads `size` bytes of an Intel HEX file called `name` (in messages) into the image and, when
// the file is good, patches the reset vector as an upload does. 1 when the file can be uploaded.
EMSCRIPTEN_KEEPALIVE int qv_read_hex(const std::uint8_t* data, std::size_t size, const char* name) {
    Keep(LoadHexBytes(FlashImage, data, size, name));
    if (LastRead.ok) PatchResetVector(FlashImage);
    return LastRead.ok ? 1 : 0;
}

// Refuses a file called `name` that is larger than the reader takes, without reading it.
EMSCRIPTEN_KEEPALIVE void qv_refuse_too_large(const char* name) {
    // As after any failed read: nothing of an earlier file is left to send.
    std::fill_n(FlashImage.begin(), UploadSize, ErasedByte);
    Keep(HexFileTooLarge(name));
}

// The last read's error, "FILE:LINE: reason" as the command line shows it; "" after a good read.
EMSCRIPTEN_KEEPALIVE const char* qv_hex_message() {
    return LastMessage.c_str();
}

// The 1-based line of the last read's error; 0 when it is not tied to a line or there is none.
EMSCRIPTEN_KEEPALIVE std::size_t qv_hex_line() {
    return LastRead.ok ? 0 : LastRead.line;
}

// The reader's summary of the last good read ("12 records used, ..."); "" after an error.
EMSCRIPTEN_KEEPALIVE const char* qv_hex_summary() {
    return LastSummary.c_str();
}

// The bytes an upload sends, image offsets 0..qv_image_size()-1.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* qv_image() {
    return FlashImage.data();
}
EMSCRIPTEN_KEEPALIVE std::size_t qv_image_size() {
    return UploadSize;
}

// Builds block packet `index` (0..BlockCount-1) of the image; null for an index outside.
EMSCRIPTEN_KEEPALIVE const std::uint8_t* qv_packet(std::size_t index) {
    if (index >= BlockCount) return nullptr;
    PacketLength = BuildBlockPacket(FlashImage, index * BlockSize, Packet);
    return Packet;
}
// The length of the packet the last qv_packet built.
EMSCRIPTEN_KEEPALIVE std::size_t qv_packet_length() {
    return PacketLength;
}

// The engine's constants, the sequence's delays, the link settings and the result texts, as one
// JSON object.
EMSCRIPTEN_KEEPALIVE const char* qv_constants() {
    if (Constants.empty()) Constants = BuildConstants();
    return Constants.c_str();
}

}  // extern "C"
