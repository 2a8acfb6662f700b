/*
 * Keeps numbered series, the units reserved from them and a log of uploads in a SQL database
 * reached through a SqlConnection. The constructor creates or checks the schema first; after that,
 * each series, unit and upload operation runs its statements inside Retrying, which repeats the
 * work on Lost or Conflict errors with growing pauses and reconnects after a lost connection.
 * Every statement with parameters goes through Exec, which escapes invalid UTF-8 in text values.
 * Reserve hands out a number and records it as reserved; Resolve, ResolveAndAdd and Release later
 * mark it written or void, or hand it back. HidePasswords and SafeText prepare text for messages.
 */
#include "records/record_store.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

namespace quorvel::records {

namespace {

// The tables, created in one transaction on first use. `%ID%` is the connection's identity key.
const char* const SchemaTables[] = {
    "CREATE TABLE quorvel_schema (version INTEGER NOT NULL)",
    "CREATE TABLE series ("
    " name TEXT PRIMARY KEY,"
    " address INTEGER NOT NULL,"
    " format TEXT NOT NULL,"
    " first_number BIGINT NOT NULL,"
    " last_number BIGINT NOT NULL,"
    " next_number BIGINT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " CHECK (first_number <= last_number))",
    // One row per number ever handed out: a number is in here once, so never handed out twice.
    "CREATE TABLE units ("
    " series TEXT NOT NULL REFERENCES series (name),"
    " number BIGINT NOT NULL,"
    " state TEXT NOT NULL CHECK (state IN ('reserved', 'written', 'void')),"
    " reason TEXT NOT NULL,"
    " station TEXT NOT NULL,"
    " serial TEXT NOT NULL,"
    " reserved_at TEXT NOT NULL,"
    " resolved_at TEXT,"
    " PRIMARY KEY (series, number))",
    "CREATE TABLE uploads ("
    " id %ID%,"
    " uploaded_at TEXT NOT NULL,"
    " station TEXT NOT NULL,"
    " serial TEXT NOT NULL,"
    " description TEXT NOT NULL,"
    " backend TEXT NOT NULL,"
    " port TEXT NOT NULL,"
    " file TEXT NOT NULL,"
    " sha256 TEXT NOT NULL,"
    " image_sha256 TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " resends BIGINT NOT NULL,"
    " seconds DOUBLE PRECISION NOT NULL,"
    " series TEXT NOT NULL,"
    " number BIGINT)",
    "CREATE INDEX uploads_time ON uploads (uploaded_at)",
};

// A NULL column reads as 0; text that is not a number makes std::stoll throw a standard exception,
// not a RecordsError.
std::int64_t Integer(const std::optional<std::string>& text) {
    return text ? std::stoll(*text) : 0;
}

// A NULL column reads as the empty string.
std::string Text(const std::optional<std::string>& text) {
    return text.value_or("");
}

// A row of name, address, format, first_number, last_number, next_number.
Series SeriesOf(const SqlRow& row) {
    // Indices follow the column order that every SELECT and RETURNING clause in this file lists;
    // the INTEGER address is narrowed to 32 bits.
    Series series;
    series.name = Text(row[0]);
    series.address = static_cast<std::uint32_t>(Integer(row[1]));
    series.format = Text(row[2]);
    series.first = Integer(row[3]);
    series.last = Integer(row[4]);
    series.next = Integer(row[5]);
    return series;
}

// The interval at which a pause between two attempts looks for Ctrl-C.
constexpr int PauseSliceMs = 50;

// Length of the valid UTF-8 sequence at text[i], or 0 when none starts there.
std::size_t Utf8Sequence(const std::string& text, std::size_t i) {
    // Example: "é" is C3 A9; C3 lies in C2..DF, so the length is 2, and A9 lies in 80..BF, so 2 is
    // returned. Leads C0, C1 and F5..FF reach the final else and give 0, which rejects overlong
    // two-byte forms and values past U+10FFFF.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    // A NUL byte counts as invalid, so SafeText escapes it as \x00.
    if (lead == 0) return 0;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text gives 0 before any byte past the end is read.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

// "%41" and the like decoded; anything else as it is.
std::string PercentDecoded(const std::string& text) {
    // Example: "p%40ss" becomes "p@ss"; a '%' not followed by two hex digits, as in "50%", is kept
    // as it is.
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// The passwords `address` holds, in each form a message may quote them.
std::vector<std::string> PasswordsIn(const std::string& address) {
    // Each password is added raw and percent-decoded, so "p%40ss" in a URI hides both "p%40ss" and
    // "p@ss" in a message. An empty one is skipped because it would match at every position of the
    // text.
    std::vector<std::string> found;
    const auto add = [&](const std::string& password) {
        if (password.empty()) return;
        found.push_back(password);
        found.push_back(PercentDecoded(password));
    };
    const auto scheme = address.find("://");
    if (scheme != std::string::npos) {
        // user:password@ before the host; the last '@' ahead of the query ends it.
        const std::string rest = address.substr(scheme + 3);
        const auto at = rest.substr(0, rest.find('?')).rfind('@');
        if (at != std::string::npos) {
            const std::string userinfo = rest.substr(0, at);
            const auto colon = userinfo.find(':');
            if (colon != std::string::npos) add(userinfo.substr(colon + 1));
        }
    }
    // password=VALUE in a connection string or a URI's query, quoted or not.
    static const std::regex keyword(R"(password\s*=\s*('((?:\\.|[^'\\])*)'|[^\s&]+))",
                                    std::regex::icase);
    for (std::sregex_iterator it(address.begin(), address.end(), keyword), end; it != end; ++it) {
        const std::smatch& match = *it;
        // Group 2 is the body of a single-quoted value; both its raw form and its
        // backslash-unescaped form are added, so 'it\'s' hides it\'s and it's. An unquoted value
        // is group 1 whole.
        if (match[2].matched) {
            add(match[2].str());
            add(std::regex_replace(match[2].str(), std::regex(R"(\\(.))"), "$1"));
        } else {
            add(match[1].str());
        }
    }
    // The longest first, so that a password that holds another one is hidden whole.
    std::sort(found.begin(), found.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return found;
}

}  // namespace

// Exact passwords from `address` are masked first; the two regexes then mask anything else that
// looks like a password, such as one from another address or quoted in another form.
std::string HidePasswords(const std::string& text, const std::string& address) {
    std::string hidden = text;
    for (const std::string& password : PasswordsIn(address)) {
        // The search resumes just past the inserted "***", so a mask is never searched again.
        for (auto at = hidden.find(password); at != std::string::npos;
             at = hidden.find(password, at + 3))
            hidden.replace(at, password.size(), "***");
    }
    // Whatever else looks like a password: password=VALUE, and scheme://user:VALUE@.
    static const std::regex keyword(R"((password\s*=\s*)('(?:\\.|[^'\\])*'?|[^\s&"]+))",
                                    std::regex::icase);
    static const std::regex userinfo(R"((://[^/@\s:"]*:)[^@\s"]*@)");
    hidden = std::regex_replace(hidden, keyword, "$1***");
    return std::regex_replace(hidden, userinfo, "$1***@");
}

// Each byte that starts no valid sequence is escaped by itself. Example: a text ending in E2 82 (a
// cut-off three-byte sequence) gives "\xE2\x82", because E2 fails the length check and 82 is not a
// lead byte. Four characters plus the terminator fit in escaped[8].
std::string SafeText(const std::string& text) {
    std::string safe;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Utf8Sequence(text, i);
        if (length > 0) {
            safe.append(text, i, length);
            i += length;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[i]));
        safe += escaped;
        ++i;
    }
    return safe;
}

// The schema work runs outside Retrying, so a lost connection here throws straight to the caller.
RecordStore::RecordStore(std::unique_ptr<SqlConnection> connection, Access access)
    : connection_(std::move(connection)) {
    CreateOrCheckSchema(access);
}

// The counter is kept here for the pauses between attempts and passed to the connection, which
// uses it to cancel a running statement.
void RecordStore::SetInterrupt(std::function<int()> presses) {
    presses_ = presses;
    connection_->SetInterrupt(std::move(presses));
}

// Errors other than Lost and Conflict are rethrown at once. With RetryAttempts at 3, work runs up
// to four times, and the last error is rethrown with a note. Pauses double from RetryPauseMs up to
// RetryPauseMaxMs. Each work lambda in this file opens its own Transaction, so every attempt
// starts a fresh one.
template <typename Work>
auto RecordStore::Retrying(Work work) -> decltype(work()) {
    int pauseMs = RetryPauseMs;
    for (int attempt = 0;; ++attempt) {
        try {
            return work();
        } catch (const RecordsError& e) {
            const bool again = e.Kind() == ErrorKind::Lost || e.Kind() == ErrorKind::Conflict;
            if (!again) throw;
            if (attempt >= RetryAttempts) {
                throw RecordsError(e.Kind(), std::string(e.what()) + " (given up after " +
                                                 std::to_string(RetryAttempts) + " new attempts)");
            }
            // The counter is read before the pause; any change during it ends the wait with
            // Interrupted instead of waiting out the pause.
            const int pressed = presses_ ? presses_() : 0;
            // The pause is slept in 50 ms slices, so it rounds up to a whole slice: a 120 ms pause
            // sleeps three slices, 150 ms.
            for (int waited = 0; waited < pauseMs; waited += PauseSliceMs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(PauseSliceMs));
                if (presses_ && presses_() != pressed) {
                    throw RecordsError(
                        ErrorKind::Interrupted,
                        Name() + ": interrupted while waiting for the database (" + e.what() + ")");
                }
            }
            pauseMs = std::min(pauseMs * 2, RetryPauseMaxMs);
            // A new connection that cannot be made now fails the next attempt as lost.
            if (e.Kind() == ErrorKind::Lost) connection_->Reconnect();
        }
    }
}

// Only string parameters change; the SQL text itself is passed as given. Exec does not retry, so
// callers wrap it in Retrying.
std::vector<SqlRow> RecordStore::Exec(const std::string& sql,
                                      const std::vector<SqlValue>& parameters) {
    std::vector<SqlValue> safe = parameters;
    for (SqlValue& value : safe) {
        if (auto* text = std::get_if<std::string>(&value)) *text = SafeText(*text);
    }
    return connection_->Run(sql, safe);
}

// An upload counts as stored when a row matches its time, station, serial, file and status. The
// check lets AddUpload and ResolveAndAdd be repeated after an attempt whose commit went through
// but whose answer was lost.
bool RecordStore::Stored(const Upload& upload) {
    return !Exec(
                "SELECT 1 FROM uploads WHERE uploaded_at = $1 AND station = $2 AND serial = $3 "
                "AND file = $4 AND status = $5",
                {upload.time, upload.station, upload.serial, upload.file, upload.status})
                .empty();
}

void RecordStore::CreateOrCheckSchema(Access access) {
    if (access == Access::Read) {
        // Nothing written, no write lock taken: reading works where writing cannot.
        if (!connection_->HasTable("quorvel_schema")) {
            throw RecordsError(ErrorKind::Database,
                               Name() +
                                   ": holds no series and no records yet (no quorvel-loader "
                                   "tables; `series create` makes them)");
        }
    } else {
        Transaction transaction(*connection_);
        // The table check runs after LockSchema inside the same transaction as the creation it
        // decides on.
        connection_->LockSchema();
        if (!connection_->HasTable("quorvel_schema")) {
            CreateSchema();
            transaction.Commit();
            return;
        }
    }
    const auto rows = Exec("SELECT version FROM quorvel_schema");
    // Zero rows or more than one row count as -1, reported as "(none)".
    const std::int64_t found = rows.size() == 1 ? Integer(rows[0][0]) : -1;
    if (found != SchemaVersion) {
        throw RecordsError(ErrorKind::Database,
                           Name() + ": the database has schema version " +
                               (found < 0 ? std::string("(none)") : std::to_string(found)) +
                               ", this program reads version " + std::to_string(SchemaVersion));
    }
}

// Only the first %ID% in a statement is replaced, with the connection's identity column. The
// statements run in array order, so series exists before units references it, and the version row
// is inserted last.
void RecordStore::CreateSchema() {
    for (std::string sql : SchemaTables) {
        const auto at = sql.find("%ID%");
        if (at != std::string::npos) sql.replace(at, 4, connection_->IdentityColumn());
        connection_->Run(sql);
    }
    connection_->Run("INSERT INTO quorvel_schema (version) VALUES ($1)",
                     {std::int64_t{SchemaVersion}});
}

// next_number starts at first_number, since $4 is bound twice. A BadInput throw is not retried, so
// an existing name fails at once.
void RecordStore::CreateSeries(const Series& series, const std::string& time) {
    Retrying([&] {
        Transaction transaction(*connection_);
        if (!Exec("SELECT name FROM series WHERE name = $1", {series.name}).empty())
            throw RecordsError(ErrorKind::BadInput,
                               Name() + ": series '" + series.name + "' exists already");
        Exec(
            "INSERT INTO series (name, address, format, first_number, last_number, next_number, "
            "created_at) VALUES ($1, $2, $3, $4, $5, $4, $6)",
            {series.name, std::int64_t{series.address}, series.format, series.first, series.last,
             time});
        transaction.Commit();
    });
}

// For a missing name the error lists the existing series in name order, e.g. "(the series there:
// a, b)".
Series RecordStore::FindSeries(const std::string& name) {
    const auto rows = Retrying([&] {
        return Exec(
            "SELECT name, address, format, first_number, last_number, next_number FROM series "
            "WHERE name = $1",
            {name});
    });
    if (rows.empty()) {
        std::string there;
        for (const Series& series : ListSeries())
            there += (there.empty() ? "" : ", ") + series.name;
        throw RecordsError(ErrorKind::BadInput,
                           Name() + ": no series '" + name + "' (" +
                               (there.empty() ? "the database has no series yet: make one with "
                                                "'series create'"
                                              : "the series there: " + there) +
                               ")");
    }
    return SeriesOf(rows[0]);
}

std::vector<Series> RecordStore::ListSeries() {
    const auto rows = Retrying([&] {
        return Exec(
            "SELECT name, address, format, first_number, last_number, next_number FROM series "
            "ORDER BY name");
    });
    std::vector<Series> list;
    for (const SqlRow& row : rows) list.push_back(SeriesOf(row));
    return list;
}

// The UPDATE returns no row both for an unknown series and for a limit that is not above the
// current one. Example: with last_number 100, --last 100 changes nothing and reports "ends at
// 100"; --last 150 returns the raised series.
Series RecordStore::ExtendSeries(const std::string& name, std::int64_t last) {
    const auto rows = Retrying([&] {
        Transaction transaction(*connection_);
        // One statement checks and raises: a concurrent extension never lowers what another
        // raised.
        auto raised = Exec(
            "UPDATE series SET last_number = $2 WHERE name = $1 AND last_number < $2 RETURNING "
            "name, address, format, first_number, last_number, next_number",
            {name, last});
        transaction.Commit();
        return raised;
    });
    if (rows.empty()) {
        const Series series = FindSeries(name);  // an unknown series throws here
        throw RecordsError(ErrorKind::BadInput, Name() + ": series '" + name + "' ends at " +
                                                    std::to_string(series.last) + "; --last " +
                                                    std::to_string(last) +
                                                    " must be above it (a range is never lowered)");
    }
    const Series series = SeriesOf(rows[0]);
    return series;
}

// Example: with last_number 3 and next_number 3, the UPDATE sets next_number to 4 and returns 3;
// the next call finds 4 > 3, matches no row and returns nullopt, meaning the series is used up.
std::optional<std::int64_t> RecordStore::Reserve(const std::string& series,
                                                 const std::string& station,
                                                 const std::string& serial,
                                                 const std::string& time) {
    // Should the connection break between the commit and its answer, the new attempt takes the
    // next number: the one taken stays reserved, never handed out twice.
    const auto taken = Retrying([&]() -> std::optional<std::int64_t> {
        Transaction transaction(*connection_);
        // One statement takes the number: concurrent reservers queue on the series' row.
        const auto rows = Exec(
            "UPDATE series SET next_number = next_number + 1 WHERE name = $1 AND next_number <= "
            "last_number RETURNING next_number - 1",
            {series});
        if (rows.empty()) return std::nullopt;
        const std::int64_t number = Integer(rows[0][0]);
        Exec(
            "INSERT INTO units (series, number, state, reason, station, serial, reserved_at) "
            "VALUES ($1, $2, 'reserved', '', $3, $4, $5)",
            {series, number, station, serial, time});
        transaction.Commit();
        return number;
    });
    if (!taken) FindSeries(series);  // an unknown series throws here
    return taken;
}

void RecordStore::Resolve(const std::string& series, std::int64_t number, bool written,
                          const std::string& reason, const std::string& time) {
    // MarkResolved throws Database for a number that is not reserved, and Retrying does not repeat
    // that kind.
    Retrying([&] {
        Transaction transaction(*connection_);
        MarkResolved(series, number, written, reason, time);
        transaction.Commit();
    });
}

// Only the number handed out last can be given back. Example: with next_number 8, releasing 7 sets
// it back to 7, deletes the unit row and returns true, so 7 is handed out again; releasing 5 marks
// it void and returns false.
bool RecordStore::Release(const std::string& series, std::int64_t number, const std::string& reason,
                          const std::string& time) {
    return Retrying([&] {
        Transaction transaction(*connection_);
        const auto back = Exec(
            "UPDATE series SET next_number = $2 WHERE name = $1 AND next_number - 1 = $2 "
            "RETURNING next_number",
            {series, number});
        if (back.empty()) {
            MarkResolved(series, number, false, reason, time);
        } else {
            Exec("DELETE FROM units WHERE series = $1 AND number = $2 AND state = 'reserved'",
                 {series, number});
        }
        transaction.Commit();
        return !back.empty();
    });
}

void RecordStore::AddUpload(const Upload& upload) {
    Retrying([&] {
        Transaction transaction(*connection_);
        // An upload already stored returns without a commit and without a second row.
        if (Stored(upload)) return;
        InsertUpload(upload);
        transaction.Commit();
    });
}

// The resolution and the log row commit together. The Stored check comes first, so repeating after
// a commit whose answer was lost does not resolve again, which would throw because the number is
// no longer reserved.
void RecordStore::ResolveAndAdd(const Upload& upload, bool written, const std::string& reason) {
    Retrying([&] {
        Transaction transaction(*connection_);
        if (Stored(upload)) return;
        if (upload.number)
            MarkResolved(upload.series, *upload.number, written, reason, upload.time);
        InsertUpload(upload);
        transaction.Commit();
    });
}

// Only a unit still reserved changes; an unknown number or one resolved already throws Database.
// It runs inside the caller's transaction.
void RecordStore::MarkResolved(const std::string& series, std::int64_t number, bool written,
                               const std::string& reason, const std::string& time) {
    const auto rows = Exec(
        "UPDATE units SET state = $3, reason = $4, resolved_at = $5 WHERE series = $1 AND number "
        "= $2 AND state = 'reserved' RETURNING number",
        {series, number, std::string(written ? "written" : "void"), reason, time});
    if (rows.empty()) {
        throw RecordsError(ErrorKind::Database, Name() + ": number " + std::to_string(number) +
                                                    " of series '" + series + "' is not reserved");
    }
}

// id is left to the identity column, and Uploads orders by it, so rows come back in insertion
// order; an upload without a number stores NULL.
void RecordStore::InsertUpload(const Upload& upload) {
    Exec(
        "INSERT INTO uploads (uploaded_at, station, serial, description, backend, port, file, "
        "sha256, image_sha256, version, status, resends, seconds, series, number) VALUES ($1, "
        "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)",
        {upload.time, upload.station, upload.serial, upload.description, upload.backend,
         upload.port, upload.file, upload.sha256, upload.imageSha256, upload.version, upload.status,
         upload.resends, upload.seconds, upload.series,
         upload.number ? SqlValue(*upload.number) : SqlValue(nullptr)});
}

// The three reads are retried separately and share no transaction, so the counts and the reserved
// list may reflect different moments.
SeriesReport RecordStore::Report(const std::string& name) {
    SeriesReport report;
    report.series = FindSeries(name);
    const auto counts = Retrying([&] {
        return Exec("SELECT state, COUNT(*) FROM units WHERE series = $1 GROUP BY state", {name});
    });
    for (const SqlRow& row : counts) {
        // row[0] is an optional; a NULL state never equals either string.
        if (row[0] == std::string("written")) report.written = Integer(row[1]);
        if (row[0] == std::string("void")) report.voided = Integer(row[1]);
    }
    const auto reserved = Retrying([&] {
        return Exec(
            "SELECT number, station, serial, reserved_at FROM units WHERE series = $1 AND state "
            "= 'reserved' ORDER BY number",
            {name});
    });
    for (const SqlRow& row : reserved) {
        Unit unit;
        unit.number = Integer(row[0]);
        unit.state = "reserved";
        unit.station = Text(row[1]);
        unit.serial = Text(row[2]);
        unit.reserved = Text(row[3]);
        report.unresolved.push_back(unit);
    }
    return report;
}

// CAST($n AS TEXT) IS NULL lets one statement serve every filter combination: a NULL parameter
// turns that filter off. since is compared with uploaded_at as text.
std::vector<Upload> RecordStore::Uploads(const std::optional<std::string>& series,
                                         const std::optional<std::string>& since) {
    std::vector<Upload> uploads;
    const auto rows = Retrying([&] {
        return Exec(
            "SELECT uploaded_at, station, serial, description, backend, port, file, sha256, "
            "image_sha256, version, status, resends, seconds, series, number FROM uploads WHERE "
            "(CAST($1 AS TEXT) IS NULL OR series = $1) AND (CAST($2 AS TEXT) IS NULL OR "
            "uploaded_at "
            ">= $2) ORDER BY id",
            {series ? SqlValue(*series) : SqlValue(nullptr),
             since ? SqlValue(*since) : SqlValue(nullptr)});
    });
    for (const SqlRow& row : rows) {
        Upload upload;
        upload.time = Text(row[0]);
        upload.station = Text(row[1]);
        upload.serial = Text(row[2]);
        upload.description = Text(row[3]);
        upload.backend = Text(row[4]);
        upload.port = Text(row[5]);
        upload.file = Text(row[6]);
        upload.sha256 = Text(row[7]);
        upload.imageSha256 = Text(row[8]);
        upload.version = Text(row[9]);
        upload.status = Text(row[10]);
        upload.resends = Integer(row[11]);
        // seconds comes back as text and is parsed with std::stod.
        upload.seconds = std::stod(Text(row[12]));
        upload.series = Text(row[13]);
        if (row[14]) upload.number = Integer(row[14]);
        uploads.push_back(upload);
    }
    return uploads;
}

// Example: " host=db" is a server address, while "records.db" is not, because the word "records"
// is followed by '.', not '='; "=x" fails as the word is empty. Only spaces, not tabs, may stand
// between the word and '='.
bool IsServerAddress(const std::string& where) {
    if (where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0) return true;
    // "keyword=value ...": a word, then '='.
    std::size_t i = 0;
    while (i < where.size() && std::isspace(static_cast<unsigned char>(where[i]))) ++i;
    const std::size_t start = i;
    while (i < where.size() &&
           (std::isalnum(static_cast<unsigned char>(where[i])) || where[i] == '_'))
        ++i;
    while (i < where.size() && where[i] == ' ') ++i;
    return i > start && i < where.size() && where[i] == '=';
}

}  // namespace quorvel::records
