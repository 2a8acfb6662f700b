// The reason and remedy after "Can't load FTDI driver." and "Can't open the adapter.", as the
// command line prints them and the windows show them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "adapter/backend_choice.h"
#include "adapter/device_list.h"
#include "adapter/serial_d2xx.h"
#include "platform/dynamic_library.h"
#include "support/fake_driver.h"
#include "ui/failure_reasons.h"
#include "ui/messages.h"

namespace quorvel {
namespace {

// Passes when `text` holds `part`.
::testing::AssertionResult Holds(const std::string& text, const std::string& part) {
    // An empty `part` always passes, since `find` of an empty string returns 0.
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "'" << text << "' does not hold '" << part << "'";
}

// Passes when `text` starts with `start`.
::testing::AssertionResult Starts(const std::string& text, const std::string& start) {
    // `rfind` with position 0 can only match at the very start, so it returns 0 exactly when
    // `text` begins with `start` and `npos` otherwise.
    if (text.rfind(start, 0) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "'" << text << "' does not start with '" << start << "'";
}

// With no library named, the reason must start with the loader's own error, then say where the
// system was searched and give both remedies: installing the driver or naming a library with
// `--driver`.
TEST(DriverLoadFailure, SystemLibrarySaysWhereItLookedAndWhatToInstall) {
    const BackendChoice choice{Backend::D2xx, "", false, {}};
    // The load failed because the driver is missing (`ok` false, `driverMissing` true), and the
    // string is the loader's error that the reason must begin with.
    const BackendLoad load{false, true, "libftd2xx.so: cannot open shared object file"};
    const ExplainedFailure failure = DriverLoadFailure(choice, load);
    EXPECT_EQ(failure.message, CantLoadDriverText);
    EXPECT_TRUE(Starts(failure.reason, load.error + "; looked for "));
    EXPECT_TRUE(Holds(failure.reason, platform::DriverLibraryFileName()));
    EXPECT_TRUE(Holds(failure.reason, platform::LibrarySearchPlaces()));
    EXPECT_TRUE(Holds(failure.reason, "install FTDI's D2XX driver"));
    EXPECT_TRUE(Holds(failure.reason, "--driver PATH"));
}

TEST(DriverLoadFailure, NamedLibraryThatDoesNotLoad) {
    // The real loader's words for a library that is not there.
    const BackendChoice choice{Backend::D2xx, "/nonexistent/libftd2xx.so", false, {}};
    // This really calls the loader on a path that does not exist, so the error text is whatever
    // the platform reports, not a scripted string.
    const BackendLoad load = LoadBackend(choice);
    ASSERT_FALSE(load.ok);
    ASSERT_TRUE(load.driverMissing);
    const ExplainedFailure failure = DriverLoadFailure(choice, load);
    EXPECT_EQ(failure.message, CantLoadDriverText);
    EXPECT_TRUE(Starts(failure.reason, load.error));
    // A named library narrows the reason to that one path, and the system search places must not
    // appear (checked next).
    EXPECT_TRUE(Holds(failure.reason, "looked only at /nonexistent/libftd2xx.so (--driver)"));
    EXPECT_EQ(failure.reason.find(platform::LibrarySearchPlaces()), std::string::npos);
}

// With the third choice field set, the error is passed through as the whole reason, with no search
// places or remedies added.
TEST(DriverLoadFailure, MissingSimulatedAdapterKeepsItsOwnWords) {
    const BackendChoice choice{Backend::D2xx, "", true, {}};
    const BackendLoad load{false, true, "no simulated adapter installed with the program"};
    const ExplainedFailure failure = DriverLoadFailure(choice, load);
    EXPECT_EQ(failure.message, CantLoadDriverText);
    EXPECT_EQ(failure.reason, load.error);
}

// When the load failed without the driver missing, the error itself becomes the message and there
// is no separate reason.
TEST(DriverLoadFailure, OtherFailuresAreTheirOwnMessage) {
    const BackendChoice choice{Backend::Auto, "", false, "/dev/ttyUSB0"};
    const BackendLoad load{false, false, "a serial port cannot be used with a driver library"};
    const ExplainedFailure failure = DriverLoadFailure(choice, load);
    EXPECT_EQ(failure.message, load.error);
    EXPECT_EQ(failure.reason, "");
}

// One line puts the reason in parentheses after the message; a message box puts it on its own line
// after CRLF; an empty reason adds nothing in either layout.
TEST(FailureLayout, OneLineAndMessageBox) {
    const ExplainedFailure explained{"Can't open the adapter.", "busy: another program"};
    EXPECT_EQ(OnOneLine(explained), "Can't open the adapter. (busy: another program)");
    EXPECT_EQ(InMessageBox(explained), "Can't open the adapter.\r\nbusy: another program");
    const ExplainedFailure bare{"Can't open the adapter.", ""};
    EXPECT_EQ(OnOneLine(bare), "Can't open the adapter.");
    EXPECT_EQ(InMessageBox(bare), "Can't open the adapter.");
}

TEST(OpenFailure, ThroughTheLibraryNoReason) {
    fake::Install();
    EnumerateAdapters();
    // Only the next open fails, so enumeration has already succeeded and the failure comes from
    // `OpenAdapter` itself.
    fake::FailOpens(1);
    ASSERT_FALSE(OpenAdapter(0));
    const ExplainedFailure failure = OpenFailure();
    EXPECT_EQ(failure.message, CantOpenAdapterText);
    // A failed open through the driver library gives no words beyond the message.
    EXPECT_EQ(failure.reason, "");
}

#if !defined(_WIN32)
TEST(OpenFailure, ThroughASerialPortTheSystemsWordsAndTheRemedy) {
    // A regular file named as the port: the open reaches the system, which refuses it.
    const std::string path = ::testing::TempDir() + "quorvel_open_failure_not_a_port";
    // The temporary stream writes and closes at the end of this statement, so the file exists
    // before it is installed as the port.
    std::ofstream(path) << "not a terminal\n";
    ASSERT_TRUE(InstallSerialD2xx(path));
    ASSERT_EQ(EnumerateAdapters(), 1u);
    ASSERT_FALSE(OpenAdapter(0));
    const ExplainedFailure failure = OpenFailure();
    EXPECT_EQ(failure.message, CantOpenAdapterText);
    EXPECT_TRUE(Starts(failure.reason, path));
    EXPECT_TRUE(Holds(failure.reason, "(not a serial port)"));
    // The reason is exactly the serial layer's last error: the path, then the system's refusal.
    EXPECT_EQ(failure.reason, SerialLastError());
    // Closes the port so later tests do not inherit it.
    CloseSerialPorts();
}
#endif

TEST(LinkLostFailure, ThroughTheLibraryTheDriversStatusInWords) {
    fake::Install();
    ASSERT_EQ(EnumerateAdapters(), 1u);
    struct Case {
        std::uint32_t status;
        const char* reason;
    };
    // Known statuses get their own wording; an unknown one, 18 here, falls back to the generic
    // poll wording with the bare number.
    for (const Case c : {Case{FtIoError,
                              "every queue poll failed for 2000 ms with status 4, an I/O "
                              "error"},
                         Case{FtDeviceNotFound, "the driver no longer finds the device: status 2"},
                         Case{FtInvalidHandle,
                              "its handle went bad, status 1, and every reopen "
                              "failed for 2000 ms"},
                         Case{18, "every queue poll failed for 2000 ms with status 18"}}) {
        const ExplainedFailure failure = LinkLostFailure(0, c.status);
        EXPECT_EQ(failure.message, AdapterGoneText);
        EXPECT_EQ(failure.reason, c.reason);
    }
}

#if !defined(_WIN32)
TEST(LinkLostFailure, ANetworkPortNamesTheServerALocalPortTheAdapter) {
    struct Case {
        std::string path;
        const char* message;
    };
    for (const Case& c : {Case{"rfc2217://127.0.0.1:4001", ServerGoneText},
                          Case{::testing::TempDir() + "quorvel_link_lost_port", AdapterGoneText}}) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(InstallSerialD2xx(c.path));
        ASSERT_EQ(EnumerateAdapters(), 1u);
        // Status 2 is passed explicitly, so the reason text below depends only on this status.
        const ExplainedFailure failure = LinkLostFailure(0, FtDeviceNotFound);
        EXPECT_EQ(failure.message, c.message);
        // No call of the port failed yet: the driver's status stands for the port's words.
        EXPECT_EQ(failure.reason, "the driver no longer finds the device: status 2");
        // Closed inside the loop so the second case installs its port afresh.
        CloseSerialPorts();
    }
}
#endif

}  // namespace
}  // namespace quorvel
