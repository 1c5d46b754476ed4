// Line noise into the receive state machine: it must end every frame in a final state with
// bounded fields, and every frame it accepts must survive being framed again.
#include "protocol/rlp_frame.h"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace zk::rlp;

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void CheckReframes(const RlpFrame& f) {
    // The writer always sends 0 as the top number byte and cannot frame "/" or DLE in addresses.
    if (!ValidAddress(f.Dest) || !ValidAddress(f.Src) || (f.MsgNo >> 24) != 0) return;
    const auto wire = BuildFrame(f.Dest, f.Src, f.MsgNo, f.Body);
    FrameReceiver again;
    Check(again.FeedUntilDone(wire) == wire.size());
    Check(again.State() == kRxOk);
    Check(again.Frame().Dest == f.Dest && again.Frame().Src == f.Src);
    Check(again.Frame().MsgNo == f.MsgNo && again.Frame().Body == f.Body);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);

    FrameReceiver rx;
    ProbeCounters probes;
    std::size_t pos = 0;
    while (pos < in.size()) {
        rx.Reset();
        while (pos < in.size() && !rx.Finished()) {
            if (rx.Feed(in[pos++]) == FrameReceiver::Event::Probe) probes.CountProbe(rx.ProbeNumber());
            Check(rx.State() <= kRxBadCrc);
            Check(rx.Frame().Dest.size() <= FrameReceiver::kMaxAddress);
            Check(rx.Frame().Src.size() <= FrameReceiver::kMaxAddress);
            Check(rx.Frame().Body.size() <= FrameReceiver::kMaxBody);
        }
        if (!rx.Finished()) rx.Timeout();
        Check(rx.Finished());
        if (rx.State() == kRxOk) CheckReframes(rx.Frame());
    }

    // Any bytes as a body travel unchanged.
    const auto wire = BuildFrame("ST1", "TARNOVA", static_cast<std::uint32_t>(size) & 0xFFFFFF, in);
    FrameReceiver body;
    Check(body.FeedUntilDone(wire) == wire.size() && body.State() == kRxOk);
    Check(body.Frame().Body.size() == in.size() &&
          std::equal(in.begin(), in.end(), body.Frame().Body.begin()));

    // ALERT reports: decoding and encoding are inverse on valid bytes.
    if (in.size() >= 4) {
        if (auto r = DecodeAlert(in.first(4))) {
            const auto again = EncodeAlert(*r);
            Check(std::equal(again.begin(), again.end(), in.begin()));
        }
    }
    return 0;
}
