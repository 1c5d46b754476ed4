#pragma once
// Frames the port drops (bad CRC, bad header, receive error) used to move only the "RX Bad"
// counter; the operator could not tell which station sent rubbish or why. This sink sees
// every frame the handler read or wrote and puts a line on the port's error page for each
// dropped one. It sits where the handler hands decoded frames on and passes every frame on
// to the port's decoder.
#include <cstdint>
#include <span>
#include <string>

#include "transport/rlp_hlr.h"

namespace zk {

class TRLPInfo;

class TDroppedFrameLog final : public IRlpDecoderSink {
public:
    // `info` is the port's status object; it outlives the sink's use by the handler. Every
    // frame is passed on to `next` (the port's decoder), when given.
    explicit TDroppedFrameLog(TRLPInfo& info, IRlpDecoderSink* next = nullptr) : info_(info), next_(next) {}

    // Worker thread. Only the receive states that drop a frame log anything.
    void ShowDecoded(const std::string& from, const std::string& to, const std::string& status,
                     std::uint32_t msgNo, std::span<const std::uint8_t> body) override;

    // The error line for a frame that ended in `status`; empty when the frame was not dropped.
    static std::string Line(const std::string& from, const std::string& status);

private:
    TRLPInfo& info_;
    IRlpDecoderSink* next_;
};

} // namespace zk
