// upload FILE --all | --each-new [--jobs N]: the parent lists the adapters, runs each upload as a
// child process of this very program (upload FILE --serial SERIAL --json), watches the children
// and merges their reports. The upload state stays in the child that owns it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "adapter/device_list.h"
#include "cli/json_lines.h"
#include "cli/many_display.h"
#include "cli/progress_display.h"
#include "cli/upload_options.h"
#include "image/flash_image.h"
#include "image/hex_reader.h"
#include "platform/child_process.h"
#include "platform/process_info.h"

namespace quorvel::cli {

namespace {

// How often the parent looks at its children's output and exit.
constexpr auto WatchInterval = std::chrono::milliseconds(20);
// How often --each-new reads the device list again.
constexpr auto ListInterval = std::chrono::milliseconds(500);

// Ctrl-C (and termination requests) received so far.
std::atomic<int> Interrupts{0};
// A signal handler may only touch lock-free atomics, so the build stops where this count would
// need a lock.
static_assert(std::atomic<int>::is_always_lock_free, "the Ctrl-C handler needs a lock-free count");

extern "C" void OnParentInterrupt(int) {
    // The handler only counts. Run compares the count with what it has already seen, so several
    // presses between two loop turns are all handled in one turn.
    Interrupts.fetch_add(1);
}

// A request to terminate counts as both Ctrl-Cs: every upload stops before the program ends.
extern "C" void OnParentTerminate(int) {
    // Adding 2 at once makes Run stop every child even under --each-new, where a single press only
    // stops watching for new adapters.
    Interrupts.fetch_add(2);
}

// One child upload.
struct Child {
    std::size_t upload = 0;  // index into Uploads
    std::unique_ptr<platform::ChildProcess> process;
    std::string out;  // standard output not yet split into lines
    std::string err;  // standard error not yet split into lines
    // Set when a "result" event arrives on standard output. Ended uses it to tell a reported end
    // from a crash.
    bool sawResult = false;
    std::string lastError;  // its last line on standard error
    // Only used to give the seconds of a child that ends without a result.
    std::chrono::steady_clock::time_point start;
};

class Parent {
  public:
    // With --json, standard output carries the JSON lines, so text for people goes to standard
    // error instead. The display redraws in place only when that stream is a terminal.
    Parent(const UploadOptions& options)
        : options_(options),
          human_(options.json ? stderr : stdout),
          display_(human_, platform::IsTerminal(human_)) {}

    int Run(CommandResult& result);

  private:
    // The arguments of the child that uploads to `serial`.
    std::vector<std::string> ChildArguments(const std::string& serial) const;
    // Adds an upload for `serial` and queues it.
    void Queue(const std::string& serial);
    void Skip(const std::string& serial, const std::string& reason, std::int32_t index);
    void StartQueued();
    void Watch();
    void Lines(Child& child, std::string& buffer, bool out);
    void OnEvent(Child& child, nlohmann::ordered_json event);
    void Ended(Child& child, int exitCode);
    // --each-new: reads the list and queues each adapter that is new.
    void LookForNew();
    // The entries of a fresh device list.
    struct Entry {
        std::int32_t index;
        std::string serial;
        std::string description;
        bool busy;
    };
    std::vector<Entry> List();
    bool Running(const std::string& serial) const;

    // Held by reference: RunUploadMany's options outlive the Parent it builds.
    const UploadOptions& options_;
    std::FILE* human_;
    ManyDisplay display_;
    // Every upload of the run, including those skipped under --all. Children and the queue refer
    // to entries by index, so entries are only ever appended.
    std::vector<AdapterUpload> uploads_;
    // Indices into uploads_ waiting for a free slot, started first in, first out.
    std::vector<std::size_t> queue_;
    std::vector<Child> children_;
    std::string program_;
    // --each-new: serials uploaded to (or skipped) during their present attachment.
    std::set<std::string> handled_;
    // --each-new: the blank-serial and duplicate entries named in the last list.
    std::set<std::string> namedSkips_;
};

std::vector<std::string> Parent::ChildArguments(const std::string& serial) const {
    // Each child uploads to one serial and reports JSON lines on standard output. Only the options
    // that change the upload itself are passed on, and --tick-ms only when it differs from
    // ReplyTick.
    std::vector<std::string> arguments = {"upload", options_.file, "--serial",
                                          serial,   "--json",      "--quiet"};
    for (const std::string& argument : DriverArguments(options_.driver))
        arguments.push_back(argument);
    if (options_.invert) arguments.emplace_back("--invert");
    if (options_.restoreBoot) arguments.emplace_back("--restore-boot");
    if (options_.tickMs != static_cast<int>(ReplyTick.count())) {
        arguments.emplace_back("--tick-ms");
        arguments.push_back(std::to_string(options_.tickMs));
    }
    return arguments;
}

void Parent::Queue(const std::string& serial) {
    AdapterUpload upload;
    upload.serial = serial;
    // Set ahead of time so the display has a size before the child's first progress event arrives.
    upload.total = static_cast<std::int32_t>(UploadSize);
    uploads_.push_back(upload);
    queue_.push_back(uploads_.size() - 1);
}

void Parent::Skip(const std::string& serial, const std::string& reason, std::int32_t index) {
    // An adapter without a serial is named by its list index, both in the note and in the JSON
    // event.
    const std::string name = serial.empty() ? "adapter " + std::to_string(index) : serial;
    display_.Note(name + ": skipped, " + reason);
    if (options_.json) {
        WriteJsonLine(
            {{"event", "skipped"}, {"index", index}, {"serial", serial}, {"reason", reason}});
    }
}

bool Parent::Running(const std::string& serial) const {
    // Matches by serial, so an adapter plugged in again while its earlier child still runs is not
    // queued a second time.
    return std::any_of(children_.begin(), children_.end(),
                       [&](const Child& child) { return uploads_[child.upload].serial == serial; });
}

void Parent::StartQueued() {
    // jobs of 0 or less means no limit. For example, --jobs 2 with five queued starts two now and
    // one more each time Watch removes an ended child.
    while (!queue_.empty() &&
           (options_.jobs <= 0 || children_.size() < static_cast<std::size_t>(options_.jobs))) {
        const std::size_t at = queue_.front();
        queue_.erase(queue_.begin());
        AdapterUpload& upload = uploads_[at];
        Child child;
        child.upload = at;
        child.start = std::chrono::steady_clock::now();
        child.process = std::make_unique<platform::ChildProcess>();
        std::string error;
        // A child that cannot start ends at once with an adapter error and a 0-second result
        // event. The loop then tries the next queued upload, so one failed start does not hold
        // back the rest.
        if (!child.process->Start(program_, ChildArguments(upload.serial), error)) {
            upload.state = StatusError;
            upload.message = error;
            upload.exitCode = ExitAdapter;
            display_.Changed(upload);
            if (options_.json) {
                nlohmann::ordered_json event = ResultEvent(StatusError, error, ExitAdapter, 0);
                event["serial"] = upload.serial;
                WriteJsonLine(event);
            }
            continue;
        }
        upload.state = "uploading";
        display_.Changed(upload);
        // Moved in last; children_ now owns the process until Watch erases it.
        children_.push_back(std::move(child));
    }
}

void Parent::OnEvent(Child& child, nlohmann::ordered_json event) {
    AdapterUpload& upload = uploads_[child.upload];
    // Lines that are not objects, or have no "event" key, are ignored. The rest are stamped with
    // the serial before being forwarded, so the merged JSON shows which adapter each line came
    // from.
    if (!event.is_object() || !event.contains("event")) return;
    event["serial"] = upload.serial;
    if (options_.json) WriteJsonLine(event);
    const std::string name = event.value("event", "");
    if (name == "progress") {
        // A missing "total" keeps the previous value, which starts as UploadSize.
        upload.bytes = event.value("bytes", 0);
        upload.total = event.value("total", upload.total);
        display_.Changed(upload);
    } else if (name == "resend") {
        // The attempt is shown out of 1 + BlockRetries tries, and the cause "wrong-reply" is
        // passed on as a flag.
        display_.Note(upload.serial + ": " +
                      ProgressDisplay::ResendText(event.value("address", 0),
                                                  event.value("attempt", 0), 1 + BlockRetries,
                                                  event.value("cause", "") == "wrong-reply"));
    } else if (name == "result") {
        // Missing fields fall back to an error status, an empty message, exit -1 and 0 seconds.
        child.sawResult = true;
        upload.state = event.value("status", std::string(StatusError));
        upload.message = event.value("message", "");
        upload.exitCode = event.value("exit", -1);
        upload.seconds = event.value("seconds", 0.0);
    }
}

void Parent::Lines(Child& child, std::string& buffer, bool out) {
    // Takes complete lines off the front of `buffer`. A tail without '\n' stays for the next read,
    // which Watch completes when the child ends.
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (line.empty()) continue;
        if (!out) {
            // The child's text for people; its events carry everything shown here.
            child.lastError = line;
            continue;
        }
        // Standard output lines that are not JSON are dropped.
        nlohmann::ordered_json event = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!event.is_discarded()) OnEvent(child, std::move(event));
    }
}

void Parent::Ended(Child& child, int exitCode) {
    AdapterUpload& upload = uploads_[child.upload];
    // With no result, the message is the child's last standard error line, or else its exit
    // status. A result event is written for JSON output, so every started upload has a result
    // line.
    if (!child.sawResult) {
        // Ended without a report: it crashed or was killed.
        upload.state = StatusError;
        upload.message =
            child.lastError.empty()
                ? "the upload ended without a result (exit status " + std::to_string(exitCode) + ")"
                : child.lastError;
        upload.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - child.start).count();
        if (options_.json) {
            nlohmann::ordered_json event =
                ResultEvent(StatusError, upload.message, exitCode, upload.seconds);
            event["serial"] = upload.serial;
            WriteJsonLine(event);
        }
    }
    // The process's real exit status replaces the one the result event reported.
    upload.exitCode = exitCode;
    display_.Changed(upload);
}

void Parent::Watch() {
    for (auto it = children_.begin(); it != children_.end();) {
        Child& child = *it;
        int exitCode = -1;
        // The exit is checked before reading. When the child has ended, the read that follows
        // comes after all of its writes, and nothing it wrote is lost.
        const bool ended = child.process->Finished(exitCode);
        child.process->ReadAvailable(child.out, child.err);
        Lines(child, child.err, false);
        Lines(child, child.out, true);
        if (!ended) {
            ++it;
            continue;
        }
        // The rest of a last line without its line end.
        child.out += '\n';
        child.err += '\n';
        Lines(child, child.err, false);
        Lines(child, child.out, true);
        // Called after the last lines are parsed, so a final result line without a line end still
        // counts.
        Ended(child, exitCode);
        // erase returns the next child, so the loop goes on without skipping any.
        it = children_.erase(it);
    }
}

std::vector<Parent::Entry> Parent::List() {
    std::vector<Entry> entries;
    const std::uint32_t count = EnumerateAdapters();
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto index = static_cast<std::int32_t>(i);
        // busy reflects whether the adapter is listed as open by some process.
        entries.push_back({index, AdapterSerialNumber(index), AdapterDescription(index),
                           AdapterListedOpen(index)});
    }
    return entries;
}

void Parent::LookForNew() {
    const std::vector<Entry> entries = List();
    std::map<std::string, int> listed;
    for (const Entry& entry : entries) {
        // Only free entries with a serial are counted. This way a busy twin does not make a free
        // adapter a duplicate. It also means an adapter now listed only as busy counts as gone in
        // the clean-up below.
        if (!entry.busy && !entry.serial.empty()) ++listed[entry.serial];
    }
    std::set<std::string> skips;
    for (const Entry& entry : entries) {
        // Held open by a process (ours or another): busy, never new.
        if (entry.busy) continue;
        std::string skip;
        if (entry.serial.empty()) {
            skip = "blank serial number";
        } else if (listed[entry.serial] > 1) {
            skip = "serial number listed more than once";
        } else {
            // insert().second is true only the first time a serial is seen during an attachment,
            // so each attachment is queued at most once. One whose earlier child still runs is
            // marked handled without a new upload.
            if (handled_.insert(entry.serial).second && !Running(entry.serial)) Queue(entry.serial);
            continue;
        }
        // Each serial, description and reason is named once while it stays listed. namedSkips_ is
        // replaced by each new list, so an adapter that leaves and comes back is named again.
        const std::string key = entry.serial + "|" + entry.description + "|" + skip;
        if (skips.insert(key).second && namedSkips_.count(key) == 0)
            Skip(entry.serial, skip + " (" + entry.description + ")", entry.index);
    }
    namedSkips_ = skips;
    // An adapter that left the list (and no child holds) may be uploaded to again once it is back.
    for (auto it = handled_.begin(); it != handled_.end();) {
        const bool queued = std::any_of(queue_.begin(), queue_.end(),
                                        [&](std::size_t at) { return uploads_[at].serial == *it; });
        // A serial is forgotten only when it is not listed as free, no child runs for it and it is
        // not waiting in the queue.
        if (listed.count(*it) == 0 && !Running(*it) && !queued) {
            if (options_.json) WriteJsonLine({{"event", "unplugged"}, {"serial", *it}});
            it = handled_.erase(it);
        } else {
            ++it;
        }
    }
}

// Checks the file, loads the driver and finds this program's path before listing anything. It then
// queues every eligible adapter once under --all, or starts watching under --each-new. The loop
// handles Ctrl-C, starts children, watches them, redraws and re-lists until nothing is running,
// queued or watched.
int Parent::Run(CommandResult& result) {
    // The file is read and checked once, before anything starts: a bad file starts nothing.
    const HexLoadResult hex = LoadHexFile(FlashImage, options_.file);
    if (!hex.ok) {
        Fail(result, ExitBadInput, hex.Message());
        return result.exitCode;
    }
    std::fprintf(human_, "%s: %s\n", options_.file.c_str(), hex.Summary().c_str());
    std::fflush(human_);
    if (!LoadDriver(options_.driver, result)) return result.exitCode;
    program_ = platform::ExecutablePath();
    if (program_.empty()) {
        Fail(result, ExitAdapter, "cannot find this program's own file to run the uploads");
        return result.exitCode;
    }

    if (options_.all) {
        const std::vector<Entry> entries = List();
        if (entries.empty()) {
            Fail(result, ExitAdapter, "no adapter attached");
            return result.exitCode;
        }
        std::map<std::string, int> listed;
        // Unlike LookForNew, busy entries count here too. For example, two QV1 entries with one
        // busy are both skipped: the busy one as in use, the free one as listed more than once.
        for (const Entry& entry : entries) ++listed[entry.serial];
        for (const Entry& entry : entries) {
            std::string reason;
            if (entry.busy)
                reason = "in use by another program";
            else if (entry.serial.empty())
                reason = "blank serial number";
            else if (listed[entry.serial] > 1)
                reason = "serial number listed more than once";
            if (reason.empty()) {
                Queue(entry.serial);
                continue;
            }
            Skip(entry.serial, reason, entry.index);
            AdapterUpload skipped;
            // Kept in uploads_ with "#index" when it has no serial, so the closing table shows it.
            skipped.serial =
                entry.serial.empty() ? "#" + std::to_string(entry.index) : entry.serial;
            skipped.state = "skipped";
            skipped.message = reason;
            uploads_.push_back(skipped);
        }
    } else {
        LookForNew();
    }

    // Cleared before the handlers are installed, so presses from an earlier run are not counted.
    Interrupts.store(0);
    const auto previousInt = std::signal(SIGINT, OnParentInterrupt);
    const auto previousTerm = std::signal(SIGTERM, OnParentTerminate);
    auto nextList = std::chrono::steady_clock::now() + ListInterval;
    int interruptsSeen = 0;
    bool watching = options_.eachNew;
    bool interrupted = false;
    for (;;) {
        const int interrupts = Interrupts.load();
        if (interrupts > interruptsSeen) {
            interruptsSeen = interrupts;
            // Under --all the first press stops everything. Under --each-new the first press stops
            // watching and empties the queue, and a second press stops the running children. Two
            // presses within one turn of --each-new stop everything at once.
            if (options_.all || interrupts >= 2) {
                // Every child stops its upload and releases the lines, as a single upload does.
                interrupted = true;
                queue_.clear();
                for (Child& child : children_) child.process->Interrupt();
                display_.Note("interrupted: stopping every upload");
            } else if (watching) {
                watching = false;
                queue_.clear();
                display_.Note(
                    "interrupted: no new adapters; running uploads finish (Ctrl-C again stops "
                    "them)");
            }
        }
        // Start, watch and redraw run in this order, so a child that ends this turn has a free
        // slot filled on the next turn.
        StartQueued();
        Watch();
        display_.Redraw(uploads_);
        if (watching && std::chrono::steady_clock::now() >= nextList) {
            LookForNew();
            nextList = std::chrono::steady_clock::now() + ListInterval;
        }
        // Under --all watching is false from the start, so the loop ends once the queue and the
        // children are both empty.
        if (!watching && children_.empty() && queue_.empty()) break;
        std::this_thread::sleep_for(WatchInterval);
    }
    // SIG_ERR means the handler was never installed, so the default is restored instead.
    std::signal(SIGINT, previousInt == SIG_ERR ? SIG_DFL : previousInt);
    std::signal(SIGTERM, previousTerm == SIG_ERR ? SIG_DFL : previousTerm);

    // Forced, so the last state is drawn before the table even if the last redraw was moments ago.
    display_.Redraw(uploads_, true);
    display_.Table(uploads_);
    std::size_t finished = 0;
    std::string failed;
    for (const AdapterUpload& upload : uploads_) {
        if (upload.Succeeded()) {
            ++finished;
        } else {
            failed += (failed.empty() ? "" : ", ") + upload.serial;
        }
    }
    // Every upload that did not succeed counts as a failure, including entries added as skipped.
    const std::size_t failures = uploads_.size() - finished;
    int exitCode = failures == 0 ? ExitOk : ExitNoAnswer;
    // Only an interrupted --all run exits as interrupted. An --each-new run stopped by two presses
    // still exits by its failure count.
    if (interrupted && options_.all) exitCode = ExitInterrupted;
    std::fprintf(human_, "%zu finished, %zu failed\n", finished, failures);
    std::fflush(human_);
    if (options_.json) {
        WriteJsonLine({{"event", "summary"},
                       {"finished", finished},
                       {"failed", failures},
                       {"exit", exitCode}});
    }
    if (interrupted && options_.all) {
        PrintError("interrupted: every upload stopped, lines released");
    } else if (failures > 0) {
        PrintError("upload failed for " + failed);
    }
    return exitCode;
}

}  // namespace

// Parent keeps a reference to `options`, which lives past this call.
int RunUploadMany(const UploadOptions& options, CommandResult& result) {
    Parent parent(options);
    return parent.Run(result);
}

}  // namespace quorvel::cli
