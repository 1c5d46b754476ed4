// Runs arbitrary format texts against arbitrary input texts through the scanner (with
// destinations of every kind, some of them wrong for the specifier) and the formatter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/list_helpers.h"
#include "core/program_time.h"
#include "core/text_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t split = in.find('\0');
    const std::string_view format = in.substr(0, split);
    const std::string_view text = split == std::string_view::npos ? std::string_view() : in.substr(split + 1);

    std::string s1, s2;
    std::uint16_t w = 0;
    std::int32_t i = 0;
    std::int64_t l = 0;
    float f = 0;
    double d = 0;
    bool b = false;
    char c = 0;
    int pos = 1;
    zk::ScanListAt(text, pos, format, {&s1, &w, &i, &l, &f, &d, &b, &c, nullptr, &s2, &i, &d});

    std::string out = zk::FormatList(format, {s1, 7, -3.25, 'x', true, std::string_view(text), 1234567, 65535});
    zk::AppendFormatList(out, format, {});
    zk::ParseTimeExpression(text, 100000000);
    zk::IntDef(text, 0);
    zk::FloatDef(text, 0);
    std::string list(text);
    zk::PopListItem(list);
    return 0;
}
