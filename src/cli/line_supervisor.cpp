// upload FILE --all | --each-new [--jobs N]: the supervisor reads and checks the file once, lists
// the adapters, runs each upload as a child process of this very program (upload FILE --serial
// SERIAL --json --image-on-stdin, the checked bytes on its standard input), watches the children
// and merges their reports. The upload state stays in the child that owns it.
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "adapter/device_list.h"
#include "adapter/rfc2217_url.h"
#include "adapter/serial_d2xx.h"
#include "cli/json_lines.h"
#include "cli/printable_text.h"
#include "cli/production_record.h"
#include "cli/progress_display.h"
#include "cli/status_board.h"
#include "cli/upload_database.h"
#include "cli/upload_options.h"
#include "i18n/translate.h"
#include "image/flash_image.h"
#include "image/hex_reader.h"
#include "image/sha256.h"
#include "platform/child_process.h"
#include "platform/interrupt.h"
#include "platform/process_info.h"
#include "platform/process_ties.h"

namespace quorvel::cli {

namespace {

// How often the supervisor looks at its children's output and exit.
constexpr auto WatchInterval = std::chrono::milliseconds(20);
// How often --each-new reads the device list again.
constexpr auto ListInterval = std::chrono::milliseconds(500);

// One entry of a fresh device list.
struct ListEntry {
    std::int32_t index;
    std::string serial;
    std::string description;
    bool busy;  // listed as open by some program
};

// The one rule for leaving an adapter out: why `entry` is skipped, or "" when it is uploaded to.
// `listed` counts the serial numbers of the entries that are not busy.
std::string SkipReason(const ListEntry& entry, const std::map<std::string, int>& listed) {
    if (entry.busy) return QUORVEL_N("in use by another program");
    if (entry.serial.empty()) return QUORVEL_N("blank serial number");
    const auto found = listed.find(entry.serial);
    if (found != listed.end() && found->second > 1)
        return QUORVEL_N("serial number listed more than once");
    return {};
}

// A fresh device list.
std::vector<ListEntry> ListAdapters() {
    std::vector<ListEntry> entries;
    const std::uint32_t count = EnumerateAdapters();
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto index = static_cast<std::int32_t>(i);
        entries.push_back({index, AdapterSerialNumber(index), AdapterDescription(index),
                           AdapterListedOpen(index)});
    }
    return entries;
}

std::map<std::string, int> SerialCounts(const std::vector<ListEntry>& entries) {
    std::map<std::string, int> listed;
    for (const ListEntry& entry : entries) {
        if (!entry.busy) ++listed[entry.serial];
    }
    return listed;
}

// One child upload.
struct Child {
    std::uint64_t upload = 0;  // key of its AdapterUpload
    std::unique_ptr<platform::ChildProcess> process;
    std::string out;  // standard output not yet split into lines
    std::string err;  // standard error not yet split into lines
    ChildEnd end;     // what its result said, and whether it was asked to stop
    std::chrono::steady_clock::time_point start;
};

class LineSupervisor {
  public:
    explicit LineSupervisor(const UploadOptions& options)
        : options_(options),
          human_(options.json ? stderr : stdout),
          board_(human_, platform::IsTerminal(human_), !options.quiet) {}

    int Run(CommandResult& result);

  private:
    // Reads and checks the file, loads the driver, finds this program; false after a failure
    // was reported (in JSON too).
    bool Prepare(CommandResult& result);
    // --all --port A --port B ...: the ports' names checked; the children reach the ports.
    bool PreparePorts(CommandResult& result);
    // --all --port: queues every port named, in the order given.
    void QueueEveryPort();
    // Reports a failure before any upload: the error line, and a JSON summary.
    int Refuse(CommandResult& result, int exitCode, const std::string& message);
    // --all: queues every adapter listed now, names the skipped ones.
    bool QueueEveryAdapter(CommandResult& result);
    // --each-new: reads the list, queues each adapter that is new, forgets the unplugged ones.
    void LookForNew();
    // Watches the children until the run is over; true when the operator stopped it.
    bool Supervise();
    // The closing table, summary and exit status.
    int Close(bool operatorStopped);

    std::uint64_t Add(AdapterUpload upload);
    void Queue(const ListEntry& entry);
    void Skip(AdapterUpload upload, const std::string& reason);
    std::vector<std::string> ChildArguments(const AdapterUpload& upload) const;
    void StartQueued();
    void StopEverything();
    void Watch();
    void Lines(Child& child, std::string& buffer, bool out);
    void OnEvent(Child& child, nlohmann::ordered_json event);
    void Ended(Child& child, int exitCode);
    // The upload's entry for --log and the database.
    RecordEntry Entry(const AdapterUpload& upload) const;
    // Adds the upload to --log and stores `pending`, its result kept for the database.
    void Record(const AdapterUpload& upload, const std::optional<PendingResult>& pending);
    // --db: opens the database and checks the file against the series' field.
    bool OpenDatabase(CommandResult& result);
    // --series: reserves the number of the upload `key` before its child starts; false when it
    // was skipped instead (no number left, or the database failed: then nothing new starts).
    bool ReserveNumber(std::uint64_t key);
    // The child's arguments for its number.
    void AddUnitArguments(const AdapterUpload& upload, std::vector<std::string>& arguments) const;
    bool Running(const std::string& serial) const;
    bool Queued(const std::string& serial) const;
    std::vector<const AdapterUpload*> Shown() const;
    // Every upload counted: those shown, and --each-new's that left the screen, in their order.
    std::vector<const AdapterUpload*> Counted() const;
    RunTotals Totals() const;

    const UploadOptions& options_;
    std::FILE* human_;
    StatusBoard board_;
    std::string file_;     // the HEX file's bytes, as read and checked once
    std::string sha256_;   // their digest
    std::string backend_;  // the way to the adapters, as the record names it
    std::string program_;  // this program's own file, run for each upload
    std::map<std::uint64_t, AdapterUpload> uploads_;  // --each-new: the present attachments only
    // --each-new: the ended uploads of attachments that are gone, and its skipped adapters, kept
    // for the closing table and the failures it names.
    std::map<std::uint64_t, AdapterUpload> gone_;
    std::uint64_t nextUpload_ = 0;
    std::deque<std::uint64_t> queue_;
    std::vector<Child> children_;
    OutcomeCounts counts_;
    bool recordFailed_ = false;
    std::unique_ptr<UploadDatabase> db_;   // --db
    FlashImageBytes image_{};              // --series: the file's image, for each unit's digest
    bool databaseFailed_ = false;          // nothing new starts once the database failed
    std::vector<PendingResult> unstored_;  // results the database could not take yet
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    // --each-new: serial -> its upload during the present attachment.
    std::map<std::string, std::uint64_t> attached_;
    // --each-new: the blank-serial and duplicate entries named in the last list.
    std::set<std::string> namedSkips_;
};

int LineSupervisor::Refuse(CommandResult& result, int exitCode, const std::string& message) {
    Fail(result, exitCode, message);
    if (options_.json) {
        WriteJsonLine({{"event", "summary"},
                       {"finished", 0},
                       {"no-answer", 0},
                       {"failed", 0},
                       {"interrupted", 0},
                       {"skipped", 0},
                       {"exit", exitCode},
                       {"message", message}});
    }
    return exitCode;
}

bool LineSupervisor::Prepare(CommandResult& result) {
    // The file is read and checked once, before anything starts: a bad file starts nothing, and
    // every child writes exactly these bytes, whatever the path holds later.
    std::vector<std::uint8_t> bytes;
    HexLoadResult hex;
    hex.ok = true;
    if (options_.checkedBytes)
        bytes = *options_.checkedBytes;
    else
        hex = ReadHexFileBytes(options_.file, bytes);
    if (hex.ok) hex = LoadHexBytes(FlashImage, bytes.data(), bytes.size(), options_.file);
    if (!hex.ok) {
        Refuse(result, ExitBadInput, hex.Message());
        return false;
    }
    file_.assign(bytes.begin(), bytes.end());
    sha256_ = Sha256Hex(bytes.data(), bytes.size());
    std::fprintf(human_, "%s: %s, SHA-256 %s\n", Printable(options_.file).c_str(),
                 TrText(hex.Summary()).c_str(), sha256_.c_str());
    std::fflush(human_);
    if (!OpenDatabase(result)) return false;
    if (!options_.ports.empty()) return PreparePorts(result);
    std::string error;
    CommandResult loaded;
    if (!LoadDriver(options_.driver, loaded, &error)) {
        // LoadDriver printed the error already.
        result.exitCode = loaded.exitCode;
        if (options_.json) {
            WriteJsonLine({{"event", "summary"}, {"exit", loaded.exitCode}, {"message", error}});
        }
        return false;
    }
    backend_ = SerialD2xxInstalled()             ? "serial"
               : options_.driver.choice.simulate ? "simulated"
                                                 : "d2xx";
    program_ = platform::ExecutablePath();
    if (program_.empty()) {
        Refuse(result, ExitAdapter,
               QUORVEL_N("cannot find this program's own file to run the uploads"));
        return false;
    }
    return true;
}

std::uint64_t LineSupervisor::Add(AdapterUpload upload) {
    upload.total = static_cast<std::int32_t>(UploadSize);
    const std::uint64_t key = nextUpload_++;
    uploads_.emplace(key, std::move(upload));
    return key;
}

void LineSupervisor::Queue(const ListEntry& entry) {
    AdapterUpload upload;
    upload.serial = entry.serial;
    upload.index = entry.index;
    upload.description = entry.description;
    const std::uint64_t key = Add(upload);
    queue_.push_back(key);
    if (options_.eachNew) attached_[entry.serial] = key;
}

void LineSupervisor::Skip(AdapterUpload upload, const std::string& reason) {
    board_.Note(Compose("%1: skipped, %2", {upload.Name(), reason}));
    if (options_.json) {
        WriteJsonLine({{"event", "skipped"},
                       {"index", upload.index},
                       {"serial", upload.serial},
                       {"reason", reason}});
    }
    counts_.Add(Outcome::Skipped);
    // --all shows it until the end; --each-new names it once per attachment, and both keep it
    // for the closing table, which has a row for each count.
    upload.outcome = Outcome::Skipped;
    upload.message = reason;
    if (options_.all) {
        Add(upload);
    } else {
        upload.total = static_cast<std::int32_t>(UploadSize);
        gone_.emplace(nextUpload_++, std::move(upload));
    }
}

bool LineSupervisor::QueueEveryAdapter(CommandResult& result) {
    const std::vector<ListEntry> entries = ListAdapters();
    if (entries.empty()) {
        Refuse(result, ExitAdapter, QUORVEL_N("no adapter attached"));
        return false;
    }
    const auto listed = SerialCounts(entries);
    for (const ListEntry& entry : entries) {
        const std::string reason = SkipReason(entry, listed);
        if (reason.empty()) {
            Queue(entry);
            continue;
        }
        AdapterUpload skipped;
        skipped.serial = entry.serial;
        skipped.index = entry.index;
        skipped.description = entry.description;
        Skip(skipped, reason);
    }
    return true;
}

bool LineSupervisor::PreparePorts(CommandResult& result) {
    for (const std::string& port : options_.ports) {
        if (const std::string mistake = PortNameMistake(port); !mistake.empty()) {
            Refuse(result, ExitBadInput, mistake);
            return false;
        }
    }
    backend_ = "serial";
    program_ = platform::ExecutablePath();
    if (program_.empty()) {
        Refuse(result, ExitAdapter,
               QUORVEL_N("cannot find this program's own file to run the uploads"));
        return false;
    }
    return true;
}

void LineSupervisor::QueueEveryPort() {
    // A port named twice is uploaded to once.
    std::set<std::string> named;
    for (const std::string& port : options_.ports) {
        if (!named.insert(port).second) continue;
        AdapterUpload upload;
        upload.index = static_cast<std::int32_t>(named.size() - 1);
        upload.port = port;
        queue_.push_back(Add(upload));
    }
}

bool LineSupervisor::Running(const std::string& serial) const {
    return std::any_of(children_.begin(), children_.end(), [&](const Child& child) {
        return uploads_.at(child.upload).serial == serial;
    });
}

bool LineSupervisor::Queued(const std::string& serial) const {
    return std::any_of(queue_.begin(), queue_.end(),
                       [&](std::uint64_t key) { return uploads_.at(key).serial == serial; });
}

void LineSupervisor::LookForNew() {
    const std::vector<ListEntry> entries = ListAdapters();
    const auto listed = SerialCounts(entries);
    std::set<std::string> skips;
    for (const ListEntry& entry : entries) {
        const std::string reason = SkipReason(entry, listed);
        // Held open by a process (ours or another): busy, never new.
        if (entry.busy) continue;
        if (reason.empty()) {
            if (attached_.count(entry.serial) == 0 && !Running(entry.serial)) Queue(entry);
            continue;
        }
        const std::string key = entry.serial + "|" + entry.description + "|" + reason;
        if (skips.insert(key).second && namedSkips_.count(key) == 0) {
            AdapterUpload skipped;
            skipped.serial = entry.serial;
            skipped.index = entry.index;
            skipped.description = entry.description;
            Skip(skipped, Compose("%1 (%2)", {reason, entry.description}));
        }
    }
    namedSkips_ = skips;
    // An adapter that left the list (and no child holds) may be uploaded to again once it is
    // back; its finished upload is counted already and leaves the screen.
    for (auto it = attached_.begin(); it != attached_.end();) {
        const std::string& serial = it->first;
        if (listed.count(serial) == 0 && !Running(serial) && !Queued(serial)) {
            if (options_.json) WriteJsonLine({{"event", "unplugged"}, {"serial", serial}});
            const auto gone = uploads_.find(it->second);
            if (gone != uploads_.end()) {
                gone_.insert(*gone);
                uploads_.erase(gone);
            }
            it = attached_.erase(it);
        } else {
            ++it;
        }
    }
}

std::vector<std::string> LineSupervisor::ChildArguments(const AdapterUpload& upload) const {
    // A named port is the child's one port; an adapter is found by its serial number.
    const bool port = !options_.ports.empty();
    std::vector<std::string> arguments = {"upload",
                                          options_.file,
                                          port ? "--port" : "--serial",
                                          port ? upload.port : upload.serial,
                                          "--json",
                                          "--quiet",
                                          "--parent",
                                          std::to_string(platform::ProcessId()),
                                          "--image-on-stdin"};
    DriverChoice driver = options_.driver;
    if (port) driver.choice.port.clear();
    for (const std::string& argument : DriverArguments(driver)) arguments.push_back(argument);
    if (options_.invert) arguments.emplace_back("--invert");
    if (options_.restoreBoot) arguments.emplace_back("--restore-boot");
    if (options_.tickMs != static_cast<int>(ReplyTick.count())) {
        arguments.emplace_back("--tick-ms");
        arguments.push_back(std::to_string(options_.tickMs));
    }
    return arguments;
}

void LineSupervisor::StartQueued() {
    while (!queue_.empty() &&
           (options_.jobs <= 0 || children_.size() < static_cast<std::size_t>(options_.jobs))) {
        const std::uint64_t key = queue_.front();
        queue_.pop_front();
        if (!ReserveNumber(key)) continue;
        AdapterUpload& upload = uploads_.at(key);
        Child child;
        child.upload = key;
        child.start = std::chrono::steady_clock::now();
        child.process = std::make_unique<platform::ChildProcess>();
        std::string error;
        std::vector<std::string> arguments = ChildArguments(upload);
        AddUnitArguments(upload, arguments);
        if (!child.process->Start(program_, arguments, error, file_)) {
            upload.outcome = Outcome::Failed;
            upload.message = error;
            upload.exitCode = ExitAdapter;
            counts_.Add(upload.outcome);
            board_.Changed(upload);
            std::optional<PendingResult> pending;
            if (db_) pending = db_->Keep(Entry(upload), upload.message, false);
            if (options_.json) {
                nlohmann::ordered_json event =
                    ResultEvent(Outcome::Failed, error, ExitAdapter, 0, sha256_);
                event["serial"] = upload.serial;
                if (!upload.port.empty()) event["port"] = upload.port;
                WriteJsonLine(event);
            }
            Record(upload, pending);
            continue;
        }
        upload.outcome = Outcome::Uploading;
        board_.Changed(upload);
        children_.push_back(std::move(child));
    }
}

void LineSupervisor::OnEvent(Child& child, nlohmann::ordered_json event) {
    AdapterUpload& upload = uploads_.at(child.upload);
    if (!event.is_object() || !event.contains("event")) return;
    const std::string name = event.value("event", "");
    if (name == "result") {
        // Passed on once the child has ended, with the status that counts.
        child.end.reported = true;
        child.end.outcome = OutcomeFromName(event.value("status", "")).value_or(Outcome::Failed);
        child.end.message = event.value("message", "");
        child.end.sha256 = event.value("sha256", "");
        upload.seconds = event.value("seconds", 0.0);
        return;
    }
    event["serial"] = upload.serial;
    if (options_.json) WriteJsonLine(event);
    if (name == "adapter") {
        upload.description = event.value("description", upload.description);
        upload.port = event.value("port", "");
    } else if (name == "progress") {
        upload.bytes = event.value("bytes", 0);
        upload.total = event.value("total", upload.total);
        board_.Changed(upload);
    } else if (name == "resend") {
        ++upload.resends;
        board_.Note(upload.serial + ": " +
                    ProgressDisplay::ResendText(event.value("address", 0),
                                                event.value("attempt", 0), 1 + BlockRetries,
                                                event.value("cause", "") == "wrong-reply"));
    } else if (name == "note") {
        board_.Note(Compose("%1: note: %2", {upload.serial, event.value("message", "")}));
    }
}

void LineSupervisor::Lines(Child& child, std::string& buffer, bool out) {
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        // The child's text for people (standard error): its events carry everything shown.
        if (line.empty() || !out) continue;
        nlohmann::ordered_json event = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!event.is_discarded()) OnEvent(child, std::move(event));
    }
}

void LineSupervisor::Ended(Child& child, int exitCode) {
    AdapterUpload& upload = uploads_.at(child.upload);
    child.end.exitCode = exitCode;
    upload.exitCode = exitCode;
    upload.outcome = SettleChild(child.end, sha256_, upload.message);
    upload.unresolved = !child.end.reported;
    if (!child.end.reported) {
        upload.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - child.start).count();
    }
    counts_.Add(upload.outcome);
    // A child that could not open its adapter or port sent nothing: its number is given back,
    // not void (the next reservation takes it again).
    if (db_ && upload.number && exitCode == ExitAdapter && child.end.reported) {
        const std::string error = db_->Release(*upload.number, upload.message);
        if (!error.empty()) PrintError(error);
        upload.number.reset();
    }
    // Kept on this machine before it is reported, until the database holds it.
    std::optional<PendingResult> pending;
    if (db_) pending = db_->Keep(Entry(upload), upload.message, upload.unresolved);
    if (options_.json) {
        nlohmann::ordered_json event =
            ResultEvent(upload.outcome, upload.message, exitCode, upload.seconds, sha256_);
        event["serial"] = upload.serial;
        if (!upload.port.empty()) event["port"] = upload.port;
        if (upload.number) {
            event["number"] = *upload.number;
            event["image_sha256"] = UnitImageSha256(image_, db_->Field(), *upload.number);
        }
        WriteJsonLine(event);
    }
    board_.Changed(upload);
    Record(upload, pending);
}

RecordEntry LineSupervisor::Entry(const AdapterUpload& upload) const {
    RecordEntry entry;
    entry.serial = RecordedSerial(upload.serial, upload.port);
    entry.description = upload.description;
    entry.backend = backend_;
    entry.port = upload.port;
    entry.file = options_.file;
    entry.sha256 = sha256_;
    entry.outcome = upload.outcome;
    entry.resends = upload.resends;
    entry.seconds = upload.seconds;
    if (upload.number) {
        entry.series = db_->SeriesName();
        entry.number = upload.number;
        entry.imageSha256 = UnitImageSha256(image_, db_->Field(), *upload.number);
    }
    return entry;
}

void LineSupervisor::Record(const AdapterUpload& upload,
                            const std::optional<PendingResult>& pending) {
    if (!options_.log && !db_) return;
    if (options_.log && !AppendRecord(*options_.log, Entry(upload), options_.station))
        recordFailed_ = true;
    if (!pending) return;
    HoldResult(options_);
    const std::string error = db_->Store(*pending);
    if (error.empty()) return;
    // The result is kept: new uploads go on, and a number that cannot be reserved stops them.
    PrintError(error);
    if (options_.json) WriteJsonLine(NoteEvent(error));
    unstored_.push_back(*pending);
}

bool LineSupervisor::OpenDatabase(CommandResult& result) {
    if (!options_.db) return true;
    DatabaseFailure failure;
    db_ = UploadDatabase::Open(*options_.db, options_.series, options_.station, failure);
    if (!db_) {
        Refuse(result, failure.exitCode, failure.message);
        return false;
    }
    if (!db_->Numbered()) return true;
    image_ = FlashImage;  // as the reader left it
    if (const auto refused = db_->FieldRefusal(image_, options_.file)) {
        Refuse(result, refused->exitCode, refused->message);
        return false;
    }
    return true;
}

bool LineSupervisor::ReserveNumber(std::uint64_t key) {
    if (!db_ || !db_->Numbered()) return true;
    DatabaseFailure failure;
    bool exhausted = false;
    if (!databaseFailed_) {
        const AdapterUpload& upload = uploads_.at(key);
        uploads_.at(key).number =
            db_->Reserve(RecordedSerial(upload.serial, upload.port), failure, exhausted);
        if (uploads_.at(key).number) return true;
        if (failure.exitCode == ExitInterrupted) {
            // Ctrl-C ended the wait for the database: the loop stops the run as asked.
            const AdapterUpload upload = uploads_.at(key);
            uploads_.erase(key);
            Skip(upload, QUORVEL_N("not started: the run was stopped"));
            return false;
        }
        if (!exhausted) {
            PrintError(failure.message);
            databaseFailed_ = true;
        }
    }
    // --each-new keeps the adapter as seen: it is not tried again until plugged in again.
    const AdapterUpload upload = uploads_.at(key);
    uploads_.erase(key);
    Skip(upload, exhausted ? failure.message : QUORVEL_N("not started: the database failed"));
    return false;
}

void LineSupervisor::AddUnitArguments(const AdapterUpload& upload,
                                      std::vector<std::string>& arguments) const {
    if (options_.holdResultMs > 0)
        arguments.insert(arguments.end(),
                         {"--hold-result-ms", std::to_string(options_.holdResultMs)});
    if (!upload.number) return;
    arguments.insert(arguments.end(), {"--unit-number", std::to_string(*upload.number),
                                       "--unit-field", FieldArgument(db_->Field())});
}

void LineSupervisor::Watch() {
    for (auto it = children_.begin(); it != children_.end();) {
        Child& child = *it;
        int exitCode = -1;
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
        Ended(child, exitCode);
        it = children_.erase(it);
    }
}

void LineSupervisor::StopEverything() {
    // Every child stops its upload and releases the lines, as a single upload does at Ctrl-C;
    // an adapter not started yet is skipped.
    for (std::uint64_t key : queue_) {
        AdapterUpload upload = uploads_.at(key);
        uploads_.erase(key);
        if (options_.eachNew) attached_.erase(upload.serial);
        Skip(upload, QUORVEL_N("not started: the run was stopped"));
    }
    queue_.clear();
    for (Child& child : children_) {
        child.end.stopped = true;
        child.process->Interrupt();
    }
}

std::vector<const AdapterUpload*> LineSupervisor::Shown() const {
    std::vector<const AdapterUpload*> shown;
    for (const auto& [key, upload] : uploads_) shown.push_back(&upload);
    return shown;
}

std::vector<const AdapterUpload*> LineSupervisor::Counted() const {
    std::map<std::uint64_t, const AdapterUpload*> all;
    for (const auto& [key, upload] : gone_) all.emplace(key, &upload);
    for (const auto& [key, upload] : uploads_) all.emplace(key, &upload);
    std::vector<const AdapterUpload*> counted;
    for (const auto& [key, upload] : all) counted.push_back(upload);
    return counted;
}

RunTotals LineSupervisor::Totals() const {
    RunTotals totals;
    totals.finished = counts_.finished;
    totals.failed = counts_.noAnswer + counts_.failed + counts_.interrupted;
    totals.hours =
        std::chrono::duration<double, std::ratio<3600>>(std::chrono::steady_clock::now() - started_)
            .count();
    return totals;
}

bool LineSupervisor::Supervise() {
    const platform::InterruptWatch interrupt;
    // Ctrl-C ends a wait for the database (a row another station holds, a server away).
    if (db_) db_->SetInterrupt([&interrupt] { return interrupt.Presses(); });
    struct EndWatch {
        UploadDatabase* db;
        ~EndWatch() {
            if (db != nullptr) db->SetInterrupt({});
        }
    } endWatch{db_.get()};
    auto nextList = std::chrono::steady_clock::now() + ListInterval;
    int pressesSeen = 0;
    bool watching = options_.eachNew;
    bool stopped = false;
    for (;;) {
        // Output that reaches no one (the terminal closed, `| head` done) stops the run as a
        // termination does.
        const int presses = OutputLost() ? 2 : interrupt.Presses();
        if (presses > pressesSeen && !stopped) {
            pressesSeen = presses;
            if (options_.all || presses >= 2) {
                stopped = true;
                watching = false;
                StopEverything();
                board_.Note(QUORVEL_N("interrupted: stopping every upload"));
            } else if (watching) {
                watching = false;
                for (std::uint64_t key : queue_) {
                    AdapterUpload upload = uploads_.at(key);
                    uploads_.erase(key);
                    attached_.erase(upload.serial);
                    Skip(upload, QUORVEL_N("not started: no new adapters after Ctrl-C"));
                }
                queue_.clear();
                board_.Note(
                    QUORVEL_N("interrupted: no new adapters; running uploads finish (Ctrl-C "
                              "again stops them)"));
            }
        }
        StartQueued();
        Watch();
        board_.Redraw(Shown(), Totals());
        if (databaseFailed_) watching = false;  // running uploads finish, nothing new starts
        if (watching && std::chrono::steady_clock::now() >= nextList) {
            LookForNew();
            nextList = std::chrono::steady_clock::now() + ListInterval;
        }
        if (!watching && children_.empty() && queue_.empty()) break;
        std::this_thread::sleep_for(WatchInterval);
    }
    return stopped || (options_.eachNew && pressesSeen > 0);
}

int LineSupervisor::Close(bool operatorStopped) {
    board_.Redraw(Shown(), Totals(), true);
    board_.Table(Counted());
    int exitCode = RunExitStatus(options_.eachNew, operatorStopped, counts_);
    if (recordFailed_ && exitCode == ExitOk) exitCode = ExitNoAnswer;
    if (databaseFailed_) exitCode = ExitDatabase;
    // The results kept during the run (or before it) go in now if the database is back.
    std::vector<PendingResult> unstored;
    if (db_) {
        db_->StoreKept();
        for (const PendingResult& pending : unstored_) {
            if (UploadDatabase::StillKept(pending)) unstored.push_back(pending);
        }
    }
    if (!unstored.empty()) exitCode = ExitDatabase;
    if (!unstored.empty()) {
        const std::string note = Compose(
            "not in the database yet, kept in %1 and stored when this station next opens "
            "the database (a finished unit carries its number: do not upload to it "
            "again): %2",
            {PendingFolder(), UnstoredList(unstored)});
        PrintError(note);
        if (options_.json) WriteJsonLine(NoteEvent(note));
    }
    std::fprintf(human_, "%s\n",
                 TrArgs("%1 finished, %2 no answer, %3 failed, %4 interrupted, %5 skipped",
                        {std::to_string(counts_.finished), std::to_string(counts_.noAnswer),
                         std::to_string(counts_.failed), std::to_string(counts_.interrupted),
                         std::to_string(counts_.skipped)})
                     .c_str());
    std::fflush(human_);
    if (options_.json) {
        WriteJsonLine({{"event", "summary"},
                       {"finished", counts_.finished},
                       {"no-answer", counts_.noAnswer},
                       {"failed", counts_.failed},
                       {"interrupted", counts_.interrupted},
                       {"skipped", counts_.skipped},
                       {"sha256", sha256_},
                       {"exit", exitCode}});
    }
    // Named as the table names them: failed (and no answer) apart from skipped, with the reason.
    std::string failed;
    std::vector<std::pair<std::string, std::string>> skipped;  // reason, names
    for (const AdapterUpload* upload : Counted()) {
        if (upload->outcome == Outcome::NoAnswer || upload->outcome == Outcome::Failed) {
            failed += (failed.empty() ? "" : ", ") + upload->Name();
        } else if (upload->outcome == Outcome::Skipped && options_.all) {
            const auto same = std::find_if(skipped.begin(), skipped.end(), [&](const auto& s) {
                return s.first == upload->message;
            });
            if (same == skipped.end())
                skipped.emplace_back(upload->message, upload->Name());
            else
                same->second += ", " + upload->Name();
        }
    }
    std::string named;
    // Each part in the chosen language: the whole is too varied to be one catalog text.
    if (!failed.empty()) named = TrArgs("upload failed for %1", {failed});
    for (const auto& [reason, names] : skipped) {
        if (!named.empty()) named += "; ";
        named += TrArgs("skipped %1 (%2)", {names, TrText(reason)});
    }
    if (exitCode == ExitInterrupted) {
        PrintError(QUORVEL_N("interrupted: every upload stopped, lines released"));
    } else if (exitCode != ExitOk && !named.empty()) {
        PrintError(named);
    } else if (exitCode != ExitOk) {
        PrintError(QUORVEL_N("not every upload finished"));
    }
    return exitCode;
}

int LineSupervisor::Run(CommandResult& result) {
    // Output that reaches no one fails instead of ending this process; the run then stops its
    // children in order.
    platform::IgnoreBrokenPipe();
    if (!Prepare(result)) return result.exitCode;
    if (!options_.ports.empty()) {
        QueueEveryPort();
    } else if (options_.all) {
        if (!QueueEveryAdapter(result)) return result.exitCode;
    } else {
        LookForNew();
    }
    return Close(Supervise());
}

}  // namespace

int RunUploadMany(const UploadOptions& options, CommandResult& result) {
    LineSupervisor supervisor(options);
    return supervisor.Run(result);
}

}  // namespace quorvel::cli
