/*
 * Reads and writes the setup's text form of sections and 'field = value' lines. ParseSetupFile
 * runs a Parser in two passes: ReadSections splits the text into sections of trimmed key and value
 * views, refusing bad headers, duplicates and stray lines; BuildContent then builds each section
 * into a record over the defaults. The general record comes first, then server records, then the
 * rest in file order, each handed to the sink or kept in the result. Every problem becomes an
 * error with file and line, and parsing goes on so one run lists them all. FormatSetupFile writes
 * content back in the same syntax, quoting only where the parser would misread the text, so an
 * export imports again.
 */
#include "tools/zksetup/setup_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

namespace zk {
namespace {

// Upper-cases byte by byte through unsigned char, so bytes above 0x7F never reach toupper as
// negative values. Every case-insensitive comparison of kinds, keys and names goes through it.
std::string Upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Works on the view without copying; an all-blank line becomes empty, which the reader skips.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A value that is one well-formed quoted string, decoded; nullopt otherwise.
std::optional<std::string> Unquote(std::string_view v) {
    // The value needs the opening quote and at least one more character, so a lone quote or an
    // empty value is never quoted text.
    if (v.size() < 2 || v.front() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        // The first unescaped quote must be the last character: "a"b is refused, and a Text field
        // then keeps it raw, quotes included.
        if (c == '"') {
            if (i + 1 != v.size()) return std::nullopt;
            return out;
        }
        if (c == '\\') {
            // A backslash as the last character leaves nothing to escape.
            if (++i >= v.size()) return std::nullopt;
            switch (v[i]) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            // Any escape but these five refuses the whole value, so Quote writes only these.
            // Example: "a\tb" decodes to a, a tab and b.
            default: return std::nullopt;
            }
        } else {
            out += c;
        }
    }
    // Reached when no closing quote follows, as in "abc.
    return std::nullopt;
}

// Leaves text bare unless reading it back would change it: blanks at either end would be trimmed,
// bytes below 0x20 (tab and newline among them) cannot stand on one line, and text that already
// parses as a quoted string would be unquoted. Example: the text "x", quotes included, is written
// with the inner quotes escaped, while a b stays a b. Empty text stays empty, which ParseValue
// reads back as empty Text.
std::string Quote(const std::string& s) {
    bool needs = !s.empty() && (std::isspace(static_cast<unsigned char>(s.front())) ||
                                std::isspace(static_cast<unsigned char>(s.back())) || Unquote(s).has_value());
    for (unsigned char c : s)
        if (c < 0x20) needs = true;
    if (!needs) return s;
    std::string out = "\"";
    // Other bytes below 0x20 go out raw inside the quotes, which Unquote accepts as ordinary
    // characters.
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

// Parses through long long and then range-checks, so one template serves every width: "256" is
// refused for uint8_t and "-1" for uint16_t. from_chars takes no leading '+' and must consume the
// whole text; a number beyond long long sets an error code and so gives nullopt.
template <class T>
std::optional<T> ParseInteger(std::string_view text) {
    long long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(v);
}

// Parses a field value to the field's type; nullopt when it is not of that type.
std::optional<SetupVariant> ParseValue(SetupFieldType type, std::string_view raw) {
    switch (type) {
    // Text never fails: a well-formed quoted value is decoded, anything else is kept as written.
    case SetupFieldType::Text:
        if (auto q = Unquote(raw)) return SetupVariant{*q};
        return SetupVariant{std::string(raw)};
    case SetupFieldType::Bool: {
        // Case-insensitive, so Yes, on and 1 all give true; any other word is not a Bool.
        auto u = Upper(raw);
        if (u == "TRUE" || u == "YES" || u == "ON" || u == "1") return SetupVariant{true};
        if (u == "FALSE" || u == "NO" || u == "OFF" || u == "0") return SetupVariant{false};
        return std::nullopt;
    }
    case SetupFieldType::Byte:
        if (auto v = ParseInteger<std::uint8_t>(raw)) return SetupVariant{*v};
        return std::nullopt;
    case SetupFieldType::UInt16:
        if (auto v = ParseInteger<std::uint16_t>(raw)) return SetupVariant{*v};
        return std::nullopt;
    case SetupFieldType::Int32:
        if (auto v = ParseInteger<std::int32_t>(raw)) return SetupVariant{*v};
        return std::nullopt;
    case SetupFieldType::Single: {
        float f = 0;
        // The whole value must read as a float; inf and nan parse but are refused as not finite,
        // and a value beyond float's range sets an error code.
        auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), f);
        if (ec != std::errc{} || p != raw.data() + raw.size() || !std::isfinite(f)) return std::nullopt;
        return SetupVariant{f};
    }
    }
    // Reached only for a type value outside the enumerators.
    return std::nullopt;
}

std::string FormatValue(const SetupVariant& v) {
    // Writes each alternative in the form ParseValue reads back: text through Quote, bool as true
    // or false, float as to_chars' shortest text that reads back to the same float, and every
    // integer type widened to long long, so a uint8_t prints as a number rather than a character.
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) return Quote(x);
            else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
            else if constexpr (std::is_same_v<T, float>) {
                char buf[64];
                auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x);
                // The "0" fallback is written only when to_chars reports an error.
                return ec == std::errc{} ? std::string(buf, p) : std::string("0");
            } else return std::to_string(static_cast<long long>(x));
        },
        v);
}

// FormatSetupFile indexes its words array by the first seven enumerators, so their order must
// match that array.
enum class SectionKind { General, Server, DataServer, Port, Station, Sensor, PollGroup, Values, User };

// Views into the file's text, which outlives the parse: a large site would otherwise be held
// in memory twice over.
struct Assignment {
    // Key and Value view the caller's text, which must stay alive and unchanged until
    // ParseSetupFile returns.
    std::string_view Key;
    std::string_view Value;  // as written, trimmed
    // The line, counted from 1, kept for messages and for Places.
    int Line;
};

struct Section {
    SectionKind Kind;
    std::string_view Word;  // the kind as written
    // Name is owned, unlike Word, because a sensor name is rebuilt when blanks sit around its
    // point.
    std::string Name;       // station, port, "ST1.STAGE" (blanks around the point dropped), poll group
    int Line;
    std::vector<Assignment> Fields;
    // "[Station ST1]" for messages
    std::string Title() const { return "[" + std::string(Word) + (Name.empty() ? "" : " " + Name) + "]"; }
};

// STATION, station and Station all map to the same kind; any other word gives nullopt.
std::optional<SectionKind> KindOf(const std::string& word) {
    static const std::map<std::string, SectionKind> kinds{
        {"GENERAL", SectionKind::General}, {"SERVER", SectionKind::Server},
        {"DATASERVER", SectionKind::DataServer}, {"PORT", SectionKind::Port},
        {"STATION", SectionKind::Station}, {"SENSOR", SectionKind::Sensor},
        {"POLLGROUP", SectionKind::PollGroup}, {"VALUES", SectionKind::Values}, {"USER", SectionKind::User}};
    auto it = kinds.find(Upper(word));
    if (it == kinds.end()) return std::nullopt;
    return it->second;
}

// Port, Station, Sensor and PollGroup are refused without a name; with TakesName, General,
// DataServer, Values and User are refused with one, and Server accepts either.
bool NeedsName(SectionKind k) {
    return k == SectionKind::Port || k == SectionKind::Station || k == SectionKind::Sensor ||
           k == SectionKind::PollGroup;
}

// [Server] is the record of a single-server site, [Server NAME] that of server NAME.
bool TakesName(SectionKind k) { return k == SectionKind::Server; }

// Lives for one ParseSetupFile call: Run moves result_ out, so it is called once.
class Parser {
public:
    Parser(std::string fileName, const SetupDefaults& d, const SetupRecordSink& sink)
        : file_(std::move(fileName)), defaults_(d), sink_(sink) {}

    SetupFileParse Run(std::string_view text) {
        ReadSections(text);
        // An empty file is far more likely a wrong path or a truncated copy than a wish to
        // erase the whole setup.
        if (sections_.empty() && result_.Errors.empty()) Error(1, "no sections: nothing to import");
        // Records are built even after errors, so one run reports field errors along with header
        // errors.
        BuildContent();
        return std::move(result_);
    }

private:
    // Errors are collected, never thrown.
    void Error(int line, std::string message) { result_.Errors.push_back({file_, line, std::move(message)}); }

    // The file:line of an earlier line, for the 'first at' part of duplicate messages.
    std::string Where(int line) const { return file_ + ":" + std::to_string(line); }

    // Splits on '\n' only; a '\r' before it is trimmed as whitespace, so CRLF files read the same.
    void ReadSections(std::string_view text) {
        int lineNo = 0;
        std::unordered_map<std::string, int> seen;        // upper-cased kind and name -> line
        std::unordered_map<std::string, int> fieldLines;  // upper-cased key -> line, current section
        // Editors on the other world start a UTF-8 file with a byte order mark.
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        Section* current = nullptr;
        bool skipping = false;  // inside a section whose header was refused
        std::size_t pos = 0;
        while (pos <= text.size()) {
            auto nl = text.find('\n', pos);
            std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
            ++lineNo;
            line = Trim(line);
            // Comments are whole lines only: a ';' or '#' after text is part of the value.
            if (line.empty() || line.front() == ';' || line.front() == '#') continue;
            // A NUL would be stored but served cut short at it.
            if (line.find('\0') != std::string_view::npos) {
                Error(lineNo, "NUL character in the line");
                // A header holding a NUL is refused like any bad header, so the fields under it
                // are dropped without more errors.
                if (line.front() == '[') {
                    current = nullptr;
                    skipping = true;
                }
                continue;
            }
            if (line.front() == '[') {
                // current and skipping are set before the checks, so whichever check refuses the
                // header, its fields are dropped rather than joined to the previous section; only
                // a good header clears skipping.
                current = nullptr;
                skipping = true;
                if (line.back() != ']') {
                    Error(lineNo, "section header without closing ']'");
                    continue;
                }
                // Example: "[ Station  ST1 ]" gives word Station and name ST1; the word ends at
                // the first blank or tab and the trimmed rest is the name.
                auto inner = Trim(line.substr(1, line.size() - 2));
                auto space = inner.find_first_of(" \t");
                std::string word(inner.substr(0, space));
                std::string name(space == std::string_view::npos ? std::string_view{} : Trim(inner.substr(space)));
                if (auto kind = KindOf(word); kind == SectionKind::Sensor) {
                    // "ST1 . STAGE" names the same sensor as "ST1.STAGE".
                    if (auto dot = name.find('.'); dot != std::string::npos)
                        name = std::string(Trim(std::string_view(name).substr(0, dot))) + "." +
                               std::string(Trim(std::string_view(name).substr(dot + 1)));
                }
                auto kind = KindOf(word);
                if (!kind) {
                    Error(lineNo, "unknown section kind '" + word + "'");
                    continue;
                }
                if (NeedsName(*kind) && name.empty()) {
                    Error(lineNo, "section [" + word + "] needs a name");
                    continue;
                }
                if (!NeedsName(*kind) && !TakesName(*kind) && !name.empty()) {
                    Error(lineNo, "section [" + word + "] takes no name");
                    continue;
                }
                const std::string title = "[" + word + (name.empty() ? "" : " " + name) + "]";
                // Keyed by kind number and upper-cased name, so [station st1] after [Station ST1]
                // is a duplicate while [Server] and [Server A] are not. This also leaves at most
                // one [General] and one [User] section.
                if (auto [it, fresh] = seen.emplace(Upper(std::to_string(static_cast<int>(*kind)) + " " + name), lineNo); !fresh) {
                    Error(lineNo, "duplicate section " + title + " (first at " + Where(it->second) + ")");
                    continue;
                }
                // Word views the file text. The push may move sections_, so current is taken from
                // back() afresh, and every header nulls it before the next push.
                sections_.push_back({*kind, inner.substr(0, space), std::move(name), lineNo, {}});
                current = &sections_.back();
                // Duplicate fields are checked per section, by upper-cased key.
                fieldLines.clear();
                skipping = false;
                continue;
            }
            auto eq = line.find('=');
            if (eq == std::string_view::npos) {
                Error(lineNo, "expected '[section]' or 'field = value'");
                continue;
            }
            std::string_view key = Trim(line.substr(0, eq));
            std::string_view value = Trim(line.substr(eq + 1));
            if (!current) {
                // After a refused header its fields are not reported again, but they must not
                // slip into the previous section either.
                if (!skipping) Error(lineNo, "field '" + std::string(key) + "' outside any section");
                continue;
            }
            if (key.empty()) {
                Error(lineNo, "missing field name before '='");
                continue;
            }
            // 'port = 2' after 'Port = 1' in one section is a duplicate; the first value is kept.
            if (auto [it, fresh] = fieldLines.emplace(Upper(key), lineNo); !fresh) {
                Error(lineNo, "duplicate field '" + std::string(key) + "' in " + current->Title() + " (first at " +
                                  Where(it->second) + ")");
                continue;
            }
            current->Fields.push_back({key, value, lineNo});
        }
    }

    // Applies a section's fields to a default record array. Header-given fields may not be
    // set again.
    void Apply(const Section& s, SetupRecordKind kind, SetupArray& array,
               std::initializer_list<std::string_view> headerFields,
               std::initializer_list<std::string_view> extraFields = {}) {
        // Each field is checked in turn: fields the caller handles, then unknown names, then
        // header-given names, then the type. A refused field is reported and its slot keeps the
        // default.
        for (const auto& f : s.Fields) {
            bool extra = false;
            for (auto e : extraFields)
                if (Upper(e) == Upper(f.Key)) extra = true;
            if (extra) continue;
            // A negative index means the kind has no such field.
            int pos = SetupFieldIndex(kind, f.Key);
            if (pos < 0) {
                Error(f.Line, "unknown field '" + std::string(f.Key) + "' in " + s.Title());
                continue;
            }
            bool fromHeader = false;
            for (auto h : headerFields)
                if (Upper(h) == Upper(f.Key)) fromHeader = true;
            if (fromHeader) {
                Error(f.Line, "field '" + std::string(f.Key) + "' is given by the section header " + s.Title());
                continue;
            }
            auto type = SetupFields(kind)[static_cast<std::size_t>(pos)].Type;
            // Parsed to the type of the field's slot: "300" for a Byte field is refused and the
            // default stays.
            auto value = ParseValue(type, f.Value);
            if (!value) {
                Error(f.Line, std::string(f.Key) + ": '" + std::string(f.Value) + "' is not a " +
                                  std::string(SetupFieldTypeName(type)));
                continue;
            }
            array[static_cast<std::size_t>(pos)] = *value;
        }
    }

    // True when the section names the key in any case, whether or not its value parsed; keeps a
    // derived list from overwriting one the file gives.
    static bool Given(const Section& s, std::string_view key) {
        for (const auto& f : s.Fields)
            if (Upper(f.Key) == Upper(key)) return true;
        return false;
    }

    // Indexes unchecked; called only with the fixed names Stations, Ports and PollGroups.
    static void SetText(SetupArray& a, SetupRecordKind kind, std::string_view field, std::string value) {
        a[static_cast<std::size_t>(SetupFieldIndex(kind, field))] = std::move(value);
    }

    // Comma-separated with no blanks: P1 and P2 give "P1,P2"; no names give empty text.
    static std::string Join(const std::vector<std::string>& names) {
        std::string out;
        for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
        return out;
    }

    // The place is recorded in either case; with a sink each record leaves as soon as it is built
    // and Content.Records stays empty.
    void Emit(const Section& s, StoredRecord record) {
        Place(s, record.Kind, record.Key1, record.Key2);
        if (sink_) sink_(std::move(record));
        else result_.Content.Records.push_back(std::move(record));
    }

    void BuildContent() {
        auto& content = result_.Content;
        // A copy: the general record's ServerName is written into it and becomes the default for
        // every later record and for poll group ownership.
        SetupDefaults d = defaults_;
        const Section* general = nullptr;
        std::vector<const Section*> servers;
        std::vector<std::string> stations, ports, groups;
        // Upper-cased station names, for the sensor warning below.
        std::map<std::string, bool> stationSeen;
        for (const auto& s : sections_) {
            if (s.Kind == SectionKind::General) general = &s;
            if (s.Kind == SectionKind::Server) servers.push_back(&s);
            if (s.Kind == SectionKind::Station) {
                stations.push_back(s.Name);
                stationSeen[Upper(s.Name)] = true;
            }
            if (s.Kind == SectionKind::Port) ports.push_back(s.Name);
            // Numbers are normalised, so [PollGroup 007] lists as 7; a name that is no uint16 is
            // left out here and reported when its section is built.
            if (s.Kind == SectionKind::PollGroup)
                if (auto number = ParseInteger<std::uint16_t>(s.Name)) groups.push_back(std::to_string(*number));
        }

        // The general record first: poll groups default their Server to its ServerName.
        if (general) {
            auto a = ToArray(DefaultGeneralSetup(d));
            Apply(*general, SetupRecordKind::General, a, {});
            // Without an explicit Stations, every [Station] section is listed in file order.
            if (!Given(*general, "Stations")) SetText(a, SetupRecordKind::General, "Stations", Join(stations));
            // Only a text value is taken; the file's ServerName, or else the default's, becomes
            // d.ServerName.
            if (auto p = std::get_if<std::string>(&a[static_cast<std::size_t>(
                    SetupFieldIndex(SetupRecordKind::General, "ServerName"))]))
                d.ServerName = *p;
            Emit(*general, {SetupRecordKind::General, "", "", std::move(a)});
        }
        // The server records next: their port and poll group lists are known from the
        // sections. The record of a single-server site runs every port and poll group; a named
        // server's runs the poll groups it owns and only the ports it lists.
        for (const Section* server : servers) {
            auto a = ToArray(DefaultServerSetup(d));
            Apply(*server, SetupRecordKind::Server, a, {});
            // A named server keeps the default Ports unless it gives its own.
            if (!Given(*server, "Ports") && server->Name.empty())
                SetText(a, SetupRecordKind::Server, "Ports", Join(ports));
            // Example: [PollGroup 1] with Server = B and [PollGroup 2] without Server, under
            // ServerName A, give server A "2" and server B "1"; an unnamed [Server] gets "1,2".
            if (!Given(*server, "PollGroups"))
                SetText(a, SetupRecordKind::Server, "PollGroups",
                        Join(server->Name.empty() ? groups : GroupsOwnedBy(server->Name, d.ServerName)));
            Emit(*server, {SetupRecordKind::Server, server->Name, "", std::move(a)});
        }

        for (const auto& s : sections_) {
            switch (s.Kind) {
            case SectionKind::General:
            case SectionKind::Server:
                break;
            case SectionKind::DataServer: {
                auto a = ToArray(DefaultDataServerSetup(d));
                Apply(s, SetupRecordKind::DataServer, a, {});
                Emit(s, {SetupRecordKind::DataServer, "", "", std::move(a)});
                break;
            }
            case SectionKind::Port: {
                auto a = ToArray(DefaultComSetup(d, s.Name));
                // Name comes from the header; ComProtocol is no field of the record and is taken
                // below as the named value "<port>,ComProtocol".
                Apply(s, SetupRecordKind::Com, a, {"Name"}, {"ComProtocol"});
                for (const auto& f : s.Fields)
                    if (Upper(f.Key) == "COMPROTOCOL") {
                        auto v = Unquote(f.Value).value_or(std::string(f.Value));
                        // An EnumIndex of 0 counts as not in the list. A valid value goes through
                        // AddValue, so a [Values] key of the same name is reported as given twice.
                        if (EnumIndex(kPortProtocols, v) == 0)
                            Error(f.Line, "ComProtocol: '" + std::string(f.Value) + "' is not one of " + std::string(kPortProtocols));
                        else
                            AddValue(s.Name + ",ComProtocol", v, f.Line);
                    }
                Emit(s, {SetupRecordKind::Com, s.Name, "", std::move(a)});
                break;
            }
            case SectionKind::Station: {
                auto a = ToArray(DefaultStationSetup(d, s.Name));
                Apply(s, SetupRecordKind::Station, a, {"Name"});
                Emit(s, {SetupRecordKind::Station, s.Name, "", std::move(a)});
                break;
            }
            case SectionKind::Sensor: {
                auto dot = s.Name.find('.');
                // The header already joined the parts without blanks; a name without a point, or
                // empty on either side, yields no sensor record.
                std::string station = dot == std::string::npos ? "" : std::string(Trim(s.Name.substr(0, dot)));
                std::string sensor = dot == std::string::npos ? "" : std::string(Trim(s.Name.substr(dot + 1)));
                if (station.empty() || sensor.empty()) {
                    Error(s.Line, "sensor section needs STATION.SENSOR, not '" + s.Name + "'");
                    break;
                }
                // A warning only: a setup may hold sensors of a station that has no record of its
                // own, and its export must import again.
                if (!stationSeen.count(Upper(station)))
                    result_.Warnings.push_back({file_, s.Line, "sensor " + s.Name +
                                                                   " belongs to a station without a [Station " +
                                                                   station + "] section"});
                auto a = ToArray(DefaultSensorSetup(d, station, sensor));
                // Station and Name come from the header and may not be set again in the section.
                Apply(s, SetupRecordKind::Sensor, a, {"Station", "Name"});
                Emit(s, {SetupRecordKind::Sensor, station, sensor, std::move(a)});
                break;
            }
            case SectionKind::PollGroup: {
                auto number = ParseInteger<std::uint16_t>(s.Name);
                if (!number) {
                    Error(s.Line, "poll group number '" + s.Name + "' is not a uint16");
                    break;
                }
                auto a = ToArray(DefaultPollGroupSetup(d, *number));
                Apply(s, SetupRecordKind::PollGroup, a, {"Number"});
                // Key1 is the normalised number, so the record of [PollGroup 007] is keyed "7".
                Emit(s, {SetupRecordKind::PollGroup, std::to_string(*number), "", std::move(a)});
                break;
            }
            case SectionKind::Values:
                // Each field becomes a named value, unquoted when it is well-formed quoted text;
                // duplicates are checked across the whole file.
                for (const auto& f : s.Fields) AddValue(std::string(f.Key), Unquote(f.Value).value_or(std::string(f.Value)), f.Line);
                break;
            case SectionKind::User: {
                // Starts as NONE with empty access; Name and Access are matched in any case and
                // taken as text.
                SetupUser user{"NONE", ""};
                for (const auto& f : s.Fields) {
                    auto v = Unquote(f.Value).value_or(std::string(f.Value));
                    if (Upper(f.Key) == "NAME") user.User = v;
                    else if (Upper(f.Key) == "ACCESS") user.Access = v;
                    else Error(f.Line, "unknown field '" + std::string(f.Key) + "' in [User] (Name, Access)");
                }
                content.User = user;
                // No record kind: the place marks the [User] section alone.
                Place(s, std::nullopt, "", "");
                break;
            }
            }
        }

    }

    // The numbers of the [PollGroup] sections whose Server (given, else the general record's
    // ServerName) is `server`.
    std::vector<std::string> GroupsOwnedBy(const std::string& server, const std::string& generalServer) const {
        // Ownership compares in any case, so Server = b belongs to [Server B]; a repeated Server
        // field was refused by the reader, so one value decides.
        std::vector<std::string> owned;
        for (const auto& s : sections_) {
            if (s.Kind != SectionKind::PollGroup) continue;
            auto number = ParseInteger<std::uint16_t>(s.Name);
            if (!number) continue;
            std::string owner = generalServer;
            for (const auto& f : s.Fields)
                if (Upper(f.Key) == "SERVER") owner = Unquote(f.Value).value_or(std::string(f.Value));
            if (Upper(owner) == Upper(server)) owned.push_back(std::to_string(*number));
        }
        return owned;
    }

    void Place(const Section& s, std::optional<SetupRecordKind> kind, const std::string& key1, const std::string& key2) {
        SetupFilePlace place{kind, key1, key2, s.Line, {}};
        // Field lines are keyed by upper-cased name, the key the reader used for duplicates.
        for (const auto& f : s.Fields) place.FieldLines.emplace(Upper(f.Key), f.Line);
        result_.Places.push_back(std::move(place));
    }

    void AddValue(const std::string& key, const std::string& value, int line) {
        // Upper-cased key, so "P1,ComProtocol" and "p1,comprotocol" clash; the first value is kept
        // and Content.Values holds values in order of first appearance.
        if (auto [it, fresh] = valueLines_.emplace(Upper(key), line); !fresh) {
            Error(line, "named value '" + key + "' given twice (first at " + Where(it->second) + ")");
            return;
        }
        result_.Content.Values.emplace_back(key, value);
    }

    std::string file_;
    SetupDefaults defaults_;
    // A reference to the caller's sink: the Parser must not outlive the ParseSetupFile call.
    const SetupRecordSink& sink_;
    std::vector<Section> sections_;
    std::unordered_map<std::string, int> valueLines_;  // upper-cased key -> line
    SetupFileParse result_;
};

// Maps a record kind to the section that writes it; Com records are [Port] sections.
SectionKind SectionOf(SetupRecordKind k) {
    switch (k) {
    case SetupRecordKind::General: return SectionKind::General;
    case SetupRecordKind::Server: return SectionKind::Server;
    case SetupRecordKind::DataServer: return SectionKind::DataServer;
    case SetupRecordKind::Com: return SectionKind::Port;
    case SetupRecordKind::Station: return SectionKind::Station;
    case SetupRecordKind::Sensor: return SectionKind::Sensor;
    case SetupRecordKind::PollGroup: return SectionKind::PollGroup;
    }
    return SectionKind::General;
}

std::string Line(std::string_view key, const std::string& value) {
    // An empty value is written 'Key =' with no trailing blank, which the parser reads back as
    // empty text.
    return std::string(key) + (value.empty() ? " =\n" : " = " + value + "\n");
}

// The record as the defaults alone would build it from the same keys, so export can tell which
// Carried fields were never changed. A poll group key that is no uint16 gets the defaults of group
// 0.
SetupArray DefaultsFor(const StoredRecord& r, const SetupDefaults& d) {
    switch (r.Kind) {
    case SetupRecordKind::General: return ToArray(DefaultGeneralSetup(d));
    case SetupRecordKind::Server: return ToArray(DefaultServerSetup(d));
    case SetupRecordKind::DataServer: return ToArray(DefaultDataServerSetup(d));
    case SetupRecordKind::Com: return ToArray(DefaultComSetup(d, r.Key1));
    case SetupRecordKind::Station: return ToArray(DefaultStationSetup(d, r.Key1));
    case SetupRecordKind::Sensor: return ToArray(DefaultSensorSetup(d, r.Key1, r.Key2));
    case SetupRecordKind::PollGroup: {
        auto n = ParseInteger<std::uint16_t>(r.Key1);
        return ToArray(DefaultPollGroupSetup(d, n.value_or(0)));
    }
    }
    return {};
}

} // namespace

std::string FormatSetupValue(const SetupVariant& value) { return FormatValue(value); }

// The file:line: message form of one error.
std::string SetupFileError::Text() const { return File + ":" + std::to_string(Line) + ": " + Message; }

SetupFileParse ParseSetupFile(std::string_view text, const std::string& fileName, const SetupDefaults& defaults,
                              const SetupRecordSink& sink) {
    // A fresh Parser per call, so no state, the duplicate maps among it, carries over between
    // files.
    return Parser(fileName, defaults, sink).Run(text);
}

std::string FormatSetupFile(const SetupContent& content, const SetupDefaults& defaults) {
    // The heading lines start with ';', so an import skips them.
    std::string out = "; ZKRtu setup, written by zksetup export.\n"
                      "; Carried fields (CarriedN) belong to other programs of the suite; keep them as they are.\n";
    SetupDefaults d = defaults;
    // The general record's ServerName is taken first, as the parser does, so the defaults compared
    // below are the ones an import of this file would apply.
    for (const auto& r : content.Records)
        if (r.Kind == SetupRecordKind::General) {
            int pos = SetupFieldIndex(SetupRecordKind::General, "ServerName");
            if (auto p = std::get_if<std::string>(&r.Data.at(static_cast<std::size_t>(pos)))) d.ServerName = *p;
        }
    for (const auto& r : content.Records) {
        static constexpr const char* words[] = {"General", "Server", "DataServer", "Port", "Station",
                                                "Sensor",  "PollGroup"};
        std::string name = r.Kind == SetupRecordKind::Sensor ? r.Key1 + "." + r.Key2 : r.Key1;
        // Example: a sensor keyed ST1 and STAGE is written [Sensor ST1.STAGE], which the parser
        // splits back at the point.
        out += "\n[" + std::string(words[static_cast<int>(SectionOf(r.Kind))]) + (name.empty() ? "" : " " + name) + "]\n";
        const auto defaultsArray = DefaultsFor(r, d);
        for (const auto& f : SetupFields(r.Kind)) {
            auto i = static_cast<std::size_t>(f.Pos);
            // Stops at the first field the record's data does not reach.
            if (i >= r.Data.size()) break;
            std::string_view n = f.Name;
            // Fields the header gives are left out, since an import refuses them inside the
            // section.
            if ((r.Kind == SetupRecordKind::Com || r.Kind == SetupRecordKind::Station) && n == "Name") continue;
            if (r.Kind == SetupRecordKind::Sensor && (n == "Station" || n == "Name")) continue;
            if (r.Kind == SetupRecordKind::PollGroup && n == "Number") continue;
            // Carried fields equal to their defaults are left out; every other field is written,
            // even at its default.
            if (n.starts_with("Carried") && i < defaultsArray.size() && defaultsArray[i] == r.Data[i]) continue;
            out += Line(n, FormatValue(r.Data[i]));
        }
        if (r.Kind == SetupRecordKind::Com) {
            // The port's protocol goes inside its section, quoted, and is left out of [Values]
            // below; an import stores it again under the same key.
            for (const auto& [key, value] : content.Values)
                if (Upper(key) == Upper(r.Key1 + ",ComProtocol")) out += Line("ComProtocol", Quote(value));
        }
    }
    // The named values that belong to no port record, for the [Values] section.
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& [key, value] : content.Values) {
        bool portProtocol = false;
        for (const auto& r : content.Records)
            if (r.Kind == SetupRecordKind::Com && Upper(key) == Upper(r.Key1 + ",ComProtocol")) portProtocol = true;
        if (!portProtocol) values.emplace_back(key, value);
    }
    if (!values.empty()) {
        out += "\n[Values]\n";
        for (const auto& [key, value] : values) out += Line(key, Quote(value));
    }
    // The user goes last, each part quoted when needed.
    if (content.User) out += "\n[User]\n" + Line("Name", Quote(content.User->User)) + Line("Access", Quote(content.User->Access));
    return out;
}

} // namespace zk
