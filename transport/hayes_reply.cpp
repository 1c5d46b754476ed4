/*
 * Turns the bytes a Hayes modem sends into verdicts: Feed gathers one result line from after a LF
 * up to the next CR, and JudgeHayesLine maps that line to a HayesResult and, for CONNECT, a rate.
 */
#include "transport/hayes_reply.h"

namespace zk {

std::string_view HayesResultName(HayesResult r) {
    switch (r) {
    case HayesResult::Ok: return "Ok";
    case HayesResult::Busy: return "Busy";
    case HayesResult::NoDialtone: return "NoDialtone";
    case HayesResult::NoCarrier: return "NoCarrier";
    case HayesResult::BadConnect: return "BadConnect";
    }
    return "?";
}

std::optional<HayesVerdict> JudgeHayesLine(std::string_view line) {
    auto verdict = [&](HayesResult r, std::uint32_t rate = 0) {
        return HayesVerdict{r, rate, std::string(line)};
    };
    if (line == "OK") return verdict(HayesResult::Ok);
    if (line == "ERROR" || line == "BUSY") return verdict(HayesResult::Busy);
    if (line == "NO DIALTONE") return verdict(HayesResult::NoDialtone);
    if (line == "NO CARRIER") return verdict(HayesResult::NoCarrier);
    if (line == "CONNECT") return verdict(HayesResult::Ok, 300);
    constexpr std::string_view kConnect = "CONNECT ";
    // Digits after "CONNECT " are read up to the first other character, with commas skipped:
    // "CONNECT 19,200" gives 19200 and "CONNECT 9600/ARQ" gives 9600.
    if (line.substr(0, kConnect.size()) == kConnect) {
        std::uint64_t rate = 0;
        bool digits = false;
        for (char c : line.substr(kConnect.size())) {
            if (c == ',') continue;   // "19,200"
            if (c < '0' || c > '9') break;
            digits = true;
            rate = rate * 10 + static_cast<std::uint64_t>(c - '0');
            if (rate > 0xFFFFFFFFu) return verdict(HayesResult::BadConnect);
        }
        // No digit at all, or zero as in "CONNECT 0", is BadConnect.
        if (!digits || rate == 0) return verdict(HayesResult::BadConnect);
        return verdict(HayesResult::Ok, static_cast<std::uint32_t>(rate));
    }
    return std::nullopt;
}

void THayesReplyReader::Reset() {
    line_.clear();
    afterLf_ = false;
    inLine_ = false;
}

std::optional<HayesVerdict> THayesReplyReader::Feed(std::uint8_t byte) {
    const char c = static_cast<char>(byte & 0x7F);
    if (!inLine_) {
        // Tracing "\r\nOK\r\n": CR leaves afterLf_ false, LF sets it, 'O' opens the line, CR
        // judges "OK", and the last LF arms the next line.
        if (afterLf_ && c != '\r' && c != '\n') {
            inLine_ = true;
            line_.assign(1, c);
        }
        afterLf_ = c == '\n' || (afterLf_ && c == '\r');
        return std::nullopt;
    }
    if (c != '\r') {
        // Characters beyond kMaxLine are dropped, but the line still ends at CR.
        if (line_.size() < kMaxLine) line_ += c;
        return std::nullopt;
    }
    inLine_ = false;
    afterLf_ = false;
    auto verdict = JudgeHayesLine(line_);
    line_.clear();
    return verdict;
}

} // namespace zk
