#include "core/text_format.h"

namespace zk {

std::string FormatList(std::string_view format, FmtArgs args) {
    std::string out;
    AppendFormatList(out, format, args);
    return out;
}

const std::string& AppendFormatList(std::string& output, std::string_view, FmtArgs) { return output; }

bool ScanListAt(std::string_view, int&, std::string_view, ScanDests) { return false; }

bool ScanList(std::string_view text, std::string_view format, ScanDests dests) {
    int pos = 1;
    return ScanListAt(text, pos, format, dests);
}

DateTimeSeparators DateTimeSeparators::FromLocale() { return {}; }
DateTimeSeparators HostDateTimeSeparators() { return {}; }
void SetHostDateTimeSeparators(DateTimeSeparators) {}

} // namespace zk
