#pragma once
// One simulated station: its clock, sensor values, stored tag values, mailbox, setup image
// and RDI parameters, and the message bodies it answers with. No I/O here; the engine
// decides when what goes on the wire.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/rlp_msg.h"
#include "tools/zkstation/sim_config.h"

namespace zk::sim {

// Local program time (seconds since 1984-12-31 00:00 local) of a wall-clock instant.
std::int64_t ProgramTimeOf(std::chrono::system_clock::time_point t);

class TSimStation {
public:
    explicit TSimStation(TStationConfig cfg);

    const TStationConfig& Config() const { return cfg_; }
    const std::string& Address() const { return cfg_.Address; }
    int SiteType() const { return cfg_.SiteType; }

    // The station's own clock for a server-side program time.
    std::int64_t StationTime(std::int64_t programNow) const;
    // A Set Clock from the server: from now on the station's clock reads stationTime.
    void SetClock(std::int64_t programNow, std::int64_t stationTime);

    // Value of a tag at a wire index: a stored value first, else the generator (index 0).
    std::optional<TRLPValue> TagValue(const std::string& tag, int wireIndex, std::int64_t stationTime) const;
    // Send Tag / Select Control: stores every value of the sections.
    void StoreValues(const std::vector<TTagValue>& values);

    // Current values as Curdata (or Alarm) sections.
    Bytes CurrentBody(std::int64_t programNow, std::uint8_t opcode = op::Curdata) const;
    // One body per history record in the window (station clock; nothing = the newest record),
    // oldest first, then a TimeTagEnd body.
    std::vector<Bytes> TimeTagBodies(std::int64_t programNow, std::optional<std::pair<std::int64_t, std::int64_t>> window) const;
    // One requested tag of a Get Tag: its name and wire indexes.
    struct TTagRequest {
        std::string Name;
        Bytes WireIndexes;
    };
    // Answer to a Get Tag: one Value block per requested tag.
    Bytes ValueBody(const std::vector<TTagRequest>& requests, std::int64_t programNow) const;
    Bytes StatusBody() const;
    Bytes RDIBody() const;
    void SetRDI(const TRDIParms& p) { rdi_ = p; }
    Bytes MailBody() const;
    std::uint16_t AlertValue(std::int64_t programNow) const;

    void ReceiveMail(std::string text) { mailbox_.push_back(std::move(text)); }
    const std::vector<std::string>& Mailbox() const { return mailbox_; }

    // The setup image served for Get Setup: the last one downloaded, else the configured
    // file, else a small made-up one.
    Bytes SetupImage() const;
    TSetupCollector& Download() { return download_; }
    // Keeps a completed download; false (with a reason) when the save file cannot be written.
    bool KeepDownload(std::string& error);

private:
    void WriteSensorValue(TRLPBodyWriter& w, const TSensorConfig& s, std::int64_t stationTime) const;
    void WriteGenerated(TRLPBodyWriter& w, const TSensorConfig& s, std::int64_t stationTime) const;
    const TSensorConfig* Sensor(const std::string& name) const;

    TStationConfig cfg_;
    std::int64_t clockDelta_ = 0;
    std::map<std::pair<std::string, int>, TRLPValue> stored_;
    std::vector<std::string> mailbox_;
    TRDIParms rdi_{0, 3600, 60};
    Bytes downloaded_;
    TSetupCollector download_;
};

} // namespace zk::sim
