// Message body throughput: building and reading the bodies a poll cycle moves, and the
// station simulator answering whole frames.
#include <benchmark/benchmark.h>

#include "platform/clock.h"
#include "protocol/rlp_frame.h"
#include "protocol/rlp_msg.h"
#include "tools/zkstation/station_engine.h"

namespace {

using namespace zk;

// A Curdata reply of 20 sensors with two values each.
Bytes CurdataBody() {
    TRLPBodyWriter w;
    w.BeginBlock(op::Curdata);
    for (int s = 0; s < 20; ++s) {
        w.WriteZText("SENSOR" + std::to_string(s));
        w.WriteByte(2);
        w.WriteByte(0);
        WriteReal(w, 12.5 + s);
        w.WriteByte(1);
        WriteCardinal(w, static_cast<std::uint16_t>(s));
    }
    w.EndBlock();
    return w.Take();
}

// The byte count comes from each built body's real size, so SetBytesProcessed reports body bytes
// per second; DoNotOptimize on the data keeps the build from being dropped as unused.
void BM_EncodeCurdata(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        Bytes b = CurdataBody();
        bytes += b.size();
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeCurdata);

// The body is built once, outside the timed loop, so only the decoding is measured: every block
// from ReadBlocks, each read as tag sections from offset 0.
void BM_DecodeCurdata(benchmark::State& state) {
    const Bytes body = CurdataBody();
    for (auto _ : state) {
        for (const auto& b : ReadBlocks(body)) {
            auto s = ReadTagSections(b.Data, 0);
            benchmark::DoNotOptimize(s.Values.data());
        }
    }
    // The body never changes, so iterations times its size is the exact byte total.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeCurdata);

void BM_EncodeSendTag(benchmark::State& state) {
    // Twenty "FLOW:n,v" pairs joined by commas, with n cycling 1 to 5: i = 3 gives
    // "FLOW:4,4.500000,", since std::to_string prints a double with six decimals. pop_back then
    // drops the last trailing comma.
    std::string data;
    for (int i = 0; i < 20; ++i) data += "FLOW:" + std::to_string(i % 5 + 1) + "," + std::to_string(i * 1.5) + ",";
    data.pop_back();
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The result is dereferenced with no check, so the loop assumes BuildValueMessage gives a
        // message for this input.
        auto b = BuildValueMessage(data, site::M420);
        bytes += b->size();
        benchmark::DoNotOptimize(b->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeSendTag);

void BM_DecodeTimeTag(benchmark::State& state) {
    // The TimeTag body is built once outside the loop: a station time, a ':' and twenty name and
    // real pairs, read back through FirstBlock and ReadTimeTag on each pass.
    TRLPBodyWriter w;
    w.BeginBlock(op::TimeTag);
    WriteStationTime(w, 1'000'000'000, 0);
    WriteChar(w, ':');
    for (int s = 0; s < 20; ++s) {
        WriteString(w, "SENSOR" + std::to_string(s));
        WriteReal(w, s * 0.25);
    }
    w.EndBlock();
    const Bytes body = w.Take();
    for (auto _ : state) {
        auto rec = ReadTimeTag(FirstBlock(body)->Data, 1.0, site::M520);
        benchmark::DoNotOptimize(rec->Entries.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeTimeTag);

void BM_SetupUpload64k(benchmark::State& state) {
    // The image is one 'F' byte, then four sections, each a 20-byte header and 16384 bytes filled
    // with the section's index, so it is 1 + 4 × (20 + 16384) = 65617 bytes.
    Bytes image{'F'};
    for (int s = 0; s < 4; ++s) {
        Bytes header(20, 0);
        header[18] = 0x00;
        header[19] = 0x40; // 16384 bytes follow
        image.insert(image.end(), header.begin(), header.end());
        image.insert(image.end(), 16384, static_cast<std::uint8_t>(s));
    }
    for (auto _ : state) {
        // A new uploader on each pass, so every pass walks the whole image from the start until
        // Done.
        TSetupUploader up(image, 1024, 5, 5);
        std::size_t n = 0;
        while (!up.Done()) n += up.NextMessage().size();
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_SetupUpload64k);

// A station answering current polls: frame in, state machine, reply body, frame out.
void BM_StationAnswersPoll(benchmark::State& state) {
    std::string error;
    // Three sensors on one station, each with its own generator; *cfg is used unchecked, so the
    // text must keep parsing.
    auto cfg = sim::ParseConfig("[station ST1]\n[sensor ST1.STAGE]\ngenerator = sine\n[sensor ST1.RAIN]\n"
                                "generator = ramp\n[sensor ST1.BATT]\ngenerator = walk\n",
                                error);
    FakeClock clock;
    std::size_t out = 0;
    // The engine's output callback only adds up reply sizes; the FakeClock keeps time from moving
    // between polls.
    sim::TStationEngine engine(std::move(*cfg), clock, [&](ByteSpan b) { out += b.size(); }, {});
    // The poll frame is built once, so every pass feeds the engine the same bytes.
    const Bytes poll = rlp::BuildFrame("ST1", "ZKRTU", 1, BuildPollCurrent());
    for (auto _ : state) engine.OnBytes(poll);
    state.SetItemsProcessed(state.iterations());
    // Bytes processed counts both directions: the replies sent out plus every poll frame fed in.
    state.SetBytesProcessed(static_cast<std::int64_t>(out + state.iterations() * poll.size()));
}
BENCHMARK(BM_StationAnswersPoll);

} // namespace
