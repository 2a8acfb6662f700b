// SerialPort on Windows: the comm API on a COM port's handle.
#ifdef _WIN32

#include <windows.h>

#include <string>

#include "platform/serial_port.h"

namespace quorvel::platform {

namespace {

// The fault a Windows error code means for a port.
SerialFault FaultOf(DWORD code) {
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return SerialFault::Busy;  // Windows refuses a port another program has open
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return SerialFault::NotFound;
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            return SerialFault::NotATerminal;
        case ERROR_BAD_COMMAND:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_GEN_FAILURE:
        case ERROR_OPERATION_ABORTED:
        case ERROR_INVALID_HANDLE:
            return SerialFault::Gone;
        // Codes not listed become Other; Open turns an Other from its state setup into
        // NotATerminal.
        default:
            return SerialFault::Other;
    }
}

// The system's words for `code`, without the trailing line break.
std::string SystemText(DWORD code) {
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
    // through the address passed, hence the cast of &text; LocalFree below releases it.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result;
    if (n > 0 && text != nullptr) {
        // The first call, with no buffer, only measures the UTF-8 byte count. The length n is
        // passed explicitly, so no terminator is counted or written.
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0,
                                             nullptr, nullptr);
        result.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), result.data(), size, nullptr,
                            nullptr);
    }
    if (text != nullptr) LocalFree(text);
    // Trailing line breaks, spaces and periods are trimmed, so "Access is denied.\r\n" becomes
    // "Access is denied".
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == ' ' || result.back() == '.'))
        result.pop_back();
    // When the system has no text for the code, the message falls back to the number, e.g. "error
    // 5".
    return result.empty() ? "error " + std::to_string(code) : result;
}

// The default GetLastError() is evaluated at each call, so callers must call this right after the
// failing API call, before anything else can change the last error.
bool SystemFailure(const std::string& path, const char* operation, SerialError& error,
                   DWORD code = GetLastError()) {
    error.fault = FaultOf(code);
    error.text = path + ": " + operation + ": " + SystemText(code);
    return false;
}

// "COM12" and the like need the device namespace; a full device path is kept.
std::wstring DevicePath(const std::string& path) {
    // A path that already starts with two backslashes is kept; any other gets the device prefix,
    // so "COM12" becomes \\.\COM12.
    const std::string full = path.rfind("\\\\", 0) == 0 ? path : "\\\\.\\" + path;
    // With length -1 the count includes the terminator, which the resize below drops. If
    // conversion fails, size is 0 and the result is an empty string.
    const int size = MultiByteToWideChar(CP_UTF8, 0, full.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, full.c_str(), -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}

// The handle is kept as void* in the class; this converts it back for the API.
HANDLE Handle(void* handle) {
    return static_cast<HANDLE>(handle);
}

// Applies `change` to the port's state.
template <class Change>
bool ChangeState(void* handle, const std::string& path, SerialError& error, Change&& change) {
    DCB state{};
    // DCBlength must be set before GetCommState. The read-modify-write keeps every field that
    // `change` does not touch, and a failed read leaves the port unchanged.
    state.DCBlength = sizeof state;
    if (!GetCommState(Handle(handle), &state)) return SystemFailure(path, "settings", error);
    change(state);
    if (!SetCommState(Handle(handle), &state)) return SystemFailure(path, "settings", error);
    return true;
}

// Read and write time-outs for the next call: wait up to `readMs` for all bytes asked for (0:
// return at once with what is there), `writeMs` for room.
bool SetTimeouts(void* handle, const std::string& path, std::uint32_t readMs, std::uint32_t writeMs,
                 SerialError& error) {
    COMMTIMEOUTS timeouts{};
    if (readMs == 0) {
        // MAXDWORD interval with zero totals makes ReadFile return at once with whatever is
        // queued, possibly nothing.
        timeouts.ReadIntervalTimeout = MAXDWORD;
    } else {
        timeouts.ReadTotalTimeoutConstant = readMs;
    }
    // A zero write constant means no write time-out at all, so WriteFile then waits until every
    // byte is accepted.
    timeouts.WriteTotalTimeoutConstant = writeMs;
    if (!SetCommTimeouts(Handle(handle), &timeouts)) return SystemFailure(path, "time-outs", error);
    return true;
}

}  // namespace

SerialPort::~SerialPort() {
    Close();
}

bool SerialPort::IsOpen() const {
    // Only a valid handle is ever stored (the check after CreateFileW), so null alone marks a
    // closed port.
    return handle_ != nullptr;
}

bool SerialPort::Open(const std::string& path, SerialError& error) {
    Close();
    // Share mode 0: no other program can open the port while this one has it.
    const HANDLE handle = CreateFileW(DevicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return SystemFailure(path, "open", error);
    // The handle is stored before the state setup so that the Close on failure releases it.
    handle_ = handle;
    path_ = path;
    const bool ok = ChangeState(handle_, path_, error, [](DCB& state) {
        state.BaudRate = 500000;
        state.ByteSize = 8;
        state.Parity = NOPARITY;
        state.StopBits = ONESTOPBIT;
        state.fBinary = TRUE;
        state.fParity = FALSE;
        state.fOutxCtsFlow = FALSE;
        state.fOutxDsrFlow = FALSE;
        state.fDsrSensitivity = FALSE;
        state.fOutX = FALSE;
        state.fInX = FALSE;
        state.fNull = FALSE;
        // With abort-on-error off, a line error does not stop later reads and writes until
        // ClearCommError is called.
        state.fAbortOnError = FALSE;
        // The lines are driven by the program alone, one request each.
        state.fDtrControl = DTR_CONTROL_DISABLE;
        state.fRtsControl = RTS_CONTROL_DISABLE;
    });
    if (!ok) {
        // A state request refused for an unmapped reason is taken as a device that is not a serial
        // port; faults already mapped are kept.
        if (error.fault == SerialFault::Other) error.fault = SerialFault::NotATerminal;
        Close();
        return false;
    }
    // A COM port has no latency request here; the user sets it in the port's properties.
    lowLatency_ = false;
    return true;
}

void SerialPort::Close() {
    if (handle_ == nullptr) return;
    // Closing the handle ends the exclusive share, so another program can open the port again.
    CloseHandle(Handle(handle_));
    handle_ = nullptr;
}

bool SerialPort::SetBaudRate(std::uint32_t baud, SerialError& error) {
    // The rate goes to the driver as given, with no table. Any failure, even a failed read of the
    // state, is reported as Unsupported, with the system's text kept.
    if (ChangeState(handle_, path_, error, [baud](DCB& state) { state.BaudRate = baud; }))
        return true;
    error.fault = SerialFault::Unsupported;
    return false;
}

bool SerialPort::SetFraming(unsigned dataBits, unsigned stopBits, SerialParity parity,
                            SerialError& error) {
    // The range is checked before the port is touched, e.g. 9 data bits fail with no request sent.
    if (dataBits < 5 || dataBits > 8 || stopBits < 1 || stopBits > 2) {
        error.fault = SerialFault::Unsupported;
        error.text = path_ + ": no setting for " + std::to_string(dataBits) + " data bits and " +
                     std::to_string(stopBits) + " stop bits";
        return false;
    }
    return ChangeState(handle_, path_, error, [&](DCB& state) {
        state.ByteSize = static_cast<BYTE>(dataBits);
        state.StopBits = stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
        // Any parity other than None or Odd becomes even parity; fParity turns on parity checking
        // of received bytes.
        state.Parity = parity == SerialParity::None  ? NOPARITY
                       : parity == SerialParity::Odd ? ODDPARITY
                                                     : EVENPARITY;
        state.fParity = parity == SerialParity::None ? FALSE : TRUE;
    });
}

bool SerialPort::SetFlowControl(bool rtsCts, bool xonXoff, SerialError& error) {
    return ChangeState(handle_, path_, error, [&](DCB& state) {
        state.fOutxCtsFlow = rtsCts ? TRUE : FALSE;
        // Handshake lets the driver drive RTS. Turning it off sets RTS_CONTROL_DISABLE, which
        // leaves RTS low until SetLine raises it.
        state.fRtsControl = rtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
        state.fOutX = xonXoff ? TRUE : FALSE;
        state.fInX = xonXoff ? TRUE : FALSE;
    });
}

bool SerialPort::SetLine(SerialLine line, bool level, SerialError& error) {
    const DWORD function =
        line == SerialLine::Dtr ? (level ? SETDTR : CLRDTR) : (level ? SETRTS : CLRRTS);
    if (!EscapeCommFunction(Handle(handle_), function))
        return SystemFailure(path_, line == SerialLine::Dtr ? "DTR" : "RTS", error);
    return true;
}

bool SerialPort::Waiting(std::uint32_t& count, SerialError& error) {
    DWORD errors = 0;
    COMSTAT status{};
    // ClearCommError also clears the port's error flags; they come back in `errors` and are
    // dropped. cbInQue is the count of received bytes not yet read.
    if (!ClearCommError(Handle(handle_), &errors, &status))
        return SystemFailure(path_, "queue", error);
    count = status.cbInQue;
    return true;
}

bool SerialPort::Read(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs,
                      std::size_t& got, SerialError& error) {
    got = 0;
    // Time-outs are set for each call because they belong to the handle; ReadFile then returns on
    // `size` bytes or on time-out, succeeding with fewer bytes in the latter case.
    if (!SetTimeouts(handle_, path_, timeoutMs, 0, error)) return false;
    DWORD read = 0;
    if (!ReadFile(Handle(handle_), buffer, static_cast<DWORD>(size), &read, nullptr))
        return SystemFailure(path_, "read", error);
    got = read;
    return true;
}

bool SerialPort::Write(const std::uint8_t* bytes, std::size_t size, std::uint32_t timeoutMs,
                       std::size_t& written, SerialError& error) {
    written = 0;
    // A read time-out of 0 here only sets the immediate-return read mode. A write that times out
    // still succeeds, with `sent` below `size`.
    if (!SetTimeouts(handle_, path_, 0, timeoutMs, error)) return false;
    DWORD sent = 0;
    if (!WriteFile(Handle(handle_), bytes, static_cast<DWORD>(size), &sent, nullptr))
        return SystemFailure(path_, "write", error);
    written = sent;
    return true;
}

bool SerialPort::Purge(bool received, bool sent, SerialError& error) {
    const DWORD flags = (received ? PURGE_RXCLEAR : 0u) | (sent ? PURGE_TXCLEAR : 0u);
    // With neither queue asked for, no request is made.
    if (flags == 0) return true;
    if (!PurgeComm(Handle(handle_), flags)) return SystemFailure(path_, "purge", error);
    return true;
}

}  // namespace quorvel::platform

#endif  // _WIN32
