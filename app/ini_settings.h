#pragma once
// Reading a front end's section of the registry INI: texts, bounded numbers and switches,
// with the first unusable setting kept as the part's problem (the part then stays off and
// says why, rather than running on a value nobody meant).
#include <QSettings>

#include <string>

namespace zk {

std::string IniText(QSettings& ini, const char* key, const std::string& fallback = {});
// `fallback` when absent or empty; a number outside least..most (or none) is a problem.
int IniNumber(QSettings& ini, const char* key, int fallback, int least, int most, std::string& problem);
// "1", "true" or "yes" (any case) are on, anything else off; `fallback` when absent.
bool IniSwitch(QSettings& ini, const char* key, bool fallback = false);

} // namespace zk
