/*
 * Turns parsed setups into what a reviewer reads. SetupForCheck decodes stored records into the
 * checker's typed setup. ReportSetupProblems prints each checker problem with a file line looked
 * up in the parser's places, and SetupCheckExitCode turns the resulting counts into an exit code.
 * DiffSetups lists what replacing one setup by another would change. Both PlaceIndex and
 * DiffSetups match records by kind and upper-cased keys, so sections whose names differ only in
 * case name the same record. Places are optional when reporting, since a stored setup has none,
 * but DiffSetups needs them to tell which "now"-defaulted fields the file actually wrote.
 */
#include "tools/zksetup/setup_review.h"

#include "core/list_helpers.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <tuple>

namespace zk {
namespace {

using RecordKey = std::tuple<SetupRecordKind, std::string, std::string>;

// Keys are upper-cased so that "st1" in the store and "ST1" in a file match the same record.
RecordKey KeyOf(const StoredRecord& r) { return {r.Kind, UpperCase(r.Key1), UpperCase(r.Key2)}; }

// The places of a file by record, so that a large setup is not searched once per record.
class PlaceIndex {
public:
    // A null pointer leaves the index empty, so every Find returns nullptr. If two places share a
    // key, emplace keeps the first one and a later duplicate section is not indexed.
    explicit PlaceIndex(const std::vector<SetupFilePlace>* places) {
        if (places)
            for (const auto& p : *places) index_.emplace(MakeKey(p.Kind, p.Key1, p.Key2), &p);
    }
    const SetupFilePlace* Find(const std::optional<SetupRecordKind>& kind, const std::string& key1,
                               const std::string& key2) const {
        const auto it = index_.find(MakeKey(kind, key1, key2));
        return it == index_.end() ? nullptr : it->second;
    }

private:
    // The [User] section has no record kind: it sorts before every kind.
    using Key = std::tuple<int, std::string, std::string>;
    static Key MakeKey(const std::optional<SetupRecordKind>& kind, const std::string& key1, const std::string& key2) {
        return {kind ? static_cast<int>(*kind) : -1, UpperCase(key1), UpperCase(key2)};
    }
    std::map<Key, const SetupFilePlace*> index_;
};

// Builds a throwaway problem with no finding only to reuse its RecordTitle, which gives a heading
// such as "[Station ST3]".
std::string Title(const StoredRecord& r) {
    return TSetupProblem{r.Kind, r.Key1, r.Key2, {}}.RecordTitle();
}

// Fields whose default is the moment of the import: a file that leaves them out does not
// mean to change them.
bool IsNowDefault(SetupRecordKind kind, std::string_view field) {
    // Names are compared exactly, as spelled in SetupFields. LastPoll counts only for Station
    // records, while Stamp counts for every kind.
    return field == "Stamp" || (kind == SetupRecordKind::Station && field == "LastPoll");
}

} // namespace

// A record that fails to decode is dropped without notice. For General and an unnamed Server, a
// later record overwrites an earlier one. A Server with an empty Key1 is the single-server record;
// any other goes to NamedServers with its name.
TSetupUnderCheck SetupForCheck(const SetupContent& content) {
    TSetupUnderCheck setup;
    for (const StoredRecord& r : content.Records) {
        switch (r.Kind) {
        case SetupRecordKind::General:
            if (TGeneralSetup g; FromArray(r.Data, g)) setup.General = g;
            break;
        case SetupRecordKind::Server:
            if (TVUVAzevarSetup s; FromArray(r.Data, s)) {
                if (r.Key1.empty()) setup.Server = s;
                else setup.NamedServers.emplace_back(r.Key1, std::move(s));
            }
            break;
        // DataServer records are not passed to the checker.
        case SetupRecordKind::DataServer: break;
        case SetupRecordKind::Com:
            if (TComSetup c; FromArray(r.Data, c)) setup.Ports.push_back(std::move(c));
            break;
        case SetupRecordKind::Station:
            if (TStationSetup s; FromArray(r.Data, s)) setup.Stations.push_back(std::move(s));
            break;
        case SetupRecordKind::Sensor:
            if (TSensorSetup s; FromArray(r.Data, s)) setup.Sensors.push_back(std::move(s));
            break;
        case SetupRecordKind::PollGroup:
            if (TPollGroupSetup g; FromArray(r.Data, g)) setup.PollGroups.push_back(std::move(g));
            break;
        }
    }
    setup.Values = content.Values;
    setup.User = content.User;
    return setup;
}

SetupCheckCount ReportSetupProblems(const std::vector<TSetupProblem>& problems, const std::string& fileName,
                                    const std::vector<SetupFilePlace>* places, std::ostream& out) {
    SetupCheckCount count;
    const PlaceIndex index(places);
    // Problems with no known line get 0, so the stable sort below puts them first while keeping
    // the checker's order among them.
    std::vector<std::pair<int, const TSetupProblem*>> lines;  // 0: no line known
    for (const TSetupProblem& p : problems) {
        int line = 0;
        if (const SetupFilePlace* place = index.Find(p.Kind, p.Key1, p.Key2)) {
            line = place->Line;
            if (auto it = place->FieldLines.find(UpperCase(p.Problem.Field)); it != place->FieldLines.end())
                line = it->second;
        }
        lines.emplace_back(line, &p);
    }
    // In file order, as a reviewer goes through the file.
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [line, p] : lines) {
        // Every level other than Error is counted as a warning.
        const bool error = p->Problem.Level == SetupProblemLevel::Error;
        (error ? count.Errors : count.Warnings)++;
        out << fileName << (line > 0 ? ":" + std::to_string(line) : std::string()) << ": "
            << SetupProblemLevelName(p->Problem.Level) << ": " << p->Text() << "\n";
    }
    return count;
}

// Errors always give 2, and strict makes warnings fail the same way.
int SetupCheckExitCode(const SetupCheckCount& count, bool strict) {
    if (count.Errors > 0) return 2;
    if (count.Warnings > 0) return strict ? 2 : 1;
    return 0;
}

std::string DiffSetups(const SetupContent& stored, const SetupContent& incoming,
                       const std::vector<SetupFilePlace>& places) {
    std::ostringstream out;
    const PlaceIndex index(&places);
    // Stored records are erased as incoming ones match them, so whatever is left at the end has
    // been removed.
    std::map<RecordKey, const StoredRecord*> before;
    for (const StoredRecord& r : stored.Records) before.emplace(KeyOf(r), &r);
    for (const StoredRecord& r : incoming.Records) {
        const auto it = before.find(KeyOf(r));
        if (it == before.end()) {
            out << "+ " << Title(r) << "\n";
            continue;
        }
        const StoredRecord& old = *it->second;
        before.erase(it);
        const SetupFilePlace* place = index.Find(r.Kind, r.Key1, r.Key2);
        const auto fields = SetupFields(r.Kind);
        // Compares only as far as both the field table and the incoming data reach. A field that
        // the stored record lacks shows "(none)" as its old value.
        for (std::size_t i = 0; i < fields.size() && i < r.Data.size(); ++i) {
            const bool oldHas = i < old.Data.size();
            if (oldHas && old.Data[i] == r.Data[i]) continue;
            const std::string_view name = fields[i].Name;
            // A changed "now" field is skipped unless the file wrote it. A record with no place is
            // therefore never reported for such fields.
            if (IsNowDefault(r.Kind, name) && (!place || !place->FieldLines.count(UpperCase(name)))) continue;
            out << "~ " << Title(r) << " " << name << ": " << (oldHas ? FormatSetupValue(old.Data[i]) : "(none)")
                << " -> " << FormatSetupValue(r.Data[i]) << "\n";
        }
    }
    // Removed records are listed in stored order, after all additions and changes.
    for (const StoredRecord& r : stored.Records)
        if (before.count(KeyOf(r))) out << "- " << Title(r) << "\n";

    // Named values use the same erase-on-match scheme as records. Keys are matched
    // case-insensitively, but values are compared exactly.
    std::map<std::string, const std::pair<std::string, std::string>*> oldValues;
    for (const auto& v : stored.Values) oldValues.emplace(UpperCase(v.first), &v);
    for (const auto& v : incoming.Values) {
        const auto it = oldValues.find(UpperCase(v.first));
        if (it == oldValues.end()) {
            out << "+ [Values] " << v.first << " = " << FormatSetupValue(v.second) << "\n";
            continue;
        }
        if (it->second->second != v.second)
            out << "~ [Values] " << v.first << ": " << FormatSetupValue(it->second->second) << " -> "
                << FormatSetupValue(v.second) << "\n";
        oldValues.erase(it);
    }
    for (const auto& v : stored.Values)
        if (oldValues.count(UpperCase(v.first))) out << "- [Values] " << v.first << "\n";

    // Without a [User] section an import keeps the stored user.
    if (incoming.User && stored.User) {
        // This is reached only when both sides have a user, so a [User] added to a store that had
        // none prints nothing.
        if (incoming.User->User != stored.User->User)
            out << "~ [User] Name: " << FormatSetupValue(stored.User->User) << " -> "
                << FormatSetupValue(incoming.User->User) << "\n";
        // The access text is enciphered: that it changes is what a reviewer can use.
        if (incoming.User->Access != stored.User->Access) out << "~ [User] Access: changed\n";
    }
    // The result is empty when nothing differs.
    return out.str();
}

} // namespace zk
