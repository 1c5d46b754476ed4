/*
 * Turns each received RLP message into stored data items and the dialogue's answer. ParseMessage
 * skips a repeated reply by its message number, then lets the body parser drive a Walk, which
 * gathers each block's values, text, clock or time-tag record and hands them at the block's end to
 * the handler for its opcode. The handlers store values through StoreValue, CopyValue and
 * SetMeasured, write the summary items and pick the Ack or Nak code, the next state and the
 * dispatch result. Last polls of other stations are written after the walk, then the Ack or Nak
 * goes to the dialogue.
 */
#include "dialogue/received_processing.h"

#include "core/calc_error.h"
#include "core/setup_server.h"
#include "core/text_format.h"
#include "core/value_conversion.h"
#include "dialogue/dispatch_result.h"
#include "dialogue/rtu_msg.h"
#include "dialogue/route_list.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

namespace zk {

namespace {

using route_list::SameText;
using route_list::UpperCase;

// Accepts only text that strtod reads to its end, apart from trailing spaces or tabs, and that is
// finite: "12.5 " gives 12.5, while "12x", "" and "inf" give nothing.
std::optional<double> NumberOf(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (end == text.c_str() || (end && *end != '\0') || !std::isfinite(v)) return std::nullopt;
    return v;
}

bool InList(const std::string& list, const std::string& name) {
    for (const auto& f : SplitSetupList(list))
        if (SameText(f, name)) return true;
    return false;
}

// Site types whose history entries carry identifiers that name their sensors, and whose record id
// alone names the values when the log info gives no names.
bool HistoryNamesById(int siteType) {
    return siteType == site::M520 || siteType == site::MAXUM || siteType == site::M331 || siteType == site::M431;
}

// The unit part of "UNIT.SENSOR" mapped to its station; nothing without a dot.
std::optional<std::pair<std::string, std::string>> SplitUnitTag(ISetupServer* setup, const std::string& tag) {
    // Splits at the first dot, so "A.B.C" gives unit "A" and sensor "B.C"; a dot in first or last
    // place gives nothing.
    const auto dot = tag.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= tag.size()) return std::nullopt;
    return std::make_pair(GetUnits(setup, tag.substr(0, dot)), tag.substr(dot + 1));
}

// A station's last poll, written where the next date poll reads it: the setup server's
// record, the dialogue's copy and the port's copy of the connected station (a Poll Wait
// starts from that one). A copy left behind makes the next poll ask the same window again.
void WriteLastPoll(TDialogueRuntime& rt, TStationSetup& dialogueCopy, ProgramTime t) {
    dialogueCopy.LastPoll = t;
    PutSetupTime(rt.Services().Setup, "Station", dialogueCopy.Name, "", "LastPoll", t);
    if (SameText(rt.CurrentStation.Name, dialogueCopy.Name)) rt.CurrentStation.LastPoll = t;
}

// Compares the upper-cased text, so "yes" gives "1" and "Off" gives "0"; any other text is
// returned unchanged.
std::string BooleanText(const std::string& text) {
    const std::string u = UpperCase(text);
    for (const char* t : {"YES", "Y", "TRUE", "OK", "ON"})
        if (u == t) return "1";
    for (const char* f : {"NO", "N", "FALSE", "BAD", "OFF"})
        if (u == f) return "0";
    return text;
}

} // namespace

std::string TimeText(ProgramTime t) { return FormatList("%j", {t}); }

// ---------------------------------------------------------------------------------------

std::string TSystemClockSetter::SetUtc(std::int64_t secondsSinceEpoch) {
    // Returns an empty string on success and the reason otherwise; the nanosecond part is zero, so
    // the clock is set to a whole second.
    if (!allowed_) return "setting the computer's clock from stations is switched off (server setting AllowSetClock)";
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secondsSinceEpoch);
    if (::clock_settime(CLOCK_REALTIME, &ts) == 0) return {};
    if (errno == EPERM) return "the server lacks the CAP_SYS_TIME capability";
    return std::string("clock_settime failed: ") + std::strerror(errno);
}

// ---------------------------------------------------------------------------------------

// One message walk: the body parser hands each block's parts over, and each block is acted
// on at its end, once all of it is known.
struct TReceivedProcessing::Walk final : IRLPBodyHandler {
    Walk(TReceivedProcessing& p, IReceivedDialogue& dialogue, const TRLPMsg& message)
        : proc(p), d(dialogue), m(message), timeTag(dialogue.Data().StationSetup.TimeZone) {}

    // Clears the previous block's parts so that each block's handler sees only its own values,
    // text, clock and RDI parameters; the time-tag reader is not reset here.
    bool OnBlockBegin(const TRLPBlock&) override {
        values.clear();
        text.clear();
        clock.reset();
        rdi.reset();
        return true;
    }
    void OnTagValue(std::string_view name, std::uint8_t wireIndex, const TRLPValue& v) override {
        if (!v.Ok) return;
        TTagValue tv;
        tv.Tag = std::string(name);
        tv.WireIndex = wireIndex;
        tv.Value = v;
        values.push_back(std::move(tv));
    }
    void OnRecordTime(const TStationClock& c) override { timeTag.OnRecordTime(c); }
    void OnRecordId(const TRLPValue& v) override { timeTag.OnRecordId(v); }
    void OnEntryId(const TRLPValue& v) override { timeTag.OnEntryId(v); }
    void OnEntryValue(const TRLPValue& v) override { timeTag.OnEntryValue(v); }
    void OnText(std::string_view t) override { text = t; }
    void OnClock(const TStationClock& c, bool) override { clock = c; }
    void OnRdiParms(const TRDIParms& p, std::optional<std::int32_t>) override { rdi = p; }
    // Status words and alerts are acted on at once, not at the block's end.
    void OnStatusWord(std::int32_t s) override { proc.Set(m.SrcStation, "$STATUS", FormatList("%l", {s})); }
    void OnAlert(std::uint16_t id, std::uint16_t value) override { proc.HandleAlert(d, m, id, value); }
    bool OnBlockEnd(const TRLPBlock& b, const std::optional<TBodyFault>& fault) override;
    // A station's own message (not a reply to a poll) is acknowledged and the dialogue stays.
    void AckUnsolicited(std::uint8_t code, TDialogueState state) {
        if (!unsolicited) return;
        ack = code;
        d.GoTo(state);
        result = dr::kConsumedFreeMessageKeep;
    }

    TReceivedProcessing& proc;
    IReceivedDialogue& d;
    const TRLPMsg& m;
    std::uint16_t result = dr::kConsumedFreeMessageDone;
    std::optional<std::uint8_t> ack;
    std::optional<std::uint8_t> reject;
    bool unsolicited = false;
    // Stations whose last poll advanced during the walk, with the time tag.
    std::map<std::string, ProgramTime> lastPolls;

    // The parts of the block being walked.
    std::vector<TTagValue> values;
    TTimeTagRecordReader timeTag;
    std::string text;
    std::optional<TStationClock> clock;
    std::optional<TRDIParms> rdi;
};

bool TReceivedProcessing::Walk::OnBlockEnd(const TRLPBlock& b, const std::optional<TBodyFault>& fault) {
    TDialogueRuntime& rt = d.Runtime();
    // A damaged block is logged and still dispatched; only the time-tag record and the clock take
    // the fault into account, the other handlers use what was gathered.
    if (fault)
        rt.Debug(FormatList("--> In ParseMessage %p block damaged: %p", {OpcodeName(b.Opcode), fault->Text()}));
    Walk& w = *this;
    switch (b.Opcode) {
    case op::Curdata:
    case op::Alarm: proc.CurrentValues(d, m, b.Opcode, w); break;
    case op::Value: proc.ValueReply(d, m, w); break;
    case op::TimeTag: proc.TimeTag(d, m, timeTag.Take(fault), w); break;
    case op::TimeTagEnd: proc.TimeTagEnd(d, w); break;
    case op::SetClock:
        // Only the two whole time forms set a clock.
        proc.SetClock(d, m, fault ? std::nullopt : clock);
        break;
    case op::TagInfo:
    case op::TagData:
    case op::TagEnd:
    case op::SetupEnd: proc.SetupBlock(d, m, b, w); break;
    case op::Login:
        rt.Trace(FormatList("Login from %p by %p", {m.SrcStation, text}));
        AckUnsolicited(op::Login, TDialogueState::AckLogin);
        break;
    case op::Logout: AckUnsolicited(op::Logout, TDialogueState::AckLogout); break;
    case op::Mail:
        rt.Trace(FormatList("Mail from: %p, %p", {m.SrcStation, text}));
        proc.Set(m.SrcStation, "$INBOX", text);
        AckUnsolicited(op::Mail, TDialogueState::AckMail);
        break;
    case op::RDI:
        if (rdi) proc.Rdi(d, m, *rdi);
        break;
    default: break;
    }
    // A rejected block ends the message: the station is told at once.
    return !reject;
}

TReceivedProcessing::TReceivedProcessing(IDataItemWriter& items, TCalculator& calculator,
                                         IStationClockSetter* clock)
    : items_(items), calculator_(calculator), clock_(clock) {}

std::uint16_t TReceivedProcessing::ParseMessage(IReceivedDialogue& d, const TRLPMsg& m) {
    TDialogueRuntime& rt = d.Runtime();
    Walk w(*this, d, m);
    // Read once before the walk, because handlers call GoTo, which would change Unsolicited for
    // the later blocks of the same message.
    w.unsolicited = d.Unsolicited();

    const auto first = m.FirstOpcode();
    // Only replies are checked: a station's own message that repeats the last number is parsed
    // again.
    if (m.MsgNo == d.Data().LastMsgNo && !w.unsolicited) {
        // A repetition: the station did not see our acknowledgement. Send it again.
        w.result = dr::kConsumedFreeMessage;
        // Without a prepared Ack or a known opcode, the repetition is consumed unanswered and the
        // state is left as it is.
        if (d.HasAck() && first) {
            switch (*first) {
            case op::TimeTag: d.GoTo(TDialogueState::AckPollPart); break;
            case op::TimeTagEnd: d.GoTo(TDialogueState::AckPollEnd); break;
            case op::TagInfo:
            case op::TagData:
            case op::TagEnd: d.GoTo(TDialogueState::AckSetupPart); break;
            case op::SetupEnd: d.GoTo(TDialogueState::AckSetupEnd); break;
            default: break;
            }
        }
        return w.result;
    }
    d.Data().LastMsgNo = m.MsgNo;

    ParseBody(m.BodyBytes(), w, TBodyParseOptions{NamesEntriesById(d.Data().StationSetup.SiteType)});

    ApplyLastPolls(d, w);
    rt.Debug("--> Leaving ParseMessage");
    // A Nak wins: it replaces any Ack code a block chose and the state that block set, e.g. a
    // setup section that failed moves the dialogue to NakThenFail.
    if (w.reject) {
        d.Reject(m, *w.reject);
        d.GoTo(TDialogueState::NakThenFail);
    } else if (w.ack) {
        d.Acknowledge(m, *w.ack);
    }
    rt.LastActivityTick = rt.NowTick();
    rt.LastActivityTime = rt.NowSeconds();
    return w.result;
}

// The main list goes to the station's and the global $REALTIME and, when a kind is given, to the
// kind item and the station's kind item; the other list, when not empty, goes only to the two
// $REALTIME items.
void TReceivedProcessing::WriteLists(const std::string& station, const std::string& kind, const std::string& main,
                                     const std::string& other) {
    for (const std::string* list : {&main, &other}) {
        if (list == &other && other.empty()) continue;
        Set(station, "$REALTIME", *list);
        Set("$REALTIME", "", *list);
        // The kind item keeps the station's own values; copies only go to the realtime pair.
        if (!kind.empty() && list == &main) {
            Set(kind, "", *list);
            Set(station, kind, *list);
        }
    }
}

void TReceivedProcessing::CurrentValues(IReceivedDialogue& d, const TRLPMsg& m, std::uint8_t opcode, Walk& w) {
    const bool alarm = opcode == op::Alarm;
    const ProgramTime now = d.Runtime().NowSeconds();
    const std::string time = TimeText(now);
    std::string main = time;
    std::string other = time;
    // The wire index counts from 0 and the stored index from 1, so entry 0 gets the plain sensor
    // name.
    for (const TTagValue& v : w.values) StoreValue(d, m.SrcStation, v.Tag, &other, &main, v.Value, v.WireIndex + 1, opcode);
    // An `other` list still equal to the time text got no copies to other stations, so it is
    // passed empty.
    WriteLists(m.SrcStation, alarm ? "$ALARM" : "$CURRENT", main, other == time ? std::string() : other);
    Set(m.SrcStation, alarm ? "$LASTALARM" : "$LASTUPDATE", time);
    Set("$LASTUPDATE", "", FormatList("%j%P", {now, m.SrcStation}));
    // Only a station's own current values or alarm are acknowledged here; a reply to a poll gets
    // no Ack.
    if (w.unsolicited) {
        w.ack = opcode;
        d.GoTo(alarm ? TDialogueState::AckAlarm : TDialogueState::AckCurdata);
        w.result = dr::kConsumedFreeMessageKeep;
    }
}

void TReceivedProcessing::ValueReply(IReceivedDialogue& d, const TRLPMsg& m, Walk& w) {
    const ProgramTime now = d.Runtime().NowSeconds();
    const std::string time = TimeText(now);
    std::string main = time;
    std::string other = time;
    const int siteType = d.Data().StationSetup.SiteType;
    for (const TTagValue& v : w.values)
        StoreValue(d, m.SrcStation, v.Tag, &other, &main, v.Value, IndexFromWire(v.Tag, v.WireIndex, siteType), op::Value);
    WriteLists(m.SrcStation, "$CURRENT", main, other == time ? std::string() : other);
    Set(m.SrcStation, "$LASTUPDATE", time);
    Set("$LASTUPDATE", "", FormatList("%j%P", {now, m.SrcStation}));
    // Always acknowledged, unlike current values; only the result tells a station's own message
    // from a reply.
    w.ack = op::Value;
    d.GoTo(TDialogueState::AckGetTagReply);
    w.result = w.unsolicited ? dr::kConsumedFreeMessageKeep : dr::kConsumedFreeMessage;
}

void TReceivedProcessing::TimeTagEnd(IReceivedDialogue& d, Walk& w) {
    TDialogueRuntime& rt = d.Runtime();
    if (w.unsolicited) {
        d.GoTo(TDialogueState::AckTimeTagData);
        w.result = dr::kConsumedFreeMessageKeep;
    } else {
        // A limited poll window: what lies after it is fetched by the next poll, so the last
        // poll moves to the window's end once the re-poll limit has passed since it.
        const std::int32_t limit = rt.Services().Server.RePollLimit;
        // An ExpectedEnd of 0 means no limited window. With RePollLimit 300, an ExpectedEnd of
        // 1000 and now at 1400, the gap is 400, so the last poll moves to 1000; at 1200 it would
        // stay.
        if (d.Data().ExpectedEnd != 0 && rt.NowSeconds() - d.Data().ExpectedEnd >= limit) {
            WriteLastPoll(rt, d.Data().StationSetup, d.Data().ExpectedEnd);
        }
        d.GoTo(TDialogueState::AckPollEnd);
        w.result = dr::kConsumedFreeMessage;
    }
    w.ack = op::TimeTagEnd;
}

void TReceivedProcessing::TimeTag(IReceivedDialogue& d, const TRLPMsg& m, const std::optional<TTimeTagRecord>& rec, Walk& w) {
    TDialogueRuntime& rt = d.Runtime();
    TDialogueServices& s = rt.Services();
    rt.Debug("--> In ParseMessage- OpTimetag");
    // State, result and Ack code are set before the record is checked, so a damaged record, or one
    // outside the window, is still acknowledged but not stored.
    if (w.unsolicited) {
        d.GoTo(TDialogueState::AckTimeTagData);
        w.result = dr::kConsumedFreeMessageKeep;
    } else {
        d.GoTo(TDialogueState::AckPollPart);
        w.result = dr::kConsumedFreeMessage;
    }
    w.ack = op::TimeTag;

    const int siteType = d.Data().StationSetup.SiteType;
    if (!rec) return;
    // Both bounds are inclusive; WindowStart moves up to each stored record's tag, so a record
    // older than the last one stored is skipped.
    if (rec->Time < d.Data().WindowStart || rec->Time > d.Data().WindowEnd) return;

    // Without a record id, M500 stations use "?" and the others "0".
    std::string record = rec->RecordId.value_or(siteType == site::M500 ? "?" : "0");
    const bool multiUnit = d.Data().StationSetup.UnitsLookup;
    std::string station = m.SrcStation;
    // On an M500 with unit lookup and one id for the whole record, the id names a unit; when that
    // unit is a listed station, the values go to it as record "0".
    if (siteType == site::M500 && multiUnit && rec->RecordId && !rec->PerEntryIds) {
        const std::string unit = GetUnits(s.Setup, record);
        if (InList(s.General.Stations, unit)) {
            station = unit;
            record = "0";
        }
    }

    std::vector<std::string> names;
    // Entries that carry their own ids are named one by one below; the log info names only records
    // without them.
    if (!rec->PerEntryIds) {
        names = SplitSetupList(GetLogInfo(s.Setup, station, record).Value);
        if (names.empty() && HistoryNamesById(siteType)) names.push_back(record);
    }

    const ProgramTime tagTime = rec->Time;
    const std::string time = TimeText(tagTime);
    // Every value of the record was measured at its time tag, however late it is fetched.
    const double measured = ProgramTimeToDateTime(tagTime);
    std::string stationList = time;
    std::string fullList = time;
    bool missingSeen = false;
    const TGeneralSetup& g = s.General;
    const std::string missingText = std::to_string(g.MissingValue);

    for (std::size_t i = 0; i < rec->Entries.size(); ++i) {
        const TTimeTagEntry& e = rec->Entries[i];
        const int M = static_cast<int>(i) + 1;
        std::string entryStation = station;
        std::string sensor;
        if (e.Id1 && rt.Handler().Tracing()) rt.Debug("--> In ParseMessage RecordID: " + IdentifierText(*e.Id1));
        if (e.Id2 && rt.Handler().Tracing()) rt.Debug("--> In ParseMessage RecordID2: " + IdentifierText(*e.Id2));

        TRLPValue v = e.Value;
        bool nil = v.IsNil();
        bool missing = false;
        // With a MissingValue of -9999, a nil, "-9999" or "-9999.0" counts as missing, but
        // "-9999.5" does not: it truncates to -9999 yet is not whole.
        if (g.MissingCheck) {
            if (nil) missing = true;
            else if (const auto n = NumberOf(v.Text); n && static_cast<std::int64_t>(*n) == g.MissingValue && *n == std::trunc(*n)) {
                nil = true;
                missing = true;
            }
        }
        std::string text = missing ? missingText : (nil ? std::string() : v.Text);
        if (missing) missingSeen = true;
        // Nil values, missing ones included, get an uncertain quality; the limits below may change
        // it.
        TValueStamp stamp{measured, nil ? Quality::UncertainMissingCode : Quality::Good};

        // The second id, when present, names the sensor ahead of the first; under unit lookup a
        // "UNIT.SENSOR" name moves to the unit's station.
        if (HistoryNamesById(siteType) && (e.Id1 || e.Id2)) {
            sensor = IdentifierText(e.Id2 ? *e.Id2 : *e.Id1);
            if (multiUnit) {
                if (auto split = SplitUnitTag(s.Setup, sensor)) {
                    entryStation = split->first;
                    sensor = split->second;
                }
            }
            sensor = GetTagInfo(s.Setup, entryStation, sensor);
        } else if (i < names.size()) {
            sensor = names[i];
        }

        try {
            // An unnamed entry gets a placeholder built from the record and its position, and it
            // skips setup, limits, copies and conversion.
            if (sensor.empty()) {
                sensor = FormatList("?%p:%w", {record, M});
            } else {
                LoadSensorSetup(s.Setup, s.Defaults, entryStation, sensor, d.Data().SensorSetup);
                const TSensorSetup& ss = d.Data().SensorSetup;
                if (!nil) {
                    const double n = NumberOf(text).value_or(0.0);
                    // Limits are checked on the integer part, truncated toward zero, before
                    // conversion: with a LowLimit of 0, -0.5 passes and -1.2 fails. Text that is
                    // not a number counts as 0.
                    const auto whole = static_cast<double>(static_cast<std::int64_t>(n));
                    if ((ss.LowLimitOn && whole < ss.LowLimit) || (ss.HighLimitOn && whole > ss.HighLimit)) {
                        nil = true;
                        text.clear();
                        stamp.quality = Quality::UncertainOutOfLimits;
                    }
                }
                // Copies get the unconverted text. With no main list, copies to this station are
                // stored but not listed, while copies to other stations join the station list.
                if (!nil || (missing && g.StoreMissing))
                    CopyValue(d, entryStation, ss, text, &stationList, nullptr, stamp);
                // Converts only this entry's own text, after its copies have been made.
                if (!ss.NoConvert && !missing && !nil) ConvertValue(calculator_, ss, text);
            }
        } catch (const std::exception& ex) {
            // One entry whose equation fails is dropped; the rest of the record is stored and
            // acknowledged as usual.
            rt.Log(FormatList("Value of %p.%p not stored: %p", {entryStation, sensor, ex.what()}));
            // The failing entry is left out of both lists and is not stored.
            continue;
        }
        if (!items_.MayCreateStationItem(entryStation, sensor)) continue;
        // Unlike StoreValue, nil entries are stored too: with empty text or the missing-value
        // text, and a quality other than Good.
        SetMeasured(entryStation, sensor, text, stamp);
        AppendFormatList(stationList, "%P%P", {sensor, text});
        AppendFormatList(fullList, "%P.%p%P", {entryStation, sensor, text});
    }

    // The station list also holds the copies made to other stations; the full list holds only the
    // entries stored here.
    Set(station, "$TIMETAG", stationList);
    Set("$TIMETAG", "", fullList);
    Set(m.SrcStation, "$LASTPOLL", time);
    if (!SameText(station, m.SrcStation)) Set(station, "$LASTPOLL", time);
    const std::string stamped = FormatList("%J%P", {tagTime, m.SrcStation});
    Set("$LASTUPDATE", "", stamped);
    Set("$LASTPOLL", "", stamped);

    d.Data().WindowStart = tagTime;
    const std::uint8_t type = d.RequestType();
    // Only a newer time tag advances the last poll, and only for date or wait polls or when
    // ListenUpdate is set.
    if (tagTime > d.Data().StationSetup.LastPoll && (s.Server.ListenUpdate || type == mtPollDate || type == mtPollWait)) {
        const bool young = rt.NowSeconds() - tagTime < s.Server.RePollLimit;
        // A record younger than RePollLimit that has a missing value keeps the old last poll, so
        // the next poll asks for it again: with a limit of 3600, a record 600 before now that has
        // a gap leaves it unmoved.
        if (!(missingSeen && young)) {
            WriteLastPoll(rt, d.Data().StationSetup, tagTime);
            // Cleared so that TimeTagEnd does not afterwards move the last poll back to the end of
            // a limited window.
            d.Data().ExpectedEnd = 0;
            // Other stations of a multi-unit record are written after the walk, each once, with
            // the last time tag assigned to it.
            if (multiUnit && !SameText(station, m.SrcStation)) w.lastPolls[station] = tagTime;
        }
    }
    rt.Debug("--> Leaving ParseMessage- OpTimetag");
}

void TReceivedProcessing::ApplyLastPolls(IReceivedDialogue& d, Walk& w) {
    TDialogueServices& s = d.Runtime().Services();
    // Each station's whole setup is loaded and written back with only LastPoll changed; the port's
    // copy follows when it is the connected station.
    for (const auto& [station, t] : w.lastPolls) {
        TStationSetup st;
        LoadStationSetup(s.Setup, s.Defaults, station, st);
        st.LastPoll = t;
        PutStationSetup(s.Setup, st);
        if (SameText(d.Runtime().CurrentStation.Name, station)) d.Runtime().CurrentStation.LastPoll = t;
        const std::string stamped = FormatList("%J%P", {t, station});
        Set("$LASTUPDATE", "", stamped);
        Set("$LASTPOLL", "", stamped);
    }
}

void TReceivedProcessing::SetupBlock(IReceivedDialogue& d, const TRLPMsg& m, const TRLPBlock& b, Walk& w) {
    // Every setup block is fed to the download; a result other than Ok turns the block's Ack into
    // a Nak.
    w.result = w.unsolicited ? dr::kConsumedFreeMessageKeep : dr::kConsumedFreeMessage;
    const bool ok = d.Data().Download.Feed(b) == TSetupCollector::Result::Ok;
    switch (b.Opcode) {
    case op::TagInfo:
        // A header that cannot be read starts nothing; the station learns it at once.
        if (ok) w.ack = op::TagInfo;
        else w.reject = op::TagInfo;
        d.GoTo(TDialogueState::AckSetupPart);
        break;
    case op::TagData:
        if (ok) w.ack = op::TagInfo;
        else w.reject = op::TagInfo;
        d.GoTo(TDialogueState::AckSetupPart);
        break;
    case op::TagEnd:
        // The end of a tag list is refused in a station's own message and acknowledged only in a
        // reply.
        if (w.unsolicited || !ok) w.reject = op::TagEnd;
        else w.ack = op::TagEnd;
        d.GoTo(TDialogueState::AckSetupPart);
        break;
    // A failed end keeps the sections collected so far; a completed image is stored and the
    // download cleared whether or not storing succeeds.
    case op::SetupEnd:
        d.GoTo(TDialogueState::AckSetupEnd);
        if (!ok) {
            w.reject = op::SetupEnd;
            break;
        }
        w.ack = op::SetupEnd;
        d.StoreSetupImage(d.Data().Download.Image(), m.SrcStation);
        d.Data().Download.Clear();
        break;
    default: break;
    }
}

void TReceivedProcessing::SetClock(IReceivedDialogue& d, const TRLPMsg& m, const std::optional<TStationClock>& clock) {
    TDialogueRuntime& rt = d.Runtime();
    // Without a whole clock, because the block was damaged or carried no clock, only a log line is
    // written.
    if (!clock) {
        rt.Log("Bad set clock message sent by: " + m.SrcStation);
        return;
    }
    // The same clock is read twice: in the station's time zone for the trace, and with zone 0 for
    // the calendar fields that timegm takes as UTC.
    const ProgramTime shown = clock->ToProgramTime(d.Data().StationSetup.TimeZone);
    const ProgramTime calendar = clock->ToProgramTime(0.0);
    rt.Trace(FormatList("Time and date changed to: %p by %p", {TimeText(shown), m.SrcStation}));
    int y, mo, da, h, mi, se;
    DecodeProgramTime(calendar, y, mo, da, h, mi, se);
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = da;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // An empty reason means the clock was set; any other reason is logged with the sender.
    const std::string why = clock_ ? clock_->SetUtc(static_cast<std::int64_t>(::timegm(&tm)))
                                   : std::string("this server does not set the computer's clock");
    if (!why.empty()) rt.Log("Set clock message failed, sent by: " + m.SrcStation + " (clock not set: " + why + ")");
}

void TReceivedProcessing::Rdi(IReceivedDialogue& d, const TRLPMsg& m, const TRDIParms& p) {
    TDialogueServices& s = d.Runtime().Services();
    TStationSetup st;
    LoadStationSetup(s.Setup, s.Defaults, m.SrcStation, st);
    struct Field {
        std::int32_t value;
        std::int32_t TStationSetup::*member;
        const char* name;
    };
    // Only fields that differ from the stored setup are written, each as its own setup value; the
    // dialogue's copy follows when it holds that station.
    for (const Field& f : {Field{p.BaseTime, &TStationSetup::RdiBaseTime, "RDIBaseTime"},
                           Field{p.Interval, &TStationSetup::RdiInterval, "RDIInterval"},
                           Field{p.Dwell, &TStationSetup::RdiDwell, "RDIDwell"}}) {
        if (st.*f.member == f.value) continue;
        st.*f.member = f.value;
        if (SameText(d.Data().StationSetup.Name, st.Name)) d.Data().StationSetup.*f.member = f.value;
        PutSetupValue(s.Setup, "Station", m.SrcStation, "", f.name, std::to_string(f.value));
    }
}

void TReceivedProcessing::HandleAlert(IReceivedDialogue& d, const TRLPMsg& m, std::uint16_t id, std::uint16_t value) {
    TDialogueRuntime& rt = d.Runtime();
    rt.Debug("--> Entering HandleAlert");
    const ProgramTime received = m.Received ? m.Received : rt.NowSeconds();
    const std::string time = TimeText(received);
    std::string main = time;
    std::string other = time;
    const auto names = SplitSetupList(GetAlertIdText(rt.Services().Setup, id));
    // Three readings of the 16-bit value: the value itself, bits 6 to 15, and the low six bits
    // scaled by 360/64. For example, 336 gives 336, 5 and 90.
    const std::int32_t parts[3] = {value, (value >> 6) & 1023, ((value & 63) * 360) >> 6};
    std::string lastStation;
    // The alert text names up to three targets, one per reading; a name without a dot belongs to
    // the sender, and an empty name is skipped.
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
        const std::string& name = names[i];
        if (name.empty()) continue;
        const auto dot = name.find('.');
        const std::string station = dot == std::string::npos ? m.SrcStation : name.substr(0, dot);
        const std::string sensor = dot == std::string::npos ? name : name.substr(dot + 1);
        TRLPValue v;
        v.Type = static_cast<std::uint8_t>(TValueType::Long);
        v.Number = parts[i];
        v.Text = std::to_string(parts[i]);
        StoreValue(d, station, sensor, &other, &main, v, 1, op::Alert);
        lastStation = station;
    }
    // The lists are written under the last named station, or under the sender when none was named.
    WriteLists(lastStation.empty() ? m.SrcStation : lastStation, "$ALARM", main, other == time ? std::string() : other);
    if (!lastStation.empty()) {
        Set(lastStation, "$LASTALARM", time);
        Set("$LASTUPDATE", "", FormatList("%P%P", {time, lastStation}));
    }
    rt.Debug("--> Exiting HandleAlert");
}

// ---------------------------------------------------------------------------------------

bool TReceivedProcessing::ConvertChecked(IReceivedDialogue& d, const TSensorSetup& sensor, std::string& text, bool convert) {
    // Unlike TimeTag, the limits here apply to the full converted value; text that is not a number
    // passes.
    if (convert) ConvertValue(calculator_, sensor, text);
    const auto n = NumberOf(text);
    if (!n) return true;
    if (sensor.LowLimitOn && *n < sensor.LowLimit) {
        d.Runtime().Trace(FormatList("Rejected Low value of %r at ", {*n}) + sensor.Station + "." + sensor.Name);
        return false;
    }
    if (sensor.HighLimitOn && *n > sensor.HighLimit) {
        d.Runtime().Trace(FormatList("Rejected High value of %r at ", {*n}) + sensor.Station + "." + sensor.Name);
        return false;
    }
    return true;
}

void TReceivedProcessing::CopyValue(IReceivedDialogue& d, const std::string& station, const TSensorSetup& source,
                                    const std::string& raw, std::string* other, std::string* main,
                                    const TValueStamp& stamp) {
    TDialogueServices& s = d.Runtime().Services();
    // A target without a dot is a sensor of the same station; an empty target or an empty sensor
    // name is skipped.
    for (const std::string& target : SplitSetupList(source.CopyTo)) {
        if (target.empty()) continue;
        const auto dot = target.find('.');
        const std::string toStation = dot == std::string::npos ? station : target.substr(0, dot);
        const std::string toSensor = dot == std::string::npos ? target : target.substr(dot + 1);
        if (toSensor.empty()) continue;
        // A copy onto itself would loop for ever in setups that copy back and forth; only
        // one level of copies is made.
        if (SameText(toStation, station) && SameText(toSensor, source.Name)) continue;
        TSensorSetup ts;
        LoadSensorSetup(s.Setup, s.Defaults, toStation, toSensor, ts);
        std::string text = raw;
        // Each target converts with its own setup and limits, so one copy may be refused while the
        // others are stored.
        if (!ConvertChecked(d, ts, text, !ts.NoConvert)) continue;
        SetMeasured(toStation, toSensor, text, stamp);
        // Copies to the same station join the main list and others the other list; a null list is
        // not written.
        std::string* list = SameText(toStation, station) ? main : other;
        if (list) AppendFormatList(*list, "%P.%p%P", {toStation, toSensor, text});
    }
}

void TReceivedProcessing::TakeOffMissingTags(IReceivedDialogue& d, const std::string& tag, int index, const std::string& sensor) {
    if (d.Data().MissingTags.empty()) return;
    // With tag A and index 1, the entries A and A:1 and the resolved sensor name are taken off, so
    // "A,B:2,A:1" leaves "B:2".
    const std::string ref = index == 1 ? tag : tag + ":" + std::to_string(index);
    std::string left;
    for (const auto& r : SplitList(d.Data().MissingTags)) {
        const bool match = SameText(r, ref) || SameText(r, sensor) || (index == 1 && SameText(r, tag + ":1"));
        if (match) continue;
        left += (left.empty() ? "" : ",") + r;
    }
    d.Data().MissingTags = left;
}

// Returns true only when the value was stored under its own name; copies do not count.
bool TReceivedProcessing::StoreValue(IReceivedDialogue& d, std::string station, std::string tag, std::string* other,
                                     std::string* main, const TRLPValue& value, int index, std::uint8_t) {
    TDialogueRuntime& rt = d.Runtime();
    TDialogueServices& s = rt.Services();
    const std::string receivedTag = tag;
    std::string sensor;
    bool stored = false;
    try {
        const int siteType = d.Data().StationSetup.SiteType;
        // Only M520 and MAXUM stations with unit lookup take a "UNIT.SENSOR" tag as a sensor of
        // the unit's station.
        if ((siteType == site::M520 || siteType == site::MAXUM) && d.Data().StationSetup.UnitsLookup) {
            if (auto split = SplitUnitTag(s.Setup, tag)) {
                station = split->first;
                tag = split->second;
            }
        }
        // The TAGINFO entry maps the received tag to a sensor name and falls back to the tag
        // itself; an index above 1 adds ":index".
        std::string info = GetSetupValue(s.Setup, "TAGINFO", station, "", tag, "");
        if (info.empty()) info = tag;
        sensor = index == 1 ? info : FormatList("%p:%w", {info, index});
        // Before the sensor's setup is looked up: invented names cost no setup server calls.
        if (!items_.MayCreateStationItem(station, sensor)) return false;
        LoadSensorSetup(s.Setup, s.Defaults, station, sensor, d.Data().SensorSetup);
        const TSensorSetup& ss = d.Data().SensorSetup;

        const TGeneralSetup& g = s.General;
        bool nil = value.IsNil();
        bool missing = false;
        if (g.MissingCheck) {
            if (nil) missing = true;
            else if (const auto n = NumberOf(value.Text); index == 1 && n && *n == static_cast<double>(g.MissingValue)) {
                nil = true;
                missing = true;
            }
        }
        std::string text = missing ? std::to_string(g.MissingValue) : value.Text;
        if (value.Type == static_cast<std::uint8_t>(TValueType::Boolean)) text = BooleanText(text);
        const std::string raw = text;

        if (!ss.NoConvert && !missing && !nil) {
            // A value outside the limits after conversion is not stored, and with MissingCheck it
            // becomes the missing-value text; its copies still get the raw text when StoreMissing
            // is set.
            if (!ConvertChecked(d, ss, text, true)) {
                nil = true;
                missing = g.MissingCheck;
                if (missing) text = std::to_string(g.MissingValue);
            }
        }
        if (!nil) {
            Set(station, sensor, text);
            stored = true;
            if (main) AppendFormatList(*main, "%P.%p%P", {station, sensor, text});
        }
        if (!nil || (missing && g.StoreMissing)) CopyValue(d, station, ss, raw, other, main);
    } catch (const std::exception& ex) {
        // A failure is logged and ends this value; the tag still comes off the missing list below.
        rt.Log(FormatList("Value of %p.%p not stored: %p", {station, sensor.empty() ? tag : sensor, ex.what()}));
    } catch (...) {
        rt.Log(FormatList("Value of %p.%p not stored", {station, sensor.empty() ? tag : sensor}));
    }
    // Reached after a store or a logged failure, but not after the MayCreateStationItem refusal,
    // which leaves the tag on the list.
    TakeOffMissingTags(d, receivedTag, index, sensor);
    return stored;
}

} // namespace zk
