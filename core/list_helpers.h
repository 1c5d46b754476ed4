#pragma once
// Small helpers with which the server handles comma lists, keywords and number texts.
// Words are compared case-insensitively (ASCII letters only).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk {

// A list variable holding exactly this stands for a missing list.
inline constexpr std::string_view NotAvailable = "N/A";

// ASCII-only case folding and comparison, as item names and keywords use them.
char UpperChar(char c);
std::string UpperCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b);
// <0, 0, >0 like strcmp, letters folded to upper case.
int CompareText(std::string_view a, std::string_view b);

// The yes/no word a text begins with, as "%b" reads it: YES Y TRUE OK ON 1 are true, NO N
// FALSE BAD OFF 0 false, letters in any case, tried in that order; nothing when the text
// begins with none of them. `length` receives the length of the word matched.
std::optional<bool> LeadingTruthWord(std::string_view text, std::size_t* length = nullptr);

// The fields of a comma list, each read with "%P", empty ones included, however long the list
// (a site's station list easily outgrows the scanner's 65,535 characters: the list is handed
// to the scanner one field at a time). With `stopAtControl`, reading stops at a field that
// begins with a control character. A field that cannot be read ends the list, so a malformed
// list never spins; so does a single field longer than kMaxScanText, the one limit left,
// and then `complete` is false: the caller says so with the list's name (ListReadProblem).
struct ListReading {
    std::vector<std::string> fields;
    bool complete = true;
};
ListReading ReadListFields(std::string_view list, bool stopAtControl = false);
std::vector<std::string> ListFields(std::string_view list, bool stopAtControl = false);

// Empty when `list` reads whole; otherwise the sentence for the status window naming the
// list (`listName`, e.g. "Stations of the General Setup") and what is used of it.
std::string ListReadProblem(std::string_view listName, std::string_view list);

// 1-based position of `word` among the fields of `list` (read with "%P"), 0 when absent.
int ListIndexOf(std::string_view word, std::string_view list);

// Reads one field of `text` at the 1-based `position` with "%P", advancing past it and its
// comma, and returns its index in `keywords`, or 0. "N/A" gives 0 without reading.
int ScanKeyword(std::string_view text, int& position, std::string_view keywords);

// Removes the first field of `list` and returns it. On "N/A" returns "N/A" and leaves the
// list as it is.
std::string PopListItem(std::string& list);

// Whole-text conversions: leading spaces, optional sign, '$' for hexadecimal (integers).
// A text that stops at a carriage return is converted up to it. Failure or an empty text
// gives the default.
std::int32_t IntDef(std::string_view text, std::int32_t def);
// The same conversion, nothing when the text is not a whole integer.
std::optional<std::int32_t> IntValue(std::string_view text);
double FloatDef(std::string_view text, double def);

// The parts before and after the first `c`; without one, (text, "").
std::pair<std::string, std::string> SplitAt(std::string_view text, char c);

// Every `from` replaced by `to`.
std::string ReplaceChar(std::string_view text, char from, char to);

} // namespace zk
