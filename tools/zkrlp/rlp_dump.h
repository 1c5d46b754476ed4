#pragma once
// Text dumps of RLP traffic for field engineers: raw line bytes are cut into frames (and
// ALERT reports) by the same receive state machine the server runs, and every body block is
// shown with its operation code name and typed values.
#include <string>
#include <string_view>
#include <vector>

#include "protocol/rlp_msg.h"

namespace zk::tools {

struct TDumpOptions {
    int SiteType = 0; // M520-class stations put zero fillers into history records
};

// One line per block, indented by two spaces, with its data underneath.
std::vector<std::string> DescribeBody(ByteSpan body, const TDumpOptions& opt = {});

struct TStreamDump {
    std::string Text;
    int Frames = 0;    // frames and ALERT reports found
    int BadFrames = 0; // frames that ended in a state other than "OK"
};
// Walks the bytes as a receiving server would. Bytes left in the middle of a frame, or a
// stream without any frame, end in "TIMEOUT" (the state a read that runs dry reports).
TStreamDump DescribeStream(ByteSpan bytes, const TDumpOptions& opt = {});

// The bytes of one input line: after the last "|" when there is one (zkstation log
// lines), else the whole line. Nothing when that is not hex.
std::optional<Bytes> HexOfLine(std::string_view line);

} // namespace zk::tools
