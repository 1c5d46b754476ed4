#pragma once
// The part of a dialogue that received-message processing sees: what it keeps for the
// dialogue from one message to the next, the few facts of the exchange it decides by, and
// the answers it may give (acknowledge, reject, next state, store a setup download). The
// dialogue owns all of it; processing never reaches the dialogue's other fields.
#include "core/program_time.h"
#include "core/setup_records.h"
#include "dialogue/dialogue_state.h"
#include "protocol/rlp_msg.h"

#include <cstdint>
#include <limits>
#include <string>

namespace zk {

class TDialogueRuntime;
class TRtuMsg;

struct TReceivedData {
    TStationSetup StationSetup;   // the dialogue's station; its last poll follows the history
    TSensorSetup SensorSetup;     // working copy while values are stored
    std::string MissingTags;      // Get Tag: requested references not received yet
    TSetupCollector Download;     // a setup image arriving in sections
    std::uint32_t LastMsgNo = 0;  // a message with this number again is a repetition
    ProgramTime WindowStart = 0;  // history outside the window is skipped
    ProgramTime WindowEnd = std::numeric_limits<ProgramTime>::max();
    ProgramTime ExpectedEnd = 0;  // end of a limited poll window, 0 when not limited
};

class IReceivedDialogue {
public:
    virtual TReceivedData& Data() = 0;
    // The port the dialogue runs on: clock, services, trace and log, last activity.
    virtual TDialogueRuntime& Runtime() = 0;
    // Started by the message itself (no request, or a new dialogue).
    virtual bool Unsolicited() const = 0;
    // The type of the request carried out (mtNone without one).
    virtual std::uint8_t RequestType() const = 0;
    // Whether an acknowledgement is ready that a repeated message should get again.
    virtual bool HasAck() const = 0;
    virtual void GoTo(TDialogueState next) = 0;
    // The Ack or Nak of `code` for the sender of `to`, sent by the dialogue's next step.
    virtual void Acknowledge(const TRLPMsg& to, std::uint8_t code) = 0;
    virtual void Reject(const TRLPMsg& to, std::uint8_t code) = 0;
    // Writes a completed setup download where the request asked for it; on failure the
    // dialogue acknowledges and then fails (AckThenFail).
    virtual bool StoreSetupImage(const Bytes& image, const std::string& station) = 0;

protected:
    ~IReceivedDialogue() = default;
};

// Writes a received setup image where `request` asked for it: the station setup's setup
// file (no request, or Data "*"), the named file in the setup folder, or the station's
// "$SETUP" item (Data empty). On failure logs "Could not write setup to a file: " with the
// target and returns false.
bool WriteReceivedSetup(TDialogueRuntime& runtime, const TRtuMsg* request, const TStationSetup& setup,
                        const Bytes& image, const std::string& station);

} // namespace zk
