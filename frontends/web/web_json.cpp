#include "frontends/web/web_json.h"

#include <QDateTime>
#include <QTimeZone>

#include <cctype>
#include <vector>

#include "core/program_time.h"

namespace zk {

QString IsoTimeMs(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QString IsoTime(std::chrono::system_clock::time_point when) {
    return IsoTimeMs(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
}

QJsonValue IsoFromHostTime(double hostDateTime) {
    if (hostDateTime <= 0.0) return QJsonValue::Null;
    return IsoTime(LocalDateTimeToUtc(hostDateTime));
}

std::optional<qint64> ParseIsoTime(const QString& text) {
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid() || t.timeSpec() == Qt::LocalTime) return std::nullopt;
    return t.toMSecsSinceEpoch();
}

bool WildcardMatch(std::string_view pattern, std::string_view text) {
    // Iterative, with one back-up point: linear enough for any pattern a client sends.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    const auto same = [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    };
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], text[t])))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

const char* QualityLevelName(Quality quality) {
    if (quality == Quality::NoValue) return "bad";
    switch (LevelOf(quality)) {
    case QualityLevel::Good: return "good";
    case QualityLevel::Uncertain: return "uncertain";
    case QualityLevel::Bad: return "bad";
    }
    return "bad";
}

QJsonObject ValueJson(std::string_view topic, const TItemEvent& event, const QString& units) {
    const QString item = QString::fromStdString(event.name);
    const qsizetype dot = item.indexOf(QLatin1Char('.'));
    QJsonObject o;
    o.insert(QStringLiteral("topic"), QString::fromUtf8(topic.data(), static_cast<qsizetype>(topic.size())));
    o.insert(QStringLiteral("item"), item);
    o.insert(QStringLiteral("sensor"), dot >= 0 ? item.mid(dot + 1) : item);
    o.insert(QStringLiteral("value"), QString::fromStdString(event.value));
    const std::optional<double> number = event.Number();
    o.insert(QStringLiteral("number"), number ? QJsonValue(*number) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("units"), units.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(units));
    o.insert(QStringLiteral("sourceTime"), IsoFromHostTime(event.sourceTime));
    o.insert(QStringLiteral("serverTime"), IsoFromHostTime(event.serverTime));
    o.insert(QStringLiteral("quality"), QString::fromLatin1(QualityLevelName(event.quality)));
    o.insert(QStringLiteral("qualityText"), QString::fromLatin1(QualityText(event.quality)));
    return o;
}

} // namespace zk
