#include "tools/zkdatastore/pg_archive.h"

#include <libpq-fe.h>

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
    return row;
}

} // namespace

void PgArchive::Closer::operator()(pg_conn* c) const { PQfinish(c); }

PgArchive::PgArchive(const std::string& uri) : uri_(uri) {
    EnsureConnected();
    describe_ = std::string("PostgreSQL ") + (PQhost(conn_.get()) ? PQhost(conn_.get()) : "") + "/" +
                (PQdb(conn_.get()) ? PQdb(conn_.get()) : "");
    Exec("SET client_min_messages = warning");
    Exec("CREATE TABLE IF NOT EXISTS archive("
         " item TEXT NOT NULL, value TEXT NOT NULL, stamp BIGINT NOT NULL, quality INTEGER,"
         " id BIGSERIAL PRIMARY KEY)");
    Exec("CREATE INDEX IF NOT EXISTS archive_item_stamp ON archive(item, stamp)");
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
    Exec("BEGIN");
    try {
        {
            Result r(PQexec(conn_.get(), "COPY archive(item, value, stamp, quality) FROM STDIN"));
            if (PQresultStatus(r.get()) != PGRES_COPY_IN) Fail("COPY");
        }
        std::string chunk;
        chunk.reserve(1 << 16);
        auto send = [&] {
            if (chunk.empty()) return;
            if (PQputCopyData(conn_.get(), chunk.data(), static_cast<int>(chunk.size())) != 1) Fail("COPY data");
            chunk.clear();
        };
        for (const ArchiveRow& row : rows) {
            AppendCopyField(chunk, row.item);
            chunk += '\t';
            AppendCopyField(chunk, row.value);
            chunk += '\t';
            chunk += std::to_string(row.stampMs);
            chunk += '\t';
            chunk += row.quality ? std::to_string(*row.quality) : std::string("\\N");
            chunk += '\n';
            if (chunk.size() >= (1 << 16)) send();
        }
        send();
        if (PQputCopyEnd(conn_.get(), nullptr) != 1) Fail("COPY end");
        Result end(PQgetResult(conn_.get()));
        if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) Fail("COPY");
        while (PGresult* more = PQgetResult(conn_.get())) PQclear(more);
        Exec("COMMIT");
    } catch (...) {
        if (PQstatus(conn_.get()) == CONNECTION_OK) {
            Result r(PQexec(conn_.get(), "ROLLBACK"));
        }
        throw;
    }
}

void PgArchive::Query(const ArchiveQuery& q, const std::function<bool(const ArchiveRow&)>& each) {
    EnsureConnected();
    std::string sql = "SELECT item, value, stamp, quality FROM archive WHERE true";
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
    Result r(PQexec(conn_.get(),
                    "SELECT DISTINCT ON (item) item, value, stamp, quality FROM archive ORDER BY item, stamp DESC, id DESC"));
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
