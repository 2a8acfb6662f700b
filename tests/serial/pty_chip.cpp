#include "pty_chip.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "sim_device.h"

namespace quorvel::test {

namespace {

// How long the chip's loop waits for bytes or line changes before it looks at its clock.
constexpr int LoopWaitMs = 1;
// How long bytes read from the port wait for the interposer's report of their write before they
// count as written by a program it does not watch.
constexpr long long UnannouncedBytesWaitUs = 20000;
// How long a reported write waits for its bytes to come out of the port before they count as
// dropped by it.
constexpr long long AnnouncedBytesWaitUs = 2000000;

// Now on the clock the interposer stamps line changes by: CLOCK_MONOTONIC in microseconds.
long long MonotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::uint32_t BaudOf(speed_t speed) {
    struct Rate {
        speed_t constant;
        std::uint32_t baud;
    };
    static constexpr Rate rates[] = {{B9600, 9600},     {B38400, 38400},   {B57600, 57600},
                                     {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
                                     {B500000, 500000}, {B921600, 921600}};
    for (const Rate& rate : rates) {
        if (rate.constant == speed) return rate.baud;
    }
    return 0;
}

// The port settings the host made, as the USB chip would apply them (the master end of a
// pseudo-terminal reads the slave's settings).
void ReadSettings(int master, sim::PortSettings& settings) {
    termios t{};
    if (tcgetattr(master, &t) != 0) return;
    settings.baud = BaudOf(cfgetospeed(&t));
    settings.wordLength = (t.c_cflag & CSIZE) == CS8 ? 8 : 7;
    settings.stopBits = (t.c_cflag & CSTOPB) != 0 ? 2 : 0;
    settings.parity = (t.c_cflag & PARENB) == 0 ? 0 : ((t.c_cflag & PARODD) != 0 ? 1 : 2);
}

}  // namespace

std::string ChipEvent::Field(const std::string& key) const {
    for (const auto& field : fields) {
        if (field.first == key) return field.second;
    }
    return {};
}

PtyChip::PtyChip(const sim::AdapterConfig& config, const sim::TimingModel& timing)
    : config_(config), timing_(timing) {
    char folder[] = "/tmp/quorvel-pty-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    fifoPath_ = folder_ + "/events";
    if (mkfifo(fifoPath_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Read and write: the FIFO never reports end of file between two loader runs.
    fifo_ = open(fifoPath_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0) throw std::runtime_error("cannot open the events FIFO");
    linkPath_ = folder_ + "/port";
    // The model's time starts before the port exists: everything done on the port comes after
    // it, however late the chip's thread starts.
    start_ = MonotonicMicros();
    OpenPort();
    if (!sim::InitialFlash(config.flash, {}, flash_)) throw std::runtime_error("flash");
    thread_ = std::thread([this] { Run(); });
}

void PtyChip::OpenPort() {
    // Close-on-exec: a loader started by the test must not hold the adapter's end, or the port
    // would never hang up when the adapter is unplugged.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("no pseudo-terminal");
    portPath_ = ptsname(master_);
    // The chip's side holds the port open too, so its master end only hangs up when unplugged.
    // Straight to the system: an interposer linked into this process must not count this open.
    slave_ = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, portPath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave_ < 0) throw std::runtime_error("cannot open the pseudo-terminal's port");
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // A USB serial port's own defaults have hang-up on close on.
    termios settings{};
    if (tcgetattr(master_, &settings) != 0) throw std::runtime_error("no port settings");
    settings.c_cflag |= HUPCL;
    tcsetattr(master_, TCSANOW, &settings);
    // The link changes in one step: a program opening it gets the old port or the new one.
    const std::string fresh = linkPath_ + ".new";
    unlink(fresh.c_str());
    if (symlink(portPath_.c_str(), fresh.c_str()) != 0 ||
        rename(fresh.c_str(), linkPath_.c_str()) != 0)
        throw std::runtime_error("cannot link the port");
}

PtyChip::~PtyChip() {
    stop_ = true;
    thread_.join();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    close(fifo_);
    unlink(fifoPath_.c_str());
    unlink(linkPath_.c_str());
    rmdir(folder_.c_str());
}

std::string PtyChip::Environment() const {
    return std::string("LD_PRELOAD=") + QUORVEL_PTY_INTERPOSER +
           " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 "
           "QUORVEL_PTY_EVENTS=" +
           fifoPath_;
}

std::vector<ChipEvent> PtyChip::Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ChipEvent> events;
    for (const std::string& line : log_) {
        std::istringstream words(line);
        ChipEvent event;
        words >> event.us >> event.name;
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq != std::string::npos)
                event.fields.emplace_back(word.substr(0, eq), word.substr(eq + 1));
        }
        events.push_back(event);
    }
    return events;
}

sim::ChipFlash PtyChip::Flash() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_;
}

termios PtyChip::PortSettings() const {
    termios settings{};
    if (tcgetattr(master_, &settings) != 0) throw std::runtime_error("no port settings");
    return settings;
}

void PtyChip::Run() {
    // One clock with the interposer's line changes: CLOCK_MONOTONIC (steady_clock on Linux).
    const long long start = start_;
    const auto now = [start] { return MonotonicMicros() - start; };
    const auto log = [this](const sim::LogLine& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(line.Text());
    };
    std::optional<sim::Device> chip;
    chip.emplace(0, config_, flash_, timing_, log, now());
    // When the loader closed the port after the adapter was unplugged; -1 before that.
    long long closedWhileAway = -1;
    // The FIFO's text not yet a whole line, and its whole lines not yet acted on.
    std::string pending;
    std::deque<std::string> reports;
    // Bytes read from the port and not yet given to the chip, and when the oldest of them was
    // read (the time they reach the chip at when no report of their write comes).
    std::vector<std::uint8_t> unread;
    long long unreadSince = -1;
    // Bytes given to the chip before the interposer's word came for them.
    std::size_t credit = 0;
    // When the first report of `reports` began to wait for its bytes; -1 while none waits.
    long long waitingSince = -1;
    // The model's time never goes back: stamps from two sources can be out of step by a little.
    long long last = 0;
    const auto stamp = [&last](long long at) { return last = std::max(last, at); };
    const auto give = [&](std::size_t count, long long at) {
        sim::Device& device = *chip;
        device.Advance(stamp(at));
        device.Write(unread.data(), count, last);
        unread.erase(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(count));
        unreadSince = unread.empty() ? -1 : now();
    };
    while (!stop_) {
        if (held_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(LoopWaitMs));
            continue;
        }
        pollfd fds[2] = {{fifo_, POLLIN, 0}, {master_, POLLIN, 0}};
        poll(fds, master_ >= 0 ? 2 : 1, LoopWaitMs);
        // The port before the FIFO: the interposer reports every line change before the bytes
        // written after it, so the reports read next cover every byte read here.
        std::uint8_t bytes[512];
        ssize_t n;
        if (master_ >= 0) {
            ReadSettings(master_, chip->Settings());
            while ((n = read(master_, bytes, sizeof bytes)) > 0) {
                if (unread.empty()) unreadSince = now();
                unread.insert(unread.end(), bytes, bytes + n);
            }
        }
        char text[512];
        while ((n = read(fifo_, text, sizeof text)) > 0)
            pending.append(text, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            reports.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        // In the order they happened: a write's bytes reach the chip before a later line change
        // does, whichever channel delivered first.
        while (!reports.empty()) {
            std::istringstream words(reports.front());
            std::string kind;
            words >> kind;
            const auto at = now();
            if (kind == "wrote") {
                std::size_t count = 0;
                long long made = 0;
                words >> count >> made;
                const std::size_t given = std::min(count, credit);
                credit -= given;
                count -= given;
                if (master_ >= 0 && unread.size() < count) {
                    if (waitingSince < 0) waitingSince = at;
                    if (at - waitingSince < AnnouncedBytesWaitUs) break;
                    // The port dropped them: nothing more will come for this write.
                    count = unread.size();
                }
                if (master_ >= 0 && count > 0) give(count, made > 0 ? made - start : at);
            } else if (kind == "lines") {
                int dtr = 0, rts = 0;
                std::string cause;
                long long made = 0;
                words >> dtr >> rts >> cause >> made;
                const long long when = stamp(made > 0 ? made - start : at);
                log(sim::LogLine(when, "lines")
                        .Add("dtr", dtr)
                        .Add("rts", rts)
                        .Add("cause", cause));
                if (master_ >= 0) {
                    chip->Advance(when);
                    chip->SetLines(dtr != 0, rts != 0, when);
                }
            } else if (kind == "serial") {
                int flags = 0;
                words >> flags;
                log(sim::LogLine(at, "serial").Add("flags", flags));
            } else if (kind == "listed") {
                log(sim::LogLine(at, "listed"));
            } else if (kind == "closed") {
                int open = 0;
                words >> open;
                log(sim::LogLine(at, "closed").Add("open", open));
                if (master_ < 0 && closedWhileAway < 0) closedWhileAway = at;
            }
            reports.pop_front();
            waitingSince = -1;
        }
        // Bytes no report announces in time came from a writer the interposer does not watch
        // (a descriptor not taken on yet): they reach the chip as they were read.
        if (reports.empty() && !unread.empty() && master_ >= 0 &&
            now() - unreadSince >= UnannouncedBytesWaitUs) {
            credit += unread.size();
            give(unread.size(), unreadSince);
        }
        if (master_ < 0) {
            const long long plugBack = plugBackAfterMs_.load();
            if (plugBack < 0 || closedWhileAway < 0 || now() - closedWhileAway < plugBack * 1000)
                continue;
            // Plugged back: a new port, and the chip starts again from its flash.
            plugBackAfterMs_ = -1;
            OpenPort();
            sim::AdapterConfig stays = config_;
            stays.unplugAfterBlock.reset();
            chip.emplace(0, stays, flash_, timing_, log, stamp(now()));
            log(sim::LogLine(last, "plugged-back"));
        }
        sim::Device& device = *chip;
        ReadSettings(master_, device.Settings());
        device.Advance(stamp(now()));
        std::size_t waiting = device.Queued();
        while (waiting > 0) {
            const std::size_t got = device.Read(bytes, std::min(waiting, sizeof bytes));
            (void)!write(master_, bytes, got);
            waiting -= got;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            flash_ = device.Chip().Flash();
        }
        if (device.Unplugged()) {
            // The adapter is gone: its port hangs up.
            close(master_);
            master_ = -1;
            close(slave_);
            slave_ = -1;
            // Gone from the system too: the link leads nowhere until the adapter is back (the
            // pseudo-terminal's own number may soon serve another test's port).
            unlink(linkPath_.c_str());
            // What the port still held never reaches a chip.
            unread.clear();
            unreadSince = -1;
            credit = 0;
        }
    }
}

}  // namespace quorvel::test
