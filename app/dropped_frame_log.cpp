#include "app/dropped_frame_log.h"

#include "protocol/rlp_frame.h"
#include "transport/com_hlr.h"

namespace zk {

std::string TDroppedFrameLog::Line(const std::string& from, const std::string& status) {
    const bool badCrc = status == rlp::RxStateName(rlp::kRxBadCrc);
    if (!badCrc && status != rlp::RxStateName(rlp::kRxBadHeader) && status != rlp::RxStateName(rlp::kRxError))
        return {};
    // Only a frame that failed its CRC came through the header whole; the address read from a
    // broken header may be any part of one, so it names nobody.
    const std::string who = badCrc && !from.empty() ? " from " + from : std::string();
    return "Frame" + who + " dropped: " + status;
}

void TDroppedFrameLog::ShowDecoded(const std::string& from, const std::string& to, const std::string& status,
                                   std::uint32_t msgNo, std::span<const std::uint8_t> body) {
    if (const std::string line = Line(from, status); !line.empty()) info_.Log(line);
    if (next_) next_->ShowDecoded(from, to, status, msgNo, body);
}

} // namespace zk
