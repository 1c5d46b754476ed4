#include "tools/zkdatastore/pg_archive.h"

#include <libpq-fe.h>

#include "core/value_record.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace zk {
namespace {

struct ResultCloser {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// A value as COPY's text format needs it: backslash, tab and line ends escaped.
void AppendCopyField(std::string& out, const std::string& field) {
    for (char c : field) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': break;  // PostgreSQL text cannot hold it
        default: out += c;
        }
    }
}

std::string NoZeros(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\0') out += c;
    return out;
}

ArchiveRow RowOf(PGresult* r, int i) {
    ArchiveRow row;
    row.item = PQgetvalue(r, i, 0);
    row.value = PQgetvalue(r, i, 1);
    row.stampMs = std::strtoll(PQgetvalue(r, i, 2), nullptr, 10);
    if (!PQgetisnull(r, i, 3)) row.quality = std::atoi(PQgetvalue(r, i, 3));
    if (!PQgetisnull(r, i, 4)) row.serverMs = std::strtoll(PQgetvalue(r, i, 4), nullptr, 10);
    row.server = PQgetvalue(r, i, 5);
    return row;
}

constexpr const char* kColumns = "item, value, stamp, quality, server_stamp, server";

// The server's name came last. A constant default: adding it to a large table changes the
// catalogue only, and the rows already there read as belonging to no named server.
constexpr const char* kServerColumn = "server TEXT NOT NULL DEFAULT ''";

// The time columns are computed by the server from the millisecond stamps, so they cannot
// disagree with them. A stamp outside the years 1 to 9999 (a station's clock gone wild)
// leaves its time empty instead of failing the whole batch, which would be retried forever.
// In float8, not numeric: exact to the microsecond for these magnitudes, and cheaper per row.
std::string TimeOf(const std::string& ms) {
    return "timestamptz GENERATED ALWAYS AS (CASE WHEN " + ms + " BETWEEN -62135596800000 AND 253402300799999 THEN " +
           "to_timestamp(" + ms + "::float8 / 1000) END) STORED";
}

// The columns added since the first layout (item, value, stamp, quality, id), in the order
// a new table has them too.
std::string AddedColumns(const std::string& add) {
    return add + "station TEXT NOT NULL GENERATED ALWAYS AS (split_part(item, '.', 1)) STORED, " + add +
           "number DOUBLE PRECISION, " + add + "server_stamp BIGINT, " + add + "source_time " + TimeOf("stamp") + ", " +
           add + "server_time " + TimeOf("server_stamp");
}

// One item's history comes from the btree on (item, stamp). A station's recent values come
// from a block-range index on the time: rows arrive nearly in time order, so the pages of the
// last day are found from a summary of a few bytes per 128 pages, and the station is a filter
// on those pages. A second btree on (station, time) cost every row a third index insertion
// and half again the write time; a site whose station queries span much more than a day can
// add one (the archive never drops an index it did not make).
// Ranges filled after the index was made count as matching every query until they are
// summarized; autosummarize has the autovacuum worker do that as each range fills, instead of
// waiting for the next VACUUM (a day's query read the whole table without it).
// Archives made before kept a btree by the name archive_station_time: it goes.
constexpr const char* kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS archive_item_stamp ON archive(item, stamp);"
    "DROP INDEX IF EXISTS archive_station_time;"
    "CREATE INDEX IF NOT EXISTS archive_source_time ON archive USING brin(source_time) WITH (autosummarize = on)";

void AppendNumber(std::string& out, const std::optional<double>& number) {
    if (!number) {
        out += "\\N";
        return;
    }
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, *number);
    out.append(text, ec == std::errc{} ? end : text);
}

} // namespace

void PgArchive::Closer::operator()(pg_conn* c) const { PQfinish(c); }

PgArchive::PgArchive(const std::string& uri) : uri_(uri) {
    EnsureConnected();
    describe_ = std::string("PostgreSQL ") + (PQhost(conn_.get()) ? PQhost(conn_.get()) : "") + "/" +
                (PQdb(conn_.get()) ? PQdb(conn_.get()) : "");
    Exec("SET client_min_messages = warning");
    Exec(("CREATE TABLE IF NOT EXISTS archive("
          " item TEXT NOT NULL, value TEXT NOT NULL, stamp BIGINT NOT NULL, quality INTEGER,"
          " id BIGSERIAL PRIMARY KEY, " +
          AddedColumns("") + ", " + kServerColumn + ")")
             .c_str());
    if (!HasColumn("source_time")) Upgrade();
    if (!HasColumn("server")) AddServerColumn();
    Exec(kCreateIndexes);
}

bool PgArchive::HasColumn(const char* column) {
    const char* params[] = {column};
    Result r(PQexecParams(conn_.get(),
                          "SELECT 1 FROM information_schema.columns"
                          " WHERE table_schema = current_schema() AND table_name = 'archive' AND column_name = $1",
                          1, nullptr, params, nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Fail("reading the archive's columns");
    return PQntuples(r.get()) > 0;
}

void PgArchive::AddServerColumn() {
    // Another zkdatastore of the site may add it at the same moment: the table lock orders
    // them, and the second finds it there.
    Exec((std::string("ALTER TABLE archive ADD COLUMN IF NOT EXISTS ") + kServerColumn).c_str());
    Result count(PQexec(conn_.get(), "SELECT COUNT(*) FROM archive"));
    if (PQresultStatus(count.get()) != PGRES_TUPLES_OK) Fail("count");
    const std::string note = "server added, " + std::string(PQgetvalue(count.get(), 0, 0)) + " rows kept with no server";
    upgradeNote_ = upgradeNote_.empty() ? "archive " + describe_ + " upgraded from the older layout: " + note
                                        : upgradeNote_ + "; " + note;
}

void PgArchive::Upgrade() {
    Exec("BEGIN");
    try {
        // Two zkdatastores opening the same old archive: the second waits here and then finds
        // the columns there.
        Exec("LOCK TABLE archive IN ACCESS EXCLUSIVE MODE");
        if (HasColumn("source_time")) {
            Exec("COMMIT");
            return;
        }
        Exec(("ALTER TABLE archive " + AddedColumns("ADD COLUMN ")).c_str());
        // The numbers are read by the same rule as Append reads them; every distinct text is
        // read once.
        Result values(PQexec(conn_.get(), "SELECT DISTINCT value FROM archive"));
        if (PQresultStatus(values.get()) != PGRES_TUPLES_OK) Fail("reading the archive's values");
        Exec("CREATE TEMPORARY TABLE zk_numbers(value TEXT PRIMARY KEY, number DOUBLE PRECISION NOT NULL) ON COMMIT DROP");
        std::string data;
        for (int i = 0; i < PQntuples(values.get()); ++i) {
            const char* value = PQgetvalue(values.get(), i, 0);
            const auto number = NumericValue(value);
            if (!number) continue;
            AppendCopyField(data, value);
            data += '\t';
            AppendNumber(data, number);
            data += '\n';
        }
        CopyIn("COPY zk_numbers(value, number) FROM STDIN", data);
        Result updated(PQexec(conn_.get(), "UPDATE archive a SET number = n.number FROM zk_numbers n WHERE a.value = n.value"));
        if (PQresultStatus(updated.get()) != PGRES_COMMAND_OK) Fail("filling the number column");
        Exec(kCreateIndexes);
        Result count(PQexec(conn_.get(), "SELECT COUNT(*) FROM archive"));
        if (PQresultStatus(count.get()) != PGRES_TUPLES_OK) Fail("count");
        Exec("COMMIT");
        upgradeNote_ = "archive " + describe_ +
                       " upgraded from the older layout: station, number, server time, source_time and server_time added, " +
                       std::string(PQgetvalue(count.get(), 0, 0)) + " rows filled in";
    } catch (...) {
        Rollback();
        throw;
    }
}

void PgArchive::Rollback() {
    if (PQstatus(conn_.get()) == CONNECTION_OK) {
        Result r(PQexec(conn_.get(), "ROLLBACK"));
    }
}

void PgArchive::CopyIn(const char* command, const std::string& data) {
    {
        Result r(PQexec(conn_.get(), command));
        if (PQresultStatus(r.get()) != PGRES_COPY_IN) Fail("COPY");
    }
    // In pieces, so that a large batch is not one allocation in libpq.
    constexpr std::size_t kPiece = 1 << 16;
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, data.size() - at);
        if (PQputCopyData(conn_.get(), data.data() + at, static_cast<int>(n)) != 1) Fail("COPY data");
    }
    if (PQputCopyEnd(conn_.get(), nullptr) != 1) Fail("COPY end");
    Result end(PQgetResult(conn_.get()));
    if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) Fail("COPY");
    while (PGresult* more = PQgetResult(conn_.get())) PQclear(more);
}

PgArchive::~PgArchive() = default;

void PgArchive::EnsureConnected() {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return;
    if (conn_) {
        PQreset(conn_.get());
        if (PQstatus(conn_.get()) == CONNECTION_OK) return;
    } else {
        conn_.reset(PQconnectdb(uri_.c_str()));
        if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return;
    }
    Fail("cannot connect");
}

void PgArchive::Fail(const std::string& what) {
    std::string why = conn_ ? PQerrorMessage(conn_.get()) : "out of memory";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw ArchiveError("archive " + (describe_.empty() ? std::string("PostgreSQL") : describe_) + ": " + what + ": " + why);
}

void PgArchive::Exec(const char* sql) {
    Result r(PQexec(conn_.get(), sql));
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail(sql);
}

void PgArchive::Append(const std::vector<ArchiveRow>& rows) {
    if (rows.empty()) return;
    EnsureConnected();
    std::string data;
    data.reserve(rows.size() * 48);
    for (const ArchiveRow* r : InIndexOrder(rows)) {
        const ArchiveRow& row = *r;
        AppendCopyField(data, row.item);
        data += '\t';
        AppendCopyField(data, row.value);
        data += '\t';
        data += std::to_string(row.stampMs);
        data += '\t';
        data += row.quality ? std::to_string(*row.quality) : std::string("\\N");
        data += '\t';
        AppendNumber(data, row.Number());
        data += '\t';
        data += row.serverMs ? std::to_string(*row.serverMs) : std::string("\\N");
        data += '\t';
        AppendCopyField(data, row.server);
        data += '\n';
    }
    Exec("BEGIN");
    try {
        CopyIn("COPY archive(item, value, stamp, quality, number, server_stamp, server) FROM STDIN", data);
        Exec("COMMIT");
    } catch (...) {
        Rollback();
        throw;
    }
}

void PgArchive::Query(const ArchiveQuery& q, const std::function<bool(const ArchiveRow&)>& each) {
    EnsureConnected();
    std::string sql = std::string("SELECT ") + kColumns + " FROM archive WHERE true";
    std::vector<std::string> params;
    auto add = [&](const std::string& condition, std::string value) {
        params.push_back(std::move(value));
        sql += " AND " + condition + " $" + std::to_string(params.size());
    };
    if (q.item) add("item =", NoZeros(ArchiveItemName(*q.item)));
    if (q.fromMs) add("stamp >=", std::to_string(*q.fromMs));
    if (q.toMs) add("stamp <=", std::to_string(*q.toMs));
    sql += " ORDER BY item, stamp, id";
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    // Rows one at a time: an export of a large archive is not held in memory.
    if (!PQsendQueryParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0) ||
        !PQsetSingleRowMode(conn_.get()))
        Fail("query");
    bool wanted = true;
    std::string error;
    while (PGresult* raw = PQgetResult(conn_.get())) {
        Result r(raw);
        const auto status = PQresultStatus(raw);
        if (status == PGRES_SINGLE_TUPLE) {
            if (wanted) wanted = each(RowOf(raw, 0));
        } else if (status != PGRES_TUPLES_OK) {
            error = PQresultErrorMessage(raw);
        }
    }
    if (!error.empty()) throw ArchiveError("archive " + describe_ + ": query: " + error);
}

std::vector<ArchiveRow> PgArchive::Latest() {
    EnsureConnected();
    const std::string sql =
        std::string("SELECT DISTINCT ON (item) ") + kColumns + " FROM archive ORDER BY item, stamp DESC, id DESC";
    Result r(PQexec(conn_.get(), sql.c_str()));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Fail("latest values");
    std::vector<ArchiveRow> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) rows.push_back(RowOf(r.get(), i));
    return rows;
}

std::int64_t PgArchive::RowCount() {
    EnsureConnected();
    Result r(PQexec(conn_.get(), "SELECT COUNT(*) FROM archive"));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) Fail("count");
    return std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
}

} // namespace zk
