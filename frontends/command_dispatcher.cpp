#include "frontends/command_dispatcher.h"

#include "core/list_helpers.h"
#include "core/program_time.h"
#include "core/setup_records.h"
#include "core/status_sink.h"
#include "core/tag_database.h"
#include "core/text_format.h"
#include "dialogue/route_list.h"
#include "dialogue/rtu_msg.h"
#include "dialogue/station_route.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace zk {
namespace {

int PrefixPriority(char letter) {
    switch (UpperChar(letter)) {
    case 'E': return priEmergency;
    case 'H': return priHigh;
    case 'M': return priMedium;
    case 'L': return priLow;
    case 'O': return priOnPoll;
    case 'A': return priAfterPoll;
    default: return priMedium;
    }
}

// A shortened copy of a command for status lines: a text of 64 KiB would flood the window.
std::string Shown(const std::string& text) {
    constexpr std::size_t kMax = 80;
    return text.size() <= kMax ? text : text.substr(0, kMax) + "...";
}

bool Printable(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f;
}

// What the command asks of a station: the request type (-1 none) and its parameter, or the
// reason why the text is malformed.
struct TRequestPlan {
    int type = -1;
    int priority = priMedium;
    std::string data;
    std::string malformed;
    bool queueOnHangUp = false;  // action code 11 queues this request instead of cancelling
};

// What a word's parameter reader may look at: the command after the station field.
struct TPlanInput {
    const std::string& text;     // upper-cased
    const std::string& written;  // as the caller wrote it (MAIL keeps its letter case)
    int& pos;                    // 1-based, after the station field
    const std::string& value;
    int action;
    const std::string& station;
    const TStationSetup& setup;
    TZKDataBase& data;

    std::string ReadField() const {
        std::string field;
        ScanListAt(text, pos, "%P", {ScanDest(&field)});
        return field;
    }
};

using TPlanFn = void (*)(const TPlanInput&, TRequestPlan&);

// Every further printable field is a tag NAME or NAME:N or NAME:N-M; with values, each tag is
// followed by its DATA value (commas as tabs) or "?".
void TagList(const TPlanInput& in, TRequestPlan& plan, bool withValues) {
    std::size_t entries = 0;
    while (in.pos <= static_cast<int>(in.text.size()) && Printable(in.text[in.pos - 1])) {
        const std::string tagField = in.ReadField();
        if (tagField.empty()) continue;
        auto [name, range] = SplitAt(tagField, ':');
        auto [first, second] = SplitAt(range, '-');
        const std::int32_t from = IntDef(first, 0);
        const std::int32_t to = IntDef(second, from);
        if (from < 0 || to < 0 || from > 65534 || to > 65534) {
            plan.malformed = "tag range \"" + Shown(tagField) + "\" is outside 0 to 65534";
            return;
        }
        for (std::int32_t i = from; i <= to; ++i) {
            if (++entries > kMaxTagEntries) {
                plan.malformed = "more than " + std::to_string(kMaxTagEntries) + " tags";
                return;
            }
            const std::string tag = i == 0 ? name : FormatList("%p:%w", {name, i});
            AppendFormatList(plan.data, "%P", {tag});
            if (!withValues) continue;
            std::string tagValue;
            // A client's tag list must not add DATA items past the clients' limit.
            const std::string item = in.station + "." + tag;
            if (in.data.ClientCreateRefusal(item).empty() && in.data.ReadValue(item, tagValue))
                AppendFormatList(plan.data, "%P", {ReplaceChar(tagValue, ',', '\t')});
            else
                AppendFormatList(plan.data, "%P", {"?"});
        }
    }
}

// A date and time field; what could not be read counts as 0, so a field without a date gives 0
// rather than a window that starts now.
std::int32_t ReadDateTime(const TPlanInput& in) {
    const std::string field = in.ReadField();
    const DateTimeSeparators sep = HostDateTimeSeparators();
    const std::string format = std::string("%[%w") + sep.date + "%w" + sep.date + "%w %w" + sep.time + "%w" +
                               sep.time + "%w%]";
    std::uint16_t month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    ScanList(field, format, {ScanDest(&month), ScanDest(&day), ScanDest(&year), ScanDest(&hour),
                             ScanDest(&minute), ScanDest(&second)});
    return EncodeSeconds(year, month, day, hour, minute, second);
}

void PollWindow(const TPlanInput& in, TRequestPlan& plan, bool manual) {
    TPollWindow window;
    if (manual) {
        window.Start = ReadDateTime(in);
        window.End = ReadDateTime(in);
    }
    const int beforeSpan = in.pos;
    std::int32_t span = 0;
    if (ScanListAt(in.text, in.pos, "%T", {ScanDest(&span)}))
        window.Interval = span;
    else
        in.pos = beforeSpan;
    window.Name = in.ReadField();
    if (window.Name.size() >= TPollWindow::kNameSize) {
        // Cut short, the name would select another log.
        plan.malformed = "log name longer than 79 characters";
        return;
    }
    plan.data = window.Encode();
}

// Parameter readers, one per kind of command word.

template <int RequestType>
void Plain(const TPlanInput&, TRequestPlan& plan) {
    plan.type = RequestType;
}

template <int RequestType>
void NextField(const TPlanInput& in, TRequestPlan& plan) {
    plan.type = RequestType;
    plan.data = in.ReadField();
}

template <int RequestType, bool WithValues>
void Tags(const TPlanInput& in, TRequestPlan& plan) {
    plan.type = RequestType;
    TagList(in, plan, WithValues);
}

void NoRequest(const TPlanInput&, TRequestPlan&) {}

void Connect(const TPlanInput& in, TRequestPlan& plan) {
    const bool hangUp = in.action == kActionCancelOrHangUp;
    plan.priority = hangUp ? priLow : priHigh;
    plan.type = hangUp ? mtDisconnectRtu : mtConnectRtu;
    plan.queueOnHangUp = true;
}

void Poll(const TPlanInput& in, TRequestPlan& plan) {
    switch (ScanKeyword(in.text, in.pos, "CURRENT,NEWEST,MANUAL,DATE")) {
    case 1: plan.type = mtPollCurrent; break;
    case 2: plan.type = mtPollNewest; break;
    case 3: plan.type = mtPollManual; PollWindow(in, plan, true); break;
    case 4: plan.type = mtPollDate; PollWindow(in, plan, false); break;
    default: break; // an unknown poll kind queues nothing
    }
}

void Mail(const TPlanInput& in, TRequestPlan& plan) {
    plan.type = mtSendMail;
    // The mail keeps the letter case in which it was written.
    std::string mail = in.pos <= static_cast<int>(in.written.size()) ? in.written.substr(in.pos - 1) : std::string();
    if (mail.empty()) in.data.ReadValue(in.station + ".$OUTBOX", mail);
    plan.data = mail + '\0';
}

void SetClock(const TPlanInput&, TRequestPlan& plan) {
    plan.type = mtSetClock;
    plan.data = "YMDHMS";
}

void SendRdi(const TPlanInput& in, TRequestPlan& plan) {
    plan.type = mtSendRdiParms;
    // Upper-case specifiers: the station reads the three numbers as a comma list.
    plan.data = FormatList("%L%L%L", {in.setup.RdiBaseTime, in.setup.RdiInterval, in.setup.RdiDwell});
}

void DdeData(const TPlanInput& in, TRequestPlan& plan) {
    plan.type = mtDdeData;
    plan.data = in.value;
}

// How the dispatcher goes on after reading a word.
enum class TWordKind : std::uint8_t {
    StationRequest,  // a request for the named station, by the action code
    AlwaysQueued,    // likewise, whatever the action code (DDEDATA: the value is the data)
    SetupReset,      // the station field is the variant; no station
    PollGroup,       // the station field is the group number; no station
    RecordOnly,      // only the action code is kept in the status item; no station
};

struct TCommandWord {
    std::string_view name;
    TWordKind kind;
    TPlanFn plan;
};

// The command words in the order of the language's word lists.
constexpr std::array<TCommandWord, 38> kCommandWords{{
    {"CONNECT", TWordKind::StationRequest, Connect},
    {"POLL", TWordKind::StationRequest, Poll},
    {"SENDTAG", TWordKind::StationRequest, Tags<mtSendTag, true>},
    {"GETTAG", TWordKind::StationRequest, Tags<mtGetTag, false>},
    {"SENDSETUP", TWordKind::StationRequest, NextField<mtSendSetup>},
    {"GETSETUP", TWordKind::StationRequest, NextField<mtGetSetup>},
    {"MAIL", TWordKind::StationRequest, Mail},
    {"SETCLOCK", TWordKind::StationRequest, SetClock},
    {"SELECTCONTROL", TWordKind::StationRequest, Tags<mtSelectControl, true>},
    {"BEGINCONTROL", TWordKind::StationRequest, Plain<mtBeginControl>},
    {"SELFTEST", TWordKind::StationRequest, Plain<mtSelfTest>},
    {"CLEARSTATUS", TWordKind::StationRequest, Plain<mtClearStatus>},
    {"GETSTATUS", TWordKind::StationRequest, Plain<mtGetStatus>},
    {"RESET", TWordKind::StationRequest, Plain<mtReset>},
    {"ERASESETUP", TWordKind::StationRequest, Plain<mtEraseSetup>},
    {"START", TWordKind::StationRequest, Plain<mtStart>},
    {"STOP", TWordKind::StationRequest, Plain<mtStop>},
    {"STARTTAG", TWordKind::StationRequest, NextField<mtStartTag>},
    {"STOPTAG", TWordKind::StationRequest, NextField<mtStopTag>},
    {"EVALTAG", TWordKind::StationRequest, NextField<mtEvalTag>},
    {"DDEPOKE", TWordKind::StationRequest, Plain<mtDdePoke>},
    {"DDEREQUEST", TWordKind::StationRequest, Plain<mtDdeRequest>},
    {"DDEEXECUTE", TWordKind::StationRequest, Plain<mtDdeExecute>},
    {"DDEINITIATE", TWordKind::StationRequest, Plain<mtDdeInitiate>},
    {"DDETERMINATE", TWordKind::StationRequest, Plain<mtDdeTerminate>},
    {"DDEADVISE", TWordKind::StationRequest, Plain<mtDdeAdvise>},
    {"DDEUNADVISE", TWordKind::StationRequest, Plain<mtDdeUnAdvise>},
    {"DDEDATA", TWordKind::AlwaysQueued, DdeData},
    {"RESETSETUP", TWordKind::SetupReset, NoRequest},
    {"POLLGROUP", TWordKind::PollGroup, NoRequest},
    {"GETBERTSTATUS", TWordKind::StationRequest, Plain<mtGetBertStatus>},
    {"CLEARBERT", TWordKind::StationRequest, Plain<mtClearBert>},
    {"GETBERT", TWordKind::StationRequest, Plain<mtGetBert>},
    {"SENDBERT", TWordKind::StationRequest, Plain<mtSendBert>},
    {"SENDRDI", TWordKind::StationRequest, SendRdi},
    {"GETRDI", TWordKind::StationRequest, NextField<mtGetRdiParms>},
    // The data store is paused through its own program, not through a station: the word is
    // recorded for clients that watch it, with or without a station field.
    {"PAUSEDATASTORE", TWordKind::RecordOnly, NoRequest},
    {"RESETTABLES", TWordKind::StationRequest, NoRequest},
}};

constexpr bool WordsAreDistinctAndUpperCase() {
    for (std::size_t i = 0; i < kCommandWords.size(); ++i) {
        for (char c : kCommandWords[i].name)
            if (c < 'A' || c > 'Z') return false;
        for (std::size_t j = i + 1; j < kCommandWords.size(); ++j)
            if (kCommandWords[i].name == kCommandWords[j].name) return false;
    }
    return true;
}
static_assert(WordsAreDistinctAndUpperCase(), "a command word would never be found");

// The word at `pos` of the upper-cased text, read as one field; null when it is no command word.
const TCommandWord* ReadCommandWord(const std::string& text, int& pos) {
    if (text == NotAvailable) return nullptr;
    std::string field;
    ScanListAt(text, pos, "%P", {ScanDest(&field)});
    const auto* found = std::find_if(kCommandWords.begin(), kCommandWords.end(),
                                     [&](const TCommandWord& w) { return SameText(w.name, field); });
    return found == kCommandWords.end() ? nullptr : found;
}

} // namespace

TCommandDispatcher::TCommandDispatcher(TZKDataBase& data, TZKDataBase& control, IPortRouter& ports,
                                       ICommandHost& host, IStatusSink& status)
    : data_(data), control_(control), ports_(ports), host_(host), status_(status) {}

void TCommandDispatcher::Report(const std::string& command, const std::string& why, std::string* notExecuted) {
    const std::string line = "Command " + Shown(command) + " not executed: " + why;
    status_.PostStatus(line);
    if (notExecuted) *notExecuted = line;
}

bool TCommandDispatcher::StoreStatus(const std::string& item, const std::string& value) {
    if (!control_.WriteValue(item, value)) return false;
    control_.Notify(item);
    return true;
}

bool TCommandDispatcher::ExecuteCommand(const std::string& command, const std::string& value,
                                        std::string* notExecuted) {
    if (notExecuted) notExecuted->clear();
    const std::string& written = command;
    if (command.size() > kMaxScanText) {
        Report(command, "the text is too long", notExecuted);
        return false;
    }
    if (command.find('\0') != std::string::npos) {
        // The scanner would stop at the zero and act on a part of the text only.
        Report(command, "the text holds a zero character", notExecuted);
        return false;
    }
    const std::string text = UpperCase(command);

    int pos = 1;
    int priority = priMedium;
    if (text.size() >= 2 && text[1] == '%') {
        priority = PrefixPriority(text[0]);
        pos = 3;
    }
    const TCommandWord* word = ReadCommandWord(text, pos);
    const TWordKind kind = word ? word->kind : TWordKind::StationRequest;

    const int action = kind == TWordKind::AlwaysQueued ? kActionQueue : IntDef(value, -1);
    if (action != kActionQueue && action != kActionCancelOrHangUp && action != kActionCancel) {
        Report(command, "action code \"" + Shown(value) + "\" is not 10, 11 or 12", notExecuted);
        return false;
    }

    std::string station;
    ScanListAt(text, pos, "%P", {ScanDest(&station)});

    if (kind == TWordKind::SetupReset) {
        // A cancel of a setup reset is not a request for one.
        if (action == kActionQueue) host_.PostSetupReset(ListIndexOf(station, "ALL,DDE") + 1);
        return StoreStatus(text, std::to_string(action));
    }
    if (kind == TWordKind::RecordOnly) return StoreStatus(text, std::to_string(action));
    if (kind == TWordKind::PollGroup) {
        const bool stored = StoreStatus(text, std::to_string(action));
        std::uint16_t group = 0;
        const bool isNumber = ScanList(station, "%W", {ScanDest(&group)});
        const bool ran = action == kActionQueue && isNumber && host_.TriggerPollGroup(group);
        if (!isNumber) Report(command, "\"" + Shown(station) + "\" is not a poll group number", notExecuted);
        StoreStatus(text, ran ? "1" : "2");
        return stored;
    }

    TStationSetup setup;
    if (station.empty() || !host_.FindStation(station, setup)) {
        const std::string problem = station.empty() ? std::string() : host_.SetupProblem();
        Report(command, problem.empty() ? "unknown station \"" + Shown(station) + "\"" : problem, notExecuted);
        return false;
    }
    const std::optional<TStationRoute> route = FindStationRoute(ports_, setup);
    if (!route || !route->Monitor) {
        Report(command, "no port of station " + station + " is running", notExecuted);
        return false;
    }

    TRequestPlan plan;
    plan.priority = priority;
    if (word) word->plan(TPlanInput{text, written, pos, value, action, station, setup, data_}, plan);

    if (!plan.malformed.empty()) {
        Report(command, plan.malformed, notExecuted);
        return StoreStatus(text, "2");
    }

    // The action code is stored before the port runtime hears of the command: its worker
    // reports into the same item ("8", then "1" or "2") and may do so at once, and a store
    // after that would set the item back.
    const bool stored = StoreStatus(text, std::to_string(action));
    if (plan.type >= 0) {
        const bool queue = action == kActionQueue || (plan.queueOnHangUp && action == kActionCancelOrHangUp);
        if (queue) {
            auto request = MakeRequest(*route, plan.type, plan.priority, station, text, plan.data);
            if (!route->Monitor->Enqueue(std::move(request))) {
                Report(command, "the port " + route_list::FirstField(route->PortList) + " would not take the request (its request queue is full or locked)",
                       notExecuted);
                return StoreStatus(text, "2");
            }
        } else if (ports_.Cancel(route_list::FirstField(route->PortList), text)) {
            return StoreStatus(text, "2"); // nothing was running, so nobody else will report
        }
    } else if (!word) {
        Report(command, "unknown command word", notExecuted);
    }
    return stored;
}

bool TCommandDispatcher::AsksToRun(const std::string& command, const std::string& value) {
    if (command.size() > kMaxScanText) return false;
    const std::string text = UpperCase(command);
    int pos = text.size() >= 2 && text[1] == '%' ? 3 : 1;
    const TCommandWord* word = ReadCommandWord(text, pos);
    if (word && word->kind == TWordKind::AlwaysQueued) return true;
    const int action = IntDef(value, -1);
    return action == kActionQueue || action == kActionCancelOrHangUp || action == kActionCancel;
}

bool TCommandDispatcher::IsCommandWord(const std::string& command) {
    if (command.size() > kMaxScanText) return false;
    const std::string text = UpperCase(command);
    int pos = text.size() >= 2 && text[1] == '%' ? 3 : 1;
    return ReadCommandWord(text, pos) != nullptr;
}

bool TCommandDispatcher::AnswerQuery(const std::string& query, std::string& answer) {
    answer.clear();
    if (query.size() > kMaxScanText) return false;
    const std::string text = UpperCase(query);
    int pos = 1;
    const int word = ScanKeyword(
        text, pos, "AUTOPOLL,AUTOUPDATE,COMINFO,POLLINFO,HEAPUSED,ABORT,CANCEL,EXITEXEC,PROTOCOLON,DECODEON");
    std::string field;
    auto readField = [&]() {
        field.clear();
        ScanListAt(text, pos, "%P", {ScanDest(&field)});
        return field;
    };
    auto seconds = [](std::int32_t ms) { return FormatList("%1.*r", {3, ms / 1000.0}); };
    switch (word) {
    case 1: answer = seconds(autoPollMs_); return true;
    case 2: answer = seconds(autoUpdateMs_); return true;
    case 3: {
        const std::string port = readField();
        const std::string key = pos <= static_cast<int>(text.size()) ? text.substr(pos - 1) : std::string();
        answer = ports_.GetPortInfo(port, key);
        return true;
    }
    case 4: {
        const std::optional<std::string> info = host_.PollInfo(readField());
        answer = info ? *info : "Not running.";
        return true;
    }
    case 5: case 8: return true;
    case 6: {
        const std::string port = readField();
        const bool on = ports_.GetSwitch(port, TPortSwitch::Abort).value_or(false) &&
                        !ports_.GetSwitch(port, TPortSwitch::Cancel).value_or(false);
        answer = on ? "1" : "0";
        return true;
    }
    case 7:
        answer = ports_.GetSwitch(readField(), TPortSwitch::Cancel).value_or(false) ? "1" : "0";
        return true;
    case 9:
        answer = FormatList("%b", {ports_.GetSwitch(readField(), TPortSwitch::ProtocolAnalyzer).value_or(false)});
        return true;
    case 10:
        answer = FormatList("%b", {ports_.GetSwitch(readField(), TPortSwitch::Decoder).value_or(false)});
        return true;
    default: return false;
    }
}

bool TCommandDispatcher::ApplySetting(const std::string& setting, const std::string& value) {
    if (setting.size() > kMaxScanText || value.size() > kMaxScanText) return false;
    const std::string text = UpperCase(setting);
    int pos = 1;
    const int word = ScanKeyword(text, pos, "AUTOPOLL,AUTOUPDATE,COMINFO,ABORT,CANCEL,PROTOCOLON,DECODEON");
    std::string port;
    if (word >= 3) ScanListAt(text, pos, "%P", {ScanDest(&port)});
    auto milliseconds = [&]() -> std::int32_t {
        const double secs = FloatDef(value, std::numeric_limits<double>::quiet_NaN());
        if (!std::isfinite(secs)) return 0;
        const double ms = std::trunc(secs * 1000.0);
        return static_cast<std::int32_t>(std::clamp(ms, -2147483648.0, 2147483647.0));
    };
    auto flag = [&]() {
        bool on = false;
        ScanList(value, "%B", {ScanDest(&on)});
        return on;
    };
    auto toggle = [&](TPortSwitch which) {
        const bool on = flag();
        const std::optional<bool> now = ports_.GetSwitch(port, which);
        if (now && *now != on) ports_.SetSwitch(port, which, on);
    };
    switch (word) {
    case 1: autoPollMs_ = milliseconds(); return true;
    case 2: autoUpdateMs_ = milliseconds(); return true;
    case 3: {
        const double number = FloatDef(value, std::numeric_limits<double>::quiet_NaN());
        if (std::isfinite(number) && std::trunc(number) == 0) ports_.ResetStatistics(port);
        return true;
    }
    case 4: ports_.SetSwitch(port, TPortSwitch::Abort, flag()); return true;
    case 5: ports_.SetSwitch(port, TPortSwitch::Cancel, flag()); return true;
    case 6: toggle(TPortSwitch::ProtocolAnalyzer); return true;
    case 7: toggle(TPortSwitch::Decoder); return true;
    default: return false;
    }
}

} // namespace zk
