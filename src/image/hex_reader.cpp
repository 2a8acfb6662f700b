// Intel HEX reader: one pass over the file's bytes, one record per line.
//
// A file that fails to read and holds bytes no text file holds (NUL, most control characters) is
// refused as not an Intel HEX file, whatever line the reading stopped at.
//
// Line handling: bytes 0x20..0x7F are line characters; every other byte (CR, LF, tab, any control
// character, 0x80..0xFF such as a UTF-8 byte-order mark) ends a line. Line numbers in messages
// count LF, CR LF and lone CR, as an editor shows them. A line that starts with ':' must be one
// complete record with a correct checksum (spaces after it are allowed); a line of fewer than 10
// characters without ':' is skipped; any other line is an error.
//
// Addresses: types 02 and 04 set one shared base (value * 16 and value * 65536), the latest wins.
// Data below UploadSize is stored; data wholly at UploadSize or above is ignored and counted by
// where it lies (the bootloader's own area, beyond the flash, configuration and ID words); data
// reaching UploadSize from below is an error.
// End-of-file records do not end reading, so concatenated files are read whole.
//
// The image below UploadSize is erased at the start of every read and again on every failure, so
// a failed read never leaves half a firmware behind. Offsets UploadSize and above are never
// written.
#include "image/hex_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "i18n/translate.h"
#include "platform/file_access.h"

namespace quorvel {
namespace {

// Hex digits of the shortest record: count (2), offset (4), type (2), checksum (2).
constexpr std::size_t MinRecordDigits = 10;
// Lines shorter than this that do not start with ':' are skipped (blank lines, stray words).
constexpr std::size_t SkippedLineLength = 10;
// Record bytes a line of HexLineCapacity characters can hold.
constexpr std::size_t MaxRecordBytes = HexLineCapacity / 2;

constexpr std::uint8_t DataRecord = 0x00;
constexpr std::uint8_t ExtendedSegmentAddressRecord = 0x02;
constexpr std::uint8_t ExtendedLinearAddressRecord = 0x04;
// Data bytes of an extended address record: the 16-bit base value.
constexpr std::size_t AddressRecordBytes = 2;

// HexDigitValue for every byte value, so that a record is decoded by table look-ups.
constexpr std::array<std::int8_t, 256> DigitTable = [] {
    std::array<std::int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] =
            static_cast<std::int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                     : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                     : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                            : -1);
    }
    return table;
}();

int Digit(char c) {
    return DigitTable[static_cast<unsigned char>(c)];
}

std::string HexText(std::uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// `count` in the catalog text `one` or `many` ("%1 byte", "%1 bytes").
std::string Plural(std::size_t count, const char* one, const char* many) {
    return Compose(count == 1 ? one : many, {std::to_string(count)});
}

// A line character as the operator can recognise it in a message.
std::string DescribeCharacter(char c) {
    if (c == ' ') return QUORVEL_N("a space");
    if (c == 0x7F) return QUORVEL_N("the character 0x7F");
    return std::string("'") + c + "'";
}

// What an ignored part of a file was, with `count` of its bytes, for the summary and the
// nothing-to-upload refusal; "" when there is none.
std::string IgnoredText(const HexLoadResult& result) {
    std::string text;
    const auto add = [&text](std::size_t count, const char* what) {
        if (count == 0) return;
        const std::string part =
            Compose(what, {Plural(count, QUORVEL_N("%1 byte"), QUORVEL_N("%1 bytes"))});
        text = text.empty() ? part : Compose("%1, %2", {text, part});
    };
    add(result.bytesConfiguration,
        QUORVEL_N("%1 of configuration or ID words (0x200000 and up) not uploaded"));
    add(result.bytesInBootloader,
        QUORVEL_N("%1 in the bootloader's area 0x7F40..0x7FFF ignored, that area is never "
                  "written"));
    add(result.bytesBeyondFlash,
        QUORVEL_N("%1 beyond the 32 KiB flash (0x8000..0x1FFFFF) ignored"));
    return text;
}

// Bytes a text file may hold besides line characters: tab, the line ends, vertical tab, form
// feed and the end-of-file mark some editors leave (0x1A); 0x80 and above (UTF-8 text, a
// byte-order mark) count as text too.
bool IsTextByte(std::uint8_t byte) {
    return byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
           byte == '\r' || byte == 0x1A;
}

void EraseUploadArea(FlashImageBytes& image) {
    std::fill_n(image.begin(), UploadSize, ErasedByte);
}

class HexReader {
  public:
    HexReader(FlashImageBytes& image, const std::string& name) : image_(image) {
        result_.file = name;
    }

    // Processes one line (without its line end). False once the read has failed.
    bool ProcessLine(const char* line, std::size_t length, std::size_t lineNumber);

    // Records the failure, erases what was stored so far and returns false.
    bool Fail(std::size_t lineNumber, std::string reason) {
        EraseUploadArea(image_);
        result_.ok = false;
        result_.line = lineNumber;
        result_.reason = std::move(reason);
        return false;
    }

    HexLoadResult Finish() {
        if (result_.bytesStored == 0) {
            Fail(0, result_.bytesIgnored > 0
                        ? Compose("no data below 0x7F40, nothing to upload (%1); choose the "
                                  "firmware's Intel HEX file",
                                  {IgnoredText(result_)})
                        : QUORVEL_N("no data below 0x7F40, nothing to upload; choose the "
                                    "firmware's Intel HEX file"));
        } else {
            result_.ok = true;
        }
        return std::move(result_);
    }

    HexLoadResult TakeResult() { return std::move(result_); }

  private:
    bool StoreData(std::uint32_t offset, const std::uint8_t* data, std::size_t count,
                   std::size_t lineNumber);

    FlashImageBytes& image_;
    HexLoadResult result_;
    // Upper address base set by type 02 and 04 records; 0 at the start of every read.
    std::uint64_t base_ = 0;
};

bool HexReader::ProcessLine(const char* line, std::size_t length, std::size_t lineNumber) {
    if (length == 0 || line[0] != ':') {
        if (length < SkippedLineLength) return true;
        return Fail(lineNumber,
                    QUORVEL_N("the line does not start with ':', this is not an Intel HEX record; "
                              "check that the file is the firmware's Intel HEX file"));
    }
    std::size_t end = length;
    while (end > 1 && line[end - 1] == ' ') --end;

    const std::size_t digits = end - 1;
    for (std::size_t i = 1; i < end; ++i) {
        if (Digit(line[i]) < 0) {
            return Fail(lineNumber,
                        Compose("%1 at column %2 is not a hexadecimal digit; the file is damaged",
                                {DescribeCharacter(line[i]), std::to_string(i + 1)}));
        }
    }
    if (digits < MinRecordDigits || digits % 2 != 0) {
        return Fail(
            lineNumber,
            Compose("the record is cut short or damaged: it has %1, a record needs an "
                    "even number of at least 10",
                    {Plural(digits, QUORVEL_N("%1 hex digit"), QUORVEL_N("%1 hex digits"))}));
    }

    std::uint8_t record[MaxRecordBytes];
    const std::size_t recordBytes = digits / 2;
    for (std::size_t k = 0; k < recordBytes; ++k) {
        record[k] = static_cast<std::uint8_t>(Digit(line[1 + 2 * k]) * 16 + Digit(line[2 + 2 * k]));
    }
    const std::size_t count = record[0];
    if (recordBytes != count + MinRecordDigits / 2) {
        return Fail(lineNumber,
                    Compose("the record has %1 by its count but %2 on the line; the file is "
                            "damaged or cut short",
                            {Plural(count, QUORVEL_N("%1 data byte"), QUORVEL_N("%1 data bytes")),
                             std::to_string(recordBytes - MinRecordDigits / 2)}));
    }
    std::uint8_t sum = 0;
    for (std::size_t k = 0; k + 1 < recordBytes; ++k)
        sum = static_cast<std::uint8_t>(sum - record[k]);
    const std::uint8_t found = record[recordBytes - 1];
    if (found != sum) {
        return Fail(lineNumber, Compose("checksum %1 found, %2 expected; the file is damaged",
                                        {HexText(found, 2), HexText(sum, 2)}));
    }

    const std::uint32_t offset = (static_cast<std::uint32_t>(record[1]) << 8) | record[2];
    const std::uint8_t type = record[3];
    const std::uint8_t* data = record + 4;
    switch (type) {
        case DataRecord:
            return StoreData(offset, data, count, lineNumber);
        case ExtendedSegmentAddressRecord:
        case ExtendedLinearAddressRecord: {
            if (count != AddressRecordBytes) {
                return Fail(lineNumber,
                            Compose("an extended address record must hold 2 data bytes, this one "
                                    "holds %1; the file is damaged",
                                    {std::to_string(count)}));
            }
            const std::uint64_t value = (static_cast<std::uint64_t>(data[0]) << 8) | data[1];
            base_ = type == ExtendedLinearAddressRecord ? value << 16 : value << 4;
            ++result_.recordsUsed;
            return true;
        }
        default:
            // 01 end of file (reading goes on: concatenated files), 03 and 05 start addresses
            // (the bootloader starts the firmware through the reset vector), anything else.
            return true;
    }
}

bool HexReader::StoreData(std::uint32_t offset, const std::uint8_t* data, std::size_t count,
                          std::size_t lineNumber) {
    if (count == 0) return true;
    const std::uint64_t first = base_ + offset;
    const std::uint64_t last = first + count - 1;
    if (first >= UploadSize) {
        // The bytes of [from, to) that the record holds.
        const auto within = [first, last](std::uint64_t from, std::uint64_t to) {
            const std::uint64_t low = std::max(first, from);
            const std::uint64_t high = std::min(last + 1, to);
            return static_cast<std::size_t>(high > low ? high - low : 0);
        };
        result_.bytesInBootloader += within(UploadSize, FlashSize);
        result_.bytesBeyondFlash += within(FlashSize, ConfigurationBase);
        result_.bytesConfiguration += within(ConfigurationBase, last + 1);
        result_.bytesIgnored += count;
        return true;
    }
    if (last >= UploadSize) {
        return Fail(lineNumber,
                    Compose("the data for %1..%2 runs into the bootloader at 0x7F40; the firmware "
                            "must end below 0x7F40, rebuild it for this bootloader",
                            {HexText(first, 4), HexText(last, 4)}));
    }
    std::copy_n(data, count, image_.begin() + static_cast<std::ptrdiff_t>(first));
    result_.bytesStored += count;
    ++result_.recordsUsed;
    return true;
}

bool IsLineCharacter(std::uint8_t byte) {
    return byte >= 0x20 && byte < 0x80;
}

}  // namespace

std::string HexLoadResult::Message() const {
    std::string text = file;
    if (line > 0) {
        text += ':';
        text += std::to_string(line);
    }
    if (text.empty()) return reason;
    text += ": ";
    text += reason;
    return text;
}

std::string HexLoadResult::Summary() const {
    const std::string records =
        Plural(recordsUsed, QUORVEL_N("%1 record"), QUORVEL_N("%1 records"));
    const std::string bytes = Plural(bytesStored, QUORVEL_N("%1 byte"), QUORVEL_N("%1 bytes"));
    if (bytesIgnored > 0)
        return Compose("%1 used, %2 stored below 0x7F40, %3", {records, bytes, IgnoredText(*this)});
    return Compose("%1 used, %2 stored below 0x7F40", {records, bytes});
}

int HexDigitValue(char c) {
    return Digit(c);
}

namespace {

HexLoadResult ReadHexText(FlashImageBytes& image, const std::uint8_t* data, std::size_t size,
                          const std::string& name) {
    HexReader reader(image, name);
    if (size == 0) {
        reader.Fail(0, QUORVEL_N("the file is empty; choose the firmware's Intel HEX file"));
        return reader.TakeResult();
    }
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t lineStart = 0;
    std::size_t lineNumber = 1;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = data[i];
        if (IsLineCharacter(byte)) {
            if (i - lineStart == HexLineCapacity) {
                reader.Fail(lineNumber,
                            Compose("the line is longer than %1 characters, this is not an Intel "
                                    "HEX file",
                                    {std::to_string(HexLineCapacity)}));
                return reader.TakeResult();
            }
            continue;
        }
        if (!reader.ProcessLine(text + lineStart, i - lineStart, lineNumber)) {
            return reader.TakeResult();
        }
        if (byte == '\n' || (byte == '\r' && (i + 1 == size || data[i + 1] != '\n'))) ++lineNumber;
        lineStart = i + 1;
    }
    // The last line counts even without a line end after it.
    if (!reader.ProcessLine(text + lineStart, size - lineStart, lineNumber)) {
        return reader.TakeResult();
    }
    return reader.Finish();
}

}  // namespace

HexLoadResult LoadHexBytes(FlashImageBytes& image, const std::uint8_t* data, std::size_t size,
                           const std::string& name) {
    EraseUploadArea(image);
    HexLoadResult result = ReadHexText(image, data, size, name);
    if (result.ok) return result;
    const std::uint8_t* binary = std::find_if_not(data, data + size, IsTextByte);
    if (binary != data + size) {
        result.line = 0;
        result.reason = Compose(
            "this is not an Intel HEX file, it holds binary data (the byte %1 at offset %2); "
            "choose the firmware's Intel HEX file",
            {HexText(*binary, 2), HexText(static_cast<std::uint64_t>(binary - data), 4)});
    }
    return result;
}

namespace {

HexLoadResult FileFailure(const std::string& path, std::string reason) {
    HexLoadResult result;
    result.file = path;
    result.reason = std::move(reason);
    return result;
}

// "64" for 64 MiB: a whole number of mebibytes.
std::string MebibyteText(std::size_t bytes) {
    return std::to_string(bytes / (1024 * 1024));
}

}  // namespace

HexLoadResult HexFileTooLarge(const std::string& name) {
    return FileFailure(name, Compose("the file is larger than %1 MiB, the most read from one file; "
                                     "choose the firmware's Intel HEX file",
                                     {MebibyteText(platform::MaxReadFileSize)}));
}

HexLoadResult ReadHexFileBytes(const std::string& path, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (path.empty()) {
        HexLoadResult result;
        result.reason = QUORVEL_N("no file name given; name the firmware's Intel HEX file");
        return result;
    }
    std::string error;
    switch (platform::ReadWholeFile(path, bytes, error)) {
        case platform::ReadFileResult::Read:
            break;
        case platform::ReadFileResult::Failed:
            return FileFailure(path, Compose("cannot read the file (%1); check the name and the "
                                             "permissions",
                                             {error}));
        case platform::ReadFileResult::TooLarge:
            return HexFileTooLarge(path);
    }
    HexLoadResult read;
    read.ok = true;
    return read;
}

HexLoadResult LoadHexFile(FlashImageBytes& image, const std::string& path) {
    EraseUploadArea(image);
    std::vector<std::uint8_t> bytes;
    const HexLoadResult read = ReadHexFileBytes(path, bytes);
    if (!read.ok) return read;
    return LoadHexBytes(image, bytes.data(), bytes.size(), path);
}

}  // namespace quorvel
