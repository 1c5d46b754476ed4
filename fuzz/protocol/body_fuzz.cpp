// Any bytes as a message body: every reader of the server and of zkrlp walks it, and every
// block is offered to the setup collector and as an image to the uploader. Nothing may read
// outside the input, loop without end, or crash.
#include <cstddef>
#include <cstdint>

#include "protocol/rlp_capture.h"
#include "protocol/rlp_decoder.h"
#include "protocol/rlp_msg.h"
#include "tools/zkrlp/rlp_dump.h"
#include "tools/zkrlp/rlp_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zk;
    const ByteSpan body(data, size);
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
