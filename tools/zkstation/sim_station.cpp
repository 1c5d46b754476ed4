/*
 * Implements TSimStation, which holds the server-independent state of one station. It turns server
 * program time into the station's own clock, takes sensor values either from values the server
 * stored or from each sensor's generator, and builds the bodies for current data, history, tag
 * values, status, RDI and mail. Stored values live in a map keyed by uppercased tag name and wire
 * index. Current-data and tag-value answers consult that map first, while history always uses the
 * generators. The clock is a single delta that SetClock adjusts. The setup image served is the
 * last completed download, else a configured file, else a generated one.
 */
#include "tools/zkstation/sim_station.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>

namespace zk::sim {
namespace {

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Floor division that rounds toward negative infinity, unlike C++ truncation. FloorTo(1000, 900)
// gives 900, and FloorTo(-5, 900) gives -900 because -5/900 is 0 with a negative remainder, so q
// becomes -1. step must not be zero.
std::int64_t FloorTo(std::int64_t t, std::int64_t step) {
    const std::int64_t q = t / step - ((t % step != 0) && (t < 0));
    return q * step;
}

} // namespace

// Breaks the instant down in the host's local time zone before encoding it.
std::int64_t ProgramTimeOf(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return EncodeProgramTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TSimStation::TSimStation(TStationConfig cfg) : cfg_(std::move(cfg)) {}

// Program time plus the configured offset, converted to seconds, plus the correction left by the
// last SetClock.
std::int64_t TSimStation::StationTime(std::int64_t programNow) const {
    return programNow + OffsetSeconds(cfg_.TimeOffsetHours) + clockDelta_;
}

// Picks the delta that makes StationTime(programNow) equal stationTime exactly. With offset 0,
// programNow 1000 and stationTime 1060, the delta becomes 60, so StationTime(2000) later reads
// 2060.
void TSimStation::SetClock(std::int64_t programNow, std::int64_t stationTime) {
    clockDelta_ = stationTime - (programNow + OffsetSeconds(cfg_.TimeOffsetHours));
}

// Sensor names are uppercased when parsed, so uppercasing the query makes the lookup
// case-insensitive.
const TSensorConfig* TSimStation::Sensor(const std::string& name) const {
    const std::string n = Upper(name);
    for (const auto& s : cfg_.Sensors) {
        if (s.Name == n) return &s;
    }
    return nullptr;
}

void TSimStation::WriteSensorValue(TRLPBodyWriter& w, const TSensorConfig& s, std::int64_t stationTime) const {
    // A value the server stored at index 0 overrides the generator.
    if (const auto it = stored_.find({s.Name, 0}); it != stored_.end()) {
        WriteTypedValue(w, it->second);
        return;
    }
    WriteGenerated(w, s, stationTime);
}

// Whole-number types round and clamp the generated value to their range. 70000 as cardinal is
// written as 65535, and -3.6 as integer as -4. A boolean is true from 0.5 up. real and any other
// type write the raw double.
void TSimStation::WriteGenerated(TRLPBodyWriter& w, const TSensorConfig& s, std::int64_t stationTime) const {
    const double v = s.Generator->ValueAt(stationTime);
    const auto whole = [&](double lo, double hi) { return std::clamp(std::round(v), lo, hi); };
    if (s.Type == "cardinal") WriteCardinal(w, static_cast<std::uint16_t>(whole(0, 65535)));
    else if (s.Type == "integer") WriteInteger(w, static_cast<std::int16_t>(whole(-32768, 32767)));
    else if (s.Type == "long") WriteLong(w, static_cast<std::int32_t>(whole(-2147483648.0, 2147483647.0)));
    else if (s.Type == "boolean") WriteBoolean(w, v >= 0.5);
    else WriteReal(w, v);
}

// Only index 0 falls back to the generator. An unknown tag, or any other index without a stored
// value, yields nothing. The generated value is written out and read back so it comes as a
// TRLPValue of the sensor's type.
std::optional<TRLPValue> TSimStation::TagValue(const std::string& tag, int wireIndex, std::int64_t stationTime) const {
    if (const auto it = stored_.find({Upper(tag), wireIndex}); it != stored_.end()) return it->second;
    const TSensorConfig* s = Sensor(tag);
    if (!s || wireIndex != 0) return std::nullopt;
    TRLPBodyWriter w;
    WriteSensorValue(w, *s, stationTime);
    TRLPDataReader r(w.Bytes());
    return ReadTypedValue(r);
}

void TSimStation::StoreValues(const std::vector<TTagValue>& values) {
    for (const auto& v : values) stored_[{Upper(v.Tag), v.WireIndex}] = v.Value;
}

// For each sensor it writes the name, a count byte of 1 plus its stored extra indexes, then index
// 0 with its value, then each extra index with its stored value. Extras are capped at 254 so the
// count fits a byte, and the map's ordering yields them by ascending index.
Bytes TSimStation::CurrentBody(std::int64_t programNow, std::uint8_t opcode) const {
    const std::int64_t st = StationTime(programNow);
    TRLPBodyWriter w;
    w.BeginBlock(opcode);
    for (const auto& s : cfg_.Sensors) {
        std::vector<std::pair<int, TRLPValue>> extra;
        for (const auto& [key, value] : stored_) {
            if (key.first == s.Name && key.second > 0) extra.emplace_back(key.second, value);
        }
        w.WriteZText(s.Name);
        w.WriteByte(static_cast<std::uint8_t>(1 + std::min<std::size_t>(extra.size(), 254)));
        w.WriteByte(0);
        WriteSensorValue(w, s, st);
        for (std::size_t i = 0; i < extra.size() && i < 254; ++i) {
            w.WriteByte(static_cast<std::uint8_t>(extra[i].first));
            WriteTypedValue(w, extra[i].second);
        }
    }
    w.EndBlock();
    return w.Take();
}

std::vector<Bytes> TSimStation::TimeTagBodies(std::int64_t programNow,
                                              std::optional<std::pair<std::int64_t, std::int64_t>> window) const {
    // Records fall on multiples of LogInterval on the station clock, and without a window only the
    // newest one is produced. Take step 900, newest 3600 and window 1000..3000. first rounds up to
    // 1800 and last rounds down to 2700, giving records 1800 and 2700, provided HistoryDays
    // reaches back that far.
    const std::int64_t step = cfg_.LogInterval;
    const std::int64_t nowSt = StationTime(programNow);
    const std::int64_t newest = FloorTo(nowSt, step);
    std::int64_t first = newest, last = newest;
    if (window) {
        const std::int64_t oldest = newest - static_cast<std::int64_t>(cfg_.HistoryDays) * 86400;
        first = std::max(FloorTo(window->first, step) + (window->first % step != 0 ? step : 0), oldest);
        last = std::min(FloorTo(window->second, step), newest);
    }
    std::vector<Bytes> bodies;
    // For site types where NamesEntriesById holds, each record carries a ':' after its time and
    // the sensor's name before each value.
    const bool named = NamesEntriesById(cfg_.SiteType);
    // At most MaxRecords records, oldest first, so a long window is cut short at its newer end. A
    // window entirely after newest or before the history limit yields only the TimeTagEnd body.
    for (std::int64_t t = first; t <= last && bodies.size() < static_cast<std::size_t>(cfg_.MaxRecords); t += step) {
        TRLPBodyWriter w;
        w.BeginBlock(op::TimeTag);
        WriteStationTime(w, static_cast<std::int32_t>(t), 0.0);
        if (named) WriteChar(w, ':');
        for (const auto& s : cfg_.Sensors) {
            if (named) WriteString(w, s.Name);
            // History is what was logged then, not what an operator stored since.
            WriteGenerated(w, s, t);
        }
        w.EndBlock();
        bodies.push_back(w.Take());
    }
    bodies.push_back(BuildBlock(op::TimeTagEnd));
    return bodies;
}

// One Value block per requested tag, each holding a count of indexes followed by every index and
// its value, or a nil where TagValue has none.
Bytes TSimStation::ValueBody(const std::vector<TTagRequest>& requests, std::int64_t programNow) const {
    const std::int64_t st = StationTime(programNow);
    TRLPBodyWriter w;
    for (const auto& req : requests) {
        w.BeginBlock(op::Value);
        w.WriteZText(req.Name);
        w.WriteByte(static_cast<std::uint8_t>(req.WireIndexes.size()));
        for (std::uint8_t idx : req.WireIndexes) {
            w.WriteByte(idx);
            const auto v = TagValue(req.Name, idx, st);
            if (v) WriteTypedValue(w, *v);
            else WriteNil(w);
        }
        w.EndBlock();
    }
    return w.Take();
}

Bytes TSimStation::StatusBody() const {
    TRLPBodyWriter w;
    w.BeginBlock(op::SystemStatus);
    w.WriteI32(cfg_.StatusWord);
    w.EndBlock();
    return w.Take();
}

Bytes TSimStation::RDIBody() const {
    TRLPBodyWriter w;
    w.BeginBlock(op::RDI);
    w.WriteI32(rdi_.BaseTime);
    w.WriteI32(rdi_.Interval);
    w.WriteI32(rdi_.Dwell);
    w.EndBlock();
    return w.Take();
}

Bytes TSimStation::MailBody() const {
    TRLPBodyWriter w;
    w.BeginBlock(op::Mail);
    w.WriteZText(cfg_.MailText);
    w.EndBlock();
    return w.Take();
}

// Uses the named alert sensor, else the first sensor, else reports 0. The value is rounded and
// clamped to 0..2047.
std::uint16_t TSimStation::AlertValue(std::int64_t programNow) const {
    const TSensorConfig* s = Sensor(cfg_.AlertSensor);
    if (!s && !cfg_.Sensors.empty()) s = &cfg_.Sensors.front();
    if (!s) return 0;
    const double v = s->Generator->ValueAt(StationTime(programNow));
    return static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, 2047.0));
}

Bytes TSimStation::SetupImage() const {
    // A downloaded image wins. Otherwise the setup file is read anew on every call, and an
    // unreadable or empty file falls through to the generated image.
    if (!downloaded_.empty()) return downloaded_;
    if (!cfg_.SetupFile.empty()) {
        std::ifstream f(cfg_.SetupFile, std::ios::binary);
        Bytes image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (!image.empty()) return image;
    }
    const std::string text = "REM simulated setup of station " + cfg_.Name + "\r\n";
    // Generated image layout: the byte 'F', a 10-byte NUL-terminated name, 8 zero bytes, the text
    // length as two bytes low byte first, then the text.
    Bytes image{'F'};
    const char name[10] = {'S', 'E', 'T', 'M', '4', '2', '0', 'V', '2', 0};
    image.insert(image.end(), name, name + 10);
    image.insert(image.end(), 8, 0);
    image.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
    image.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    image.insert(image.end(), text.begin(), text.end());
    return image;
}

// Takes the collector's image and clears the collector for the next download. The image stays in
// memory even when writing the optional save file fails.
bool TSimStation::KeepDownload(std::string& error) {
    downloaded_ = download_.Image();
    download_.Clear();
    if (cfg_.SetupSaveFile.empty()) return true;
    std::ofstream f(cfg_.SetupSaveFile, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(downloaded_.data()), static_cast<std::streamsize>(downloaded_.size()));
    if (!f) {
        error = "cannot write " + cfg_.SetupSaveFile;
        return false;
    }
    return true;
}

} // namespace zk::sim
