#include "core/rating_tables.h"

#include "core/calc_number.h"
#include "core/list_helpers.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

namespace zk {
namespace rating {
namespace {

// Site files were written by a tool that kept 80 characters of a line; a longer line's tail
// has never counted.
constexpr std::size_t kLineLimit = 80;
// Above this exponent e^t leaves the range a stored value may sensibly have (about 1e100).
constexpr double kExpLimit = 230.25;

// Reads one line of at most kLineLimit characters; the rest of a longer line is dropped.
// CR, LF and CR LF all end a line, as in files from either world.
bool ReadLine(std::streambuf& buf, std::string& line) {
    line.clear();
    using Traits = std::char_traits<char>;
    int c = buf.sbumpc();
    if (c == Traits::eof()) return false;
    while (c != Traits::eof() && c != '\n' && c != '\r') {
        if (line.size() < kLineLimit) line.push_back(static_cast<char>(c));
        c = buf.sbumpc();
    }
    if (c == '\r' && buf.sgetc() == '\n') buf.sbumpc();
    return true;
}

bool Skipped(const std::string& line) { return line.empty() || line[0] == ';'; }

std::uint8_t KindOf(const std::string& line) {
    // The first comma field, which like any list field also stops at a NUL.
    std::string field;
    for (char c : line) {
        if (c == ',' || c == '\0') break;
        field.push_back(UpperChar(c));
    }
    std::string_view kinds = kTableKinds;
    std::uint8_t kind = 1;
    while (!kinds.empty()) {
        std::size_t comma = kinds.find(',');
        std::string_view keyword = kinds.substr(0, comma);
        if (field == keyword) return kind;
        if (comma == std::string_view::npos) break;
        kinds.remove_prefix(comma + 1);
        ++kind;
    }
    return kKindUnknown;
}

// A point line read as a list of `count` numbers ("%X%X" or "%X%X%X%X"): each number starts
// at the first character of its field; whatever follows it up to the next comma is ignored.
bool ScanPointLine(std::string_view line, int count, double* values) {
    std::size_t pos = 0;
    for (int k = 0; k < count; ++k) {
        TNumberScan scan = ScanDecimal(line.substr(pos));
        if (!scan.valid || scan.overflow) return false;
        values[k] = scan.value;
        pos += scan.length;
        while (pos < line.size() && line[pos] != ',' && line[pos] != '\0') ++pos;
        if (pos < line.size() && line[pos] == ',') ++pos;
    }
    return true;
}

struct Segment {
    std::size_t lo;
    std::size_t hi;
    std::size_t ref;  // the point whose XOffset and XShift apply
};

// Outside the table the first or the last segment is extrapolated.
Segment ChooseSegment(const TDataItems& points, double x) {
    const std::size_t n = points.Count();
    bool found = false;
    std::size_t i = points.Search(x, found);
    if (found) {
        if (i + 1 < n) return {i, i + 1, i};
        return {n - 2, n - 1, n - 1};
    }
    if (i == 0) return {0, 1, 0};
    if (i >= n) return {n - 2, n - 1, n - 1};
    return {i - 1, i, i - 1};
}

double Linear(double x, double x1, double y1, double x2, double y2) {
    if (x2 == x1) return y1;
    return y1 + (x - x1) * (y2 - y1) / (x2 - x1);
}

double InterpolateGs(const TDataItems& points, bool logLog, double x) {
    Segment s = ChooseSegment(points, x);
    if (points[s.ref].XShift != 0.0) {
        const TDataItem& a = points[s.lo];
        const TDataItem& b = points[s.hi];
        double shift = (b.X == a.X) ? a.XShift : Linear(x, a.X, a.XShift, b.X, b.XShift);
        x += shift;
        s = ChooseSegment(points, x);
    }
    const double offset = points[s.ref].XOffset;
    double x1 = points[s.lo].X - offset;
    double x2 = points[s.hi].X - offset;
    const double y1 = points[s.lo].Y;
    const double y2 = points[s.hi].Y;
    x -= offset;

    bool abscissasBad = !(x > 0 && x1 > 0 && x2 > 0);
    const bool ordinatesBad = !(y1 > 0 && y2 > 0);
    if (logLog && abscissasBad && !ordinatesBad) {
        x += 0.0001;
        x1 += 0.0001;
        x2 += 0.0001;
        abscissasBad = !(x > 0 && x1 > 0 && x2 > 0);
    }
    if (!logLog || abscissasBad || ordinatesBad) return Linear(x, x1, y1, x2, y2);
    const double d = std::log(x2 / x1);
    if (d == 0.0) return y1;
    const double t = std::log(y1) + std::log(x / x1) * std::log(y2 / y1) / d;
    return t > kExpLimit ? y1 : std::exp(t);
}

TSegmentLogs LogsOf(double x1, double y1, double x2, double y2) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return TSegmentLogs{
        y1 > 0 ? std::log(y1) : nan,
        (y1 > 0 && y2 > 0) ? std::log(y2 / y1) : nan,
        (x1 > 0 && x2 > 0) ? std::log(x2 / x1) : nan,
    };
}

double InterpolatePlain(const TTable& table, double x) {
    const TDataItems& points = table.Points;
    const Segment s = ChooseSegment(points, x);
    const double x1 = points[s.lo].X, y1 = points[s.lo].Y;
    const double x2 = points[s.hi].X, y2 = points[s.hi].Y;
    // Only read where the expression applies, so a NaN never enters a result.
    const TSegmentLogs logs = table.Logs.size() + 1 == points.Count() ? table.Logs[s.lo]
                                                                       : LogsOf(x1, y1, x2, y2);
    switch (table.Kind) {
    case kKindSemiLogY:
        if (x > 0 && y1 > 0 && y2 > 0) {
            const double t = logs.LnY1 + logs.LnYRatio * (x - x1) / (x2 - x1);
            if (!(t > kExpLimit)) return std::exp(t);
        }
        break;
    case kKindSemiLogX:
        if (x > 0 && x1 > 0 && x2 > 0) {
            const double d = logs.LnXRatio;
            if (d == 0.0) return y1;
            return y1 + std::log(x / x1) * (y2 - y1) / d;
        }
        break;
    case kKindLogLog:
        if (x > 0 && x1 > 0 && x2 > 0 && y1 > 0 && y2 > 0) {
            const double d = logs.LnXRatio;
            if (d == 0.0) return y1;
            const double t = logs.LnY1 + std::log(x / x1) * logs.LnYRatio / d;
            if (!(t > kExpLimit)) return std::exp(t);
        }
        break;
    default:
        break;
    }
    return Linear(x, x1, y1, x2, y2);
}

} // namespace

bool TDataItems::Insert(const TDataItem& item) {
    bool found = false;
    std::size_t i = Search(item.X, found);
    if (found) return false;
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(i), item);
    return true;
}

void TDataItems::Assign(std::vector<TDataItem> items) {
    // A NaN abscissa has no place in the order; inserting put it first, so it goes first here.
    auto byX = [](const TDataItem& a, const TDataItem& b) {
        if (std::isnan(a.X) || std::isnan(b.X)) return std::isnan(a.X) && !std::isnan(b.X);
        return a.X < b.X;
    };
    std::stable_sort(items.begin(), items.end(), byX);
    items.erase(std::unique(items.begin(), items.end(),
                            [](const TDataItem& a, const TDataItem& b) { return a.X == b.X; }),
                items.end());
    items_ = std::move(items);
}

std::size_t TDataItems::Search(double key, bool& found) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), key,
                               [](const TDataItem& p, double k) { return p.X < k; });
    found = it != items_.end() && it->X == key;
    return static_cast<std::size_t>(it - items_.begin());
}

void TTable::Prepare() {
    Logs.clear();
    if (Points.Count() < 2) return;
    Logs.reserve(Points.Count() - 1);
    for (std::size_t i = 0; i + 1 < Points.Count(); ++i) {
        Logs.push_back(LogsOf(Points[i].X, Points[i].Y, Points[i + 1].X, Points[i + 1].Y));
    }
}

std::optional<TTable> ParseTable(std::string name, std::istream& in) {
    std::streambuf* buf = in.rdbuf();
    if (buf == nullptr) return std::nullopt;
    std::string line;
    bool haveKind = false;
    TTable table;
    table.Name = std::move(name);
    std::vector<TDataItem> points;
    while (ReadLine(*buf, line)) {
        if (Skipped(line)) continue;
        if (!haveKind) {
            table.Kind = KindOf(line);
            haveKind = true;
            continue;
        }
        if (table.Kind == kKindUnknown) continue;
        const bool gs = table.Kind == kKindGsLinear || table.Kind == kKindGsLogLog;
        double v[4] = {0, 0, 0, 0};
        if (!ScanPointLine(line, gs ? 4 : 2, v)) continue;
        points.push_back(TDataItem{v[0], v[1], v[2], v[3]});
    }
    if (!haveKind) return std::nullopt;
    table.Points.Assign(std::move(points));
    table.Prepare();
    return table;
}

double Interpolate(const TTable& table, double x) {
    if (!table.Usable()) return x;
    double y = 0.0;
    switch (table.Kind) {
    case kKindGsLinear:
        y = InterpolateGs(table.Points, false, x);
        break;
    case kKindGsLogLog:
        y = InterpolateGs(table.Points, true, x);
        break;
    default:
        y = InterpolatePlain(table, x);
        break;
    }
    if (!std::isfinite(y)) {
        throw CalcArithmeticError("rating table " + table.Name + ": result out of range");
    }
    return y;
}

} // namespace rating

namespace {

} // namespace

std::optional<std::string> FindFileIgnoringCase(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    const fs::path p(path);
    const std::string wanted = p.filename().string();
    if (wanted.empty()) return std::nullopt;
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::optional<std::string> best;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (!SameText(entry, wanted)) continue;
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc)) continue;
        if (!best || entry < fs::path(*best).filename().string()) {
            best = p.has_parent_path() ? (folder / entry).string() : entry;
        }
    }
    return best;
}

void TTables::SetDirectory(std::string directory) {
    std::replace(directory.begin(), directory.end(), '\\', '/');
    std::unique_lock lock(mutex_);
    directory_ = std::move(directory);
}

std::string TTables::Directory() const {
    std::shared_lock lock(mutex_);
    return directory_;
}

std::string TTables::FileNameFor(std::string_view name) const {
    std::string file(name);
    const bool hasFolder = file.find_first_of("\\/") != std::string::npos;
    const bool hasPoint = file.find('.') != std::string::npos;
    std::replace(file.begin(), file.end(), '\\', '/');
    if (!hasFolder) {
        // An unset folder means the working directory, not the file system root.
        std::string dir = Directory();
        if (!dir.empty() && dir.back() != '/') dir.push_back('/');
        file = dir + file;
    }
    if (!hasPoint) file += ".TBL";
    return file;
}

std::shared_ptr<const rating::TTable> TTables::Load(std::string_view name) {
    std::uint64_t generation = 0;
    {
        std::shared_lock lock(mutex_);
        generation = generation_;
    }
    const std::optional<std::string> file = FindFileIgnoringCase(FileNameFor(name));
    // A missing file may be copied in later and is looked for again; one that is there but
    // holds no table would otherwise be searched for and read on every lookup.
    if (!file) return nullptr;
    std::optional<rating::TTable> parsed;
    if (std::ifstream in(*file, std::ios::binary); in) parsed = rating::ParseTable(std::string(name), in);
    if (!parsed) {
        std::unique_lock lock(mutex_);
        if (generation == generation_) failed_.emplace(name);
        return nullptr;
    }
    auto table = std::make_shared<const rating::TTable>(std::move(*parsed));

    std::unique_lock lock(mutex_);
    // A reset while the file was read makes this copy stale for everyone else; it still
    // answers the lookup that asked for it.
    if (generation != generation_) return table;
    auto [it, inserted] = tables_.try_emplace(std::string(name), table);
    return it->second;
}

std::shared_ptr<const rating::TTable> TTables::GetTable(std::string_view name) {
    {
        std::shared_lock lock(mutex_);
        auto it = tables_.find(name);
        if (it != tables_.end()) return it->second;
        if (failed_.find(name) != failed_.end()) return nullptr;
    }
    return Load(name);
}

double TTables::Lookup(std::string_view name, double x) {
    {
        // Interpolating under the reader lock spares the reference count of a copy; a reset
        // waits at most for the lookups already running.
        std::shared_lock lock(mutex_);
        auto it = tables_.find(name);
        if (it != tables_.end()) return rating::Interpolate(*it->second, x);
        if (failed_.find(name) != failed_.end()) return x;
    }
    std::shared_ptr<const rating::TTable> table = Load(name);
    return table ? rating::Interpolate(*table, x) : x;
}

void TTables::Clear() {
    std::unique_lock lock(mutex_);
    tables_.clear();
    failed_.clear();
    ++generation_;
}

std::size_t TTables::Count() const {
    std::shared_lock lock(mutex_);
    return tables_.size();
}

TTables& TableCache() {
    static TTables cache;
    return cache;
}

double TableLookup(std::string_view name, double x) { return TableCache().Lookup(name, x); }

void ClearTableCache() { TableCache().Clear(); }

void SetTablePath(std::string directory) { TableCache().SetDirectory(std::move(directory)); }

} // namespace zk
