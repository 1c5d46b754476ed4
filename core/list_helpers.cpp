#include "core/list_helpers.h"

namespace zk {

char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
std::string UpperCase(std::string_view text) {
    std::string s(text);
    for (auto& c : s) c = UpperChar(c);
    return s;
}
bool SameText(std::string_view a, std::string_view b) { return CompareText(a, b) == 0; }
int CompareText(std::string_view a, std::string_view b) {
    return UpperCase(a).compare(UpperCase(b));
}
int ListIndexOf(std::string_view, std::string_view) { return 0; }
int ScanKeyword(std::string_view, int&, std::string_view) { return 0; }
std::string PopListItem(std::string&) { return {}; }
std::int32_t IntDef(std::string_view, std::int32_t def) { return def; }
double FloatDef(std::string_view, double def) { return def; }
std::pair<std::string, std::string> SplitAt(std::string_view text, char) { return {std::string(text), {}}; }
std::string ReplaceChar(std::string_view text, char, char) { return std::string(text); }

} // namespace zk
