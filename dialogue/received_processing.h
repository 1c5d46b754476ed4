#pragma once
// Received message processing: what stations send becomes DATA items (current values,
// alarms, time-tagged history, status words, mail, ALERT reports, setups, RDI parameters),
// and the dialogue learns which code to acknowledge or reject and where it goes next.
//
// It runs on the port's worker thread inside a dialogue's message handling; every item is
// written through IDataItemWriter, so the port runtime decides how clients are told.
#include "core/calculator.h"
#include "core/program_time.h"
#include "core/value_record.h"
#include "dialogue/dialogue_runtime.h"
#include "dialogue/received_dialogue.h"
#include "protocol/rlp_msg.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zk {


// Writes the DATA item "name.field" ("name" when the field is empty) and notifies its clients.
class IDataItemWriter {
public:
    virtual ~IDataItemWriter() = default;
    virtual bool SetDataItem(const std::string& name, const std::string& field, const std::string& value) = 0;
    // The same for a measured value: its time (the station's time tag for logged data) and
    // quality. A measurement older than the item's current one reaches the archive and the
    // subscribers as history and leaves the item as it is.
    virtual bool SetDataItemAt(const std::string& name, const std::string& field, const std::string& value,
                               const TValueStamp& /*stamp*/) {
        return SetDataItem(name, field, value);
    }
    // Whether a value of `station` under the name `field` may be stored: false once the
    // station created as many items from its messages as it may (dialogue/station_item_cap.h).
    virtual bool MayCreateStationItem(const std::string& /*station*/, const std::string& /*field*/) { return true; }
};

// Sets the computer's clock when a station asks for it. Returns an empty text on success,
// otherwise why the clock was left alone.
class IStationClockSetter {
public:
    virtual ~IStationClockSetter() = default;
    virtual std::string SetUtc(std::int64_t secondsSinceEpoch) = 0;
};

// clock_settime(CLOCK_REALTIME), only when the server's setting allows it; a process without
// the CAP_SYS_TIME capability gets a clear reason back instead of a silent failure.
class TSystemClockSetter final : public IStationClockSetter {
public:
    explicit TSystemClockSetter(bool allowed) : allowed_(allowed) {}
    std::string SetUtc(std::int64_t secondsSinceEpoch) override;

private:
    bool allowed_;
};

class TReceivedProcessing final : public IReceivedProcessing {
public:
    // clock may be null: set-clock requests are then reported as not carried out.
    TReceivedProcessing(IDataItemWriter& items, TCalculator& calculator, IStationClockSetter* clock);

    std::uint16_t ParseMessage(IReceivedDialogue& dialogue, const TRLPMsg& message) override;

    // One value of one tag. `other` collects values copied to other stations, `main` the
    // values of the message's own station (each may be null). Never throws: a value whose
    // conversion fails is dropped with a status line. True when the value was stored.
    bool StoreValue(IReceivedDialogue& dialogue, std::string station, std::string tag, std::string* other, std::string* main,
                    const TRLPValue& value, int index, std::uint8_t opcode);
    void HandleAlert(IReceivedDialogue& dialogue, const TRLPMsg& message, std::uint16_t id, std::uint16_t value);

private:
    struct Walk;   // the state of one message walk: the body parser's handler
    void CurrentValues(IReceivedDialogue& d, const TRLPMsg& m, std::uint8_t opcode, Walk& w);
    void ValueReply(IReceivedDialogue& d, const TRLPMsg& m, Walk& w);
    void TimeTag(IReceivedDialogue& d, const TRLPMsg& m, const std::optional<TTimeTagRecord>& rec, Walk& w);
    void TimeTagEnd(IReceivedDialogue& d, Walk& w);
    void SetupBlock(IReceivedDialogue& d, const TRLPMsg& m, const TRLPBlock& b, Walk& w);
    // Nothing: the block held no whole time.
    void SetClock(IReceivedDialogue& d, const TRLPMsg& m, const std::optional<TStationClock>& clock);
    void Rdi(IReceivedDialogue& d, const TRLPMsg& m, const TRDIParms& p);
    void ApplyLastPolls(IReceivedDialogue& d, Walk& w);

    // Writes the realtime lists of a message: "$REALTIME" (station and plain) and, when
    // given, the plain `kind` item ("$CURRENT", "$ALARM").
    void WriteLists(const std::string& station, const std::string& kind, const std::string& main,
                    const std::string& other);
    // Converts and range checks `text` with `sensor`'s setup; false when a limit rejects it.
    bool ConvertChecked(IReceivedDialogue& d, const TSensorSetup& sensor, std::string& text, bool convert);
    void CopyValue(IReceivedDialogue& d, const std::string& station, const TSensorSetup& source, const std::string& raw,
                   std::string* other, std::string* main, const TValueStamp& stamp = {});
    void TakeOffMissingTags(IReceivedDialogue& d, const std::string& tag, int index, const std::string& sensor);
    bool Set(const std::string& name, const std::string& field, const std::string& value) {
        return items_.SetDataItem(name, field, value);
    }
    bool SetMeasured(const std::string& name, const std::string& field, const std::string& value,
                     const TValueStamp& stamp) {
        return items_.SetDataItemAt(name, field, value, stamp);
    }

    IDataItemWriter& items_;
    TCalculator& calculator_;
    IStationClockSetter* clock_;
};

// "%j" of a program time.
std::string TimeText(ProgramTime t);

} // namespace zk
