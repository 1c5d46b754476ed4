#pragma once
// zkrlp decode: line bytes (hex, zkstation logs or a protocol analyzer capture) cut into
// frames as the server reads them, each shown as the decoder window shows it.
#include <string>
#include <vector>

#include "protocol/rlp_capture.h"

namespace zk::tools {

struct TDecodedLines {
    std::vector<std::string> Lines;
    int Frames = 0;     // frames and ALERT reports found
    int BadFrames = 0;  // frames that ended in a state other than "OK"
};

// Received and sent bytes are separate streams, each with a receiver of its own; lines come
// in the order their frames end in the capture. Bytes left inside a frame, or a capture
// without any frame, end in "TIMEOUT".
TDecodedLines DecodeSegments(const std::vector<rlp::CaptureSegment>& segments);

// A capture in the form it was written in: with `form` given, that one; otherwise the form
// that yields more good frames (decimal when both are equal).
TDecodedLines DecodeCapture(std::string_view text, const rlp::ByteForm* form = nullptr);

} // namespace zk::tools
