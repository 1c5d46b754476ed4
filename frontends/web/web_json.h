#pragma once
// The JSON shapes of the web console's API and feed that do not depend on the running server:
// times, values, and the item name filter.
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/value_record.h"

namespace zk {

// "2026-12-13T23:40:05.123Z".
QString IsoTime(std::chrono::system_clock::time_point when);
QString IsoTimeMs(qint64 msSinceEpoch);
// A host date-time (local, days since 1899-12-30) in UTC; null for 0 (never, not known).
QJsonValue IsoFromHostTime(double hostDateTime);
// Milliseconds since 1970 UTC of an ISO-8601 time with a zone ("Z" or "+01:00"); none when
// the text is not one.
std::optional<qint64> ParseIsoTime(const QString& text);

// `*` any run, `?` any one character, without letter case.
bool WildcardMatch(std::string_view pattern, std::string_view text);

const char* QualityLevelName(Quality quality);   // "good", "uncertain", "bad"

// The same as JSON text, written directly (the live feed and the tag table write thousands of
// them a second); parses to exactly what ValueJson gives.
QByteArray ValueJsonText(std::string_view topic, const TItemEvent& event, const QString& units = {});
// A JSON string of UTF-8 text, invalid bytes replaced by U+FFFD as QString would.
void AppendJsonString(QByteArray& out, std::string_view text);
// Milliseconds since 1970 UTC of a host date-time; the time zone is asked once per quarter
// hour of local time, not for every value.
std::int64_t HostTimeToUtcMs(double hostDateTime);

// One item's value: topic, item, sensor (the name after its station, or the whole name),
// value, number, units, times and quality.
QJsonObject ValueJson(std::string_view topic, const TItemEvent& event, const QString& units = {});

} // namespace zk
