// What the RLP decoder and the protocol analyzer cost the port's worker: decoding a reply to
// its lines, and one frame sent (WriteMessage over a port that takes every byte at once) with
// no window open, with both windows open and taking their batches, and with both open while
// nobody takes anything (the backlog full, every item dropping the oldest).
#include "dialogue/analyzer_feed.h"
#include "dialogue/decoder_feed.h"
#include "platform/clock.h"
#include "protocol/rlp_decoder.h"
#include "protocol/rlp_msg.h"
#include "tests/support/null_port.h"
#include "transport/rlp_hlr.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

using namespace zk;

// A Curdata reply with eight tags, each a Real.
Bytes CurdataReply() {
    TRLPBodyWriter w;
    w.BeginBlock(op::Curdata);
    for (int t = 0; t < 8; ++t) {
        w.WriteZText("TAG" + std::to_string(t));
        w.WriteByte(1);
        w.WriteByte(0);
        WriteReal(w, 12.5 + t);
    }
    w.EndBlock();
    return w.Take();
}

void BM_DecodeCurdataReply(benchmark::State& state) {
    const Bytes body = CurdataReply();
    for (auto _ : state) {
        auto lines = TDCDRLP::Lines("ST1", "ZKRTU", "OK", 77, body);
        benchmark::DoNotOptimize(lines.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeCurdataReply);

// Arg 0: no window; 1: both windows open and taking; 2: both open, nobody taking.
void BM_WorkerSendsAFrame(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    FakeClock clock;
    test::NullPortHandler handler(clock);
    TRLPHlr& h = handler.Hlr();
    TDecoderFeed lines("COM1", nullptr);
    TAnalyzerFeed bytes;
    std::atomic<bool> stop{false};
    std::thread window;
    h.SetDecoder(&lines);
    if (mode > 0) {
        lines.Open([] {});
        bytes.Open([] {});
        h.SetAnalyzer(&bytes);
    }
    if (mode == 1)
        window = std::thread([&] {
            while (!stop) {
                benchmark::DoNotOptimize(lines.TakeLines().Items.size());
                benchmark::DoNotOptimize(bytes.TakeItems().Items.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    const Bytes reply = CurdataReply();
    std::uint32_t n = 0;
    for (auto _ : state) handler.Send("ST1", "ZKRTU", reply, ++n);
    stop = true;
    if (window.joinable()) window.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkerSendsAFrame)->Arg(0)->Arg(1)->Arg(2);

} // namespace
