// Any bytes as a message body: the body parser walks it with and without history fillers,
// every reader of the server and of zkrlp walks it, and every block is offered to the setup
// collector and as an image to the uploader. Nothing may read outside the input, loop without
// end, or crash; every fault the parser reports lies inside the body.
#include <cstddef>
#include <cstdint>

#include "protocol/rlp_capture.h"
#include "protocol/rlp_decoder.h"
#include "protocol/rlp_layout.h"
#include "protocol/rlp_msg.h"
#include "tools/zkrlp/rlp_dump.h"
#include "tools/zkrlp/rlp_lines.h"

namespace {

// Counts the parts handed over; each one consumes at least one byte of its block, so a body
// can never yield more parts than bytes.
struct TPartCounter final : zk::IRLPBodyHandler {
    explicit TPartCounter(std::size_t size) : limit(size) {}
    bool OnBlockEnd(const zk::TRLPBlock& b, const std::optional<zk::TBodyFault>& f) override {
        if (f && f->Offset > b.Offset + 3 + b.Data.size()) __builtin_trap();
        return true;
    }
    void Part() {
        if (++parts > limit) __builtin_trap();
    }
    void OnAckedCode(std::uint8_t) override { Part(); }
    void OnTagValue(std::string_view, std::uint8_t, const zk::TRLPValue&) override { Part(); }
    void OnTagRequest(std::string_view, zk::ByteSpan) override { Part(); }
    void OnEntryValue(const zk::TRLPValue&) override { Part(); }
    void OnEntryId(const zk::TRLPValue&) override { Part(); }
    void OnText(std::string_view) override { Part(); }
    void OnOpaque(zk::ByteSpan) override { Part(); }
    std::size_t limit;
    std::size_t parts = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zk;
    const ByteSpan body(data, size);
    for (const bool fillers : {false, true}) {
        TPartCounter counter(size);
        const TBodyParse p = ParseBody(body, counter, TBodyParseOptions{fillers});
        if (p.Consumed > size || (p.Fault && p.Fault->Offset > size)) __builtin_trap();
    }
    TSetupCollector collector;
    for (const auto& b : ReadBlocks(body)) {
        for (int site : {0, site::M420, site::M520}) {
            (void)ReadTagSections(b.Data, site, false);
            (void)ReadTagSections(b.Data, site, true);
            (void)ReadTimeTag(b.Data, 1.5, site);
        }
        (void)ReadSetClock(b.Data, -3.0);
        (void)ReadSystemStatus(b.Data);
        (void)ReadAlert(b.Data);
        (void)ReadRDI(b.Data);
        (void)ReadText(b.Data);
        (void)ReadSectionHeader(b.Data);
        (void)collector.Feed(b);
        TRLPDataReader r(b.Data);
        while (!r.AtEnd()) {
            const TRLPValue v = ReadTypedValue(r);
            if (!v.Ok) break;
        }
    }
    (void)tools::DescribeBody(body, tools::TDumpOptions{site::M520});
    (void)tools::DescribeStream(body);
    for (const char* status : {"OK", "NO CTS", "BAD CRC"})
        for (const auto& line : TDCDRLP::Lines("S1", "M1", status, 1, body))
            if (line.rfind("M1,S1,1,", 0) != 0) __builtin_trap();   // every line keeps its prefix
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tools::DecodeCapture(text);

    TSetupUploader up(Bytes(body.begin(), body.end()), 256, 5, 3);
    for (int i = 0; i < 100000 && !up.Done(); ++i) {
        const Bytes m = up.NextMessage();
        if (m.size() + 5 + 3 + 9 > 256) __builtin_trap(); // a message must fit the packet size
    }
    if (!up.Done()) __builtin_trap();
    return 0;
}
