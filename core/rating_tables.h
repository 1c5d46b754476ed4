#pragma once
// Rating tables: text files (".TBL") of points that map one measured quantity onto another
// by interpolation, e.g. river stage onto discharge. Equations reach them through TABLE and
// DBTABLE. Each file is parsed once and then served from the process-wide cache until the
// operator resets the tables.
//
//   zk::SetTablePath("/srv/zk/tables/");
//   double q = zk::TableLookup("RIVER1", stage);   // reads RIVER1.TBL on first use
//   zk::ClearTableCache();                         // edited files count from now on
//
// No lookup fails loudly: a table that cannot be used returns its input unchanged. Only
// arithmetic without a sound value (an extrapolation beyond the range of a double) raises
// zk::CalcArithmeticError.
#include "core/calc_error.h"

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zk {
namespace rating {

// One rating point. XOffset and XShift are used by the GS kinds only (0 otherwise).
struct TDataItem {
    double X = 0.0;
    double Y = 0.0;
    double XOffset = 0.0;
    double XShift = 0.0;
};

// Points sorted by X without duplicates: a point whose X is already present is dropped.
class TDataItems {
public:
    // Returns false (and keeps the first point) when X is already present.
    bool Insert(const TDataItem& item);
    // Replaces the points with `items` taken in order, as if each were inserted: the first
    // point of an X wins. Sorts once, so a file of descending points loads in n log n.
    void Assign(std::vector<TDataItem> items);
    // Lowest index whose X is not below `key`; `found` tells whether it is equal.
    std::size_t Search(double key, bool& found) const;
    std::size_t Count() const { return items_.size(); }
    const TDataItem& operator[](std::size_t i) const { return items_[i]; }

private:
    std::vector<TDataItem> items_;
};

// Kind: the 1-based position of the file's keyword in kTableKinds, 0 when unrecognised.
enum TableKind : std::uint8_t {
    kKindUnknown = 0,
    kKindLinear = 1,
    kKindSemiLogY = 2,
    kKindSemiLogX = 3,
    kKindLogLog = 4,
    kKindGsLinear = 5,
    kKindGsLogLog = 6,
};
inline constexpr const char* kTableKinds = "LINEAR,SEMILOGY,SEMILOGX,LOGLOG,GSLINEAR,GSLOGLOG";

// Logarithms of one segment (points i and i+1) that do not depend on the input, worked out
// once when the table is loaded. Each is the very expression a lookup would evaluate, so
// results do not change by a bit; NaN where the expression does not apply.
struct TSegmentLogs {
    double LnY1;      // ln Y1
    double LnYRatio;  // ln(Y2/Y1)
    double LnXRatio;  // ln(X2/X1)
};

struct TTable {
    std::string Name;
    std::uint8_t Kind = kKindUnknown;
    TDataItems Points;
    std::vector<TSegmentLogs> Logs;  // one per segment once Prepare ran; empty before

    // Usable for interpolation: a known kind and at least two points.
    bool Usable() const { return Kind != kKindUnknown && Points.Count() > 1; }
    // Works out Logs; call after the last point was inserted.
    void Prepare();
};

// Reads a table file's text. nullopt when the file holds no kind line (only comments and
// empty lines); otherwise the table, possibly of kind 0 or with fewer than two points.
std::optional<TTable> ParseTable(std::string name, std::istream& in);

// The value of x in `table`; x itself when the table is not usable.
double Interpolate(const TTable& table, double x);

} // namespace rating

// The table cache. Lookups come from the port worker threads while resets come from the
// main thread: lookups share a reader lock and never wait for one another; a file is read
// outside any lock, so a slow disk stalls only the lookup that needs it.
class TTables {
public:
    TTables() = default;
    TTables(const TTables&) = delete;
    TTables& operator=(const TTables&) = delete;

    // The table folder ("Table Path:"); a trailing separator is optional.
    void SetDirectory(std::string directory);
    std::string Directory() const;

    // TableLookup on this cache.
    double Lookup(std::string_view name, double x);
    // The cached or freshly loaded table; nullptr when its file is missing, unreadable or
    // holds no table. A file that is there but holds no table is not read again until Clear.
    std::shared_ptr<const rating::TTable> GetTable(std::string_view name);
    void Clear();
    std::size_t Count() const;

    // The file a table name stands for: a name without a path separator lives in the table
    // folder, a name without a point gets ".TBL". Backslashes of site-written names count
    // as separators.
    std::string FileNameFor(std::string_view name) const;

private:
    std::shared_ptr<const rating::TTable> Load(std::string_view name);

    mutable std::shared_mutex mutex_;
    std::string directory_;
    std::uint64_t generation_ = 0;  // bumped by Clear
    std::map<std::string, std::shared_ptr<const rating::TTable>, std::less<>> tables_;
    std::set<std::string, std::less<>> failed_;  // names whose file exists but is no table
};

// The process-wide cache.
TTables& TableCache();

// The interpolated value of x in the named table, or x when the table cannot be used.
double TableLookup(std::string_view name, double x);
// Forgets every cached table; files are read again on next use.
void ClearTableCache();
// The folder the process-wide cache reads tables from.
void SetTablePath(std::string directory);

// Finds `path` on a case-sensitive file system when the site wrote its name in another
// letter case: the exact path when it exists, else the one entry of its folder whose name
// matches without regard to ASCII case (the first in name order when several do), else
// nullopt. Only regular files count.
std::optional<std::string> FindFileIgnoringCase(const std::string& path);

} // namespace zk
