#include "records/record_store.h"

#include <cctype>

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

std::int64_t Integer(const std::optional<std::string>& text) {
    return text ? std::stoll(*text) : 0;
}

std::string Text(const std::optional<std::string>& text) {
    return text.value_or("");
}

// A row of name, address, format, first_number, last_number, next_number.
Series SeriesOf(const SqlRow& row) {
    Series series;
    series.name = Text(row[0]);
    series.address = static_cast<std::uint32_t>(Integer(row[1]));
    series.format = Text(row[2]);
    series.first = Integer(row[3]);
    series.last = Integer(row[4]);
    series.next = Integer(row[5]);
    return series;
}

}  // namespace

RecordStore::RecordStore(std::unique_ptr<SqlConnection> connection)
    : connection_(std::move(connection)) {
    CreateOrCheckSchema();
}

void RecordStore::CreateOrCheckSchema() {
    Transaction transaction(*connection_);
    connection_->LockSchema();
    if (connection_->HasTable("quorvel_schema")) {
        const auto rows = connection_->Run("SELECT version FROM quorvel_schema");
        const std::int64_t found = rows.size() == 1 ? Integer(rows[0][0]) : -1;
        if (found != SchemaVersion) {
            throw RecordsError(ErrorKind::Database,
                               Name() + ": the database has schema version " +
                                   (found < 0 ? std::string("(none)") : std::to_string(found)) +
                                   ", this program reads version " + std::to_string(SchemaVersion));
        }
        return;  // read only: rolled back
    }
    for (std::string sql : SchemaTables) {
        const auto at = sql.find("%ID%");
        if (at != std::string::npos) sql.replace(at, 4, connection_->IdentityColumn());
        connection_->Run(sql);
    }
    connection_->Run("INSERT INTO quorvel_schema (version) VALUES ($1)",
                     {std::int64_t{SchemaVersion}});
    transaction.Commit();
}

void RecordStore::CreateSeries(const Series& series, const std::string& time) {
    Transaction transaction(*connection_);
    if (!connection_->Run("SELECT name FROM series WHERE name = $1", {series.name}).empty())
        throw RecordsError(ErrorKind::BadInput,
                           Name() + ": series '" + series.name + "' exists already");
    connection_->Run(
        "INSERT INTO series (name, address, format, first_number, last_number, next_number, "
        "created_at) VALUES ($1, $2, $3, $4, $5, $4, $6)",
        {series.name, std::int64_t{series.address}, series.format, series.first, series.last,
         time});
    transaction.Commit();
}

Series RecordStore::FindSeries(const std::string& name) {
    const auto rows = connection_->Run(
        "SELECT name, address, format, first_number, last_number, next_number FROM series WHERE "
        "name = $1",
        {name});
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
    std::vector<Series> list;
    for (const SqlRow& row : connection_->Run(
             "SELECT name, address, format, first_number, last_number, next_number FROM series "
             "ORDER BY name"))
        list.push_back(SeriesOf(row));
    return list;
}

Series RecordStore::ExtendSeries(const std::string& name, std::int64_t last) {
    Transaction transaction(*connection_);
    // One statement checks and raises: a concurrent extension never lowers what another raised.
    const auto rows = connection_->Run(
        "UPDATE series SET last_number = $2 WHERE name = $1 AND last_number < $2 RETURNING name, "
        "address, format, first_number, last_number, next_number",
        {name, last});
    if (rows.empty()) {
        const Series series = FindSeries(name);  // an unknown series throws here
        throw RecordsError(ErrorKind::BadInput, Name() + ": series '" + name + "' ends at " +
                                                    std::to_string(series.last) + "; --last " +
                                                    std::to_string(last) +
                                                    " must be above it (a range is never lowered)");
    }
    const Series series = SeriesOf(rows[0]);
    transaction.Commit();
    return series;
}

std::optional<std::int64_t> RecordStore::Reserve(const std::string& series,
                                                 const std::string& station,
                                                 const std::string& serial,
                                                 const std::string& time) {
    Transaction transaction(*connection_);
    // One statement takes the number: concurrent reservers queue on the series' row.
    const auto taken = connection_->Run(
        "UPDATE series SET next_number = next_number + 1 WHERE name = $1 AND next_number <= "
        "last_number RETURNING next_number - 1",
        {series});
    if (taken.empty()) {
        FindSeries(series);  // an unknown series throws here
        return std::nullopt;
    }
    const std::int64_t number = Integer(taken[0][0]);
    connection_->Run(
        "INSERT INTO units (series, number, state, reason, station, serial, reserved_at) VALUES "
        "($1, $2, 'reserved', '', $3, $4, $5)",
        {series, number, station, serial, time});
    transaction.Commit();
    return number;
}

void RecordStore::Resolve(const std::string& series, std::int64_t number, bool written,
                          const std::string& reason, const std::string& time) {
    Transaction transaction(*connection_);
    MarkResolved(series, number, written, reason, time);
    transaction.Commit();
}

bool RecordStore::Release(const std::string& series, std::int64_t number, const std::string& reason,
                          const std::string& time) {
    Transaction transaction(*connection_);
    const auto back = connection_->Run(
        "UPDATE series SET next_number = $2 WHERE name = $1 AND next_number - 1 = $2 RETURNING "
        "next_number",
        {series, number});
    if (back.empty()) {
        MarkResolved(series, number, false, reason, time);
    } else {
        connection_->Run(
            "DELETE FROM units WHERE series = $1 AND number = $2 AND state = 'reserved'",
            {series, number});
    }
    transaction.Commit();
    return !back.empty();
}

void RecordStore::AddUpload(const Upload& upload) {
    Transaction transaction(*connection_);
    InsertUpload(upload);
    transaction.Commit();
}

void RecordStore::ResolveAndAdd(const Upload& upload, bool written, const std::string& reason) {
    Transaction transaction(*connection_);
    if (upload.number) MarkResolved(upload.series, *upload.number, written, reason, upload.time);
    InsertUpload(upload);
    transaction.Commit();
}

void RecordStore::MarkResolved(const std::string& series, std::int64_t number, bool written,
                               const std::string& reason, const std::string& time) {
    const auto rows = connection_->Run(
        "UPDATE units SET state = $3, reason = $4, resolved_at = $5 WHERE series = $1 AND number "
        "= $2 AND state = 'reserved' RETURNING number",
        {series, number, std::string(written ? "written" : "void"), reason, time});
    if (rows.empty()) {
        throw RecordsError(ErrorKind::Database, Name() + ": number " + std::to_string(number) +
                                                    " of series '" + series + "' is not reserved");
    }
}

void RecordStore::InsertUpload(const Upload& upload) {
    connection_->Run(
        "INSERT INTO uploads (uploaded_at, station, serial, description, backend, port, file, "
        "sha256, image_sha256, version, status, resends, seconds, series, number) VALUES ($1, "
        "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)",
        {upload.time, upload.station, upload.serial, upload.description, upload.backend,
         upload.port, upload.file, upload.sha256, upload.imageSha256, upload.version, upload.status,
         upload.resends, upload.seconds, upload.series,
         upload.number ? SqlValue(*upload.number) : SqlValue(nullptr)});
}

SeriesReport RecordStore::Report(const std::string& name) {
    SeriesReport report;
    report.series = FindSeries(name);
    for (const SqlRow& row : connection_->Run(
             "SELECT state, COUNT(*) FROM units WHERE series = $1 GROUP BY state", {name})) {
        if (row[0] == std::string("written")) report.written = Integer(row[1]);
        if (row[0] == std::string("void")) report.voided = Integer(row[1]);
    }
    for (const SqlRow& row : connection_->Run(
             "SELECT number, station, serial, reserved_at FROM units WHERE series = $1 AND state "
             "= 'reserved' ORDER BY number",
             {name})) {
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

std::vector<Upload> RecordStore::Uploads(const std::optional<std::string>& series,
                                         const std::optional<std::string>& since) {
    std::vector<Upload> uploads;
    const auto rows = connection_->Run(
        "SELECT uploaded_at, station, serial, description, backend, port, file, sha256, "
        "image_sha256, version, status, resends, seconds, series, number FROM uploads WHERE "
        "(CAST($1 AS TEXT) IS NULL OR series = $1) AND (CAST($2 AS TEXT) IS NULL OR uploaded_at "
        ">= $2) ORDER BY id",
        {series ? SqlValue(*series) : SqlValue(nullptr),
         since ? SqlValue(*since) : SqlValue(nullptr)});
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
        upload.seconds = std::stod(Text(row[12]));
        upload.series = Text(row[13]);
        if (row[14]) upload.number = Integer(row[14]);
        uploads.push_back(upload);
    }
    return uploads;
}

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
